// Project mapping of indexed sessions and the projection of each session's
// thread into the account's memory ledger. Mapping keeps, per database, the
// last session it examined, so a pass continues after it instead of looking
// at the same unmatched sessions again; that memory sits behind a leaf
// lock. Any thread, on the caller's connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::memory::ledger {
class MemoryStore;
}  // namespace talix::memory::ledger

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

struct ProjectCandidate {
    std::string id;
    std::filesystem::path source_path;
};

inline constexpr std::size_t MAPPING_BATCH = 100;

[[nodiscard]] Result<void> map_projects(storage::Connection& index_db, storage::Connection& workspace_db,
                                        std::string_view owner_account_ref);
// True when the last mapping pass on this connection found that a round
// had gone through every session without a project, and nothing has been
// written to the index since (the account's projects are the caller's to
// watch): a pass would look at them again for nothing.
[[nodiscard]] bool mapping_at_rest(storage::Connection& index_db);
[[nodiscard]] std::optional<std::string> project_for(const std::filesystem::path& cwd,
                                                     const std::vector<ProjectCandidate>& candidates);
// Writes the thread records of flagged, unsealed, present sessions (at most
// 50); a stored record that is not standard (the owner protected it) is
// never written over, only the flag is set.
[[nodiscard]] Result<std::uint64_t> project_threads_for(const std::filesystem::path& memory_db,
                                                        std::string_view owner_account_ref,
                                                        const std::optional<std::string>& only);
// The same on a store the caller holds open (the scheduler's tick, which
// indexes on the same connection first).
[[nodiscard]] Result<std::uint64_t> project_threads_in(memory::ledger::MemoryStore& store,
                                                       std::string_view owner_account_ref,
                                                       const std::optional<std::string>& only);

}  // namespace talix::sessions
