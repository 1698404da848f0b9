// The owner's side of the index: every session page by page, seals and
// unseals, and the owner's attach and detach. The commands capture the
// signed-in account under the account-authority transition lock (first in
// the lock order; never held while memory is called) and re-check it after
// their work. Blocking; any thread but the main one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::sessions {

inline constexpr std::string_view INVALID_CURSOR = "invalid session cursor";
inline constexpr std::string_view NO_SESSION_FILES = "no session files in runtime layout";
inline constexpr std::string_view MEMORY_UNAVAILABLE = "memory unavailable";
inline constexpr std::uint64_t DEFAULT_OWNER_PAGE = 25;

[[nodiscard]] Result<json::Value> owner_list(storage::Connection& db,
                                             const std::optional<std::map<std::string, std::string>>& projects,
                                             const std::optional<std::string>& runtime, std::uint64_t limit,
                                             const std::optional<std::string>& cursor);
// The two strings of a page cursor, or "invalid session cursor".
[[nodiscard]] Result<std::pair<std::string, std::string>> decode_cursor(std::string_view cursor);
[[nodiscard]] Result<json::Value> list_owner_runtime_sessions(std::optional<std::string> runtime,
                                                              std::optional<std::uint64_t> limit,
                                                              std::optional<std::string> cursor);
[[nodiscard]] Result<void> seal(storage::Connection& db, std::string_view id, bool sealed);
// `in_window` runs after the authority is captured and the transition lock
// released, before memory is asked: the window in which another account
// may sign in.
[[nodiscard]] Result<void> seal_runtime_session(std::string id, bool sealed);
// The same with the memory state given (none: "memory unavailable").
[[nodiscard]] Result<void> seal_runtime_session_with(std::shared_ptr<memory::commands::MemoryCommandState> memory,
                                                     std::string id, bool sealed,
                                                     const std::function<void()>& in_window = {});
[[nodiscard]] Result<json::Value> owner_source_action(std::string runtime, std::string root_path, bool attach);
// Whether `root` holds one transcript file of the runtime's layout (links
// never followed, "tool-results" folders skipped).
[[nodiscard]] bool has_transcript_file(std::string_view runtime, const std::filesystem::path& root);

}  // namespace talix::sessions
