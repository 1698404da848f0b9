// The memory side of the node-agent brain routes: which ledger records an
// outside agent may see and in what shape, how a search is matched, scored,
// ordered and excerpted, how a contributed claim is checked, and the record
// that holds a contribution the agent marked sensitive. Only standard
// records leave; sensitive ones are counted or reported as withheld;
// restricted, tombstoned and suppressed ones count as absent. Read and
// status only read; search first folds the records written since the last
// search into its substring index (ledger/search_index.h). The caller holds
// the memory session lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/store.h"
#include "memory/node/graph_types.h"
#include "memory/types/record.h"

namespace talix::memory::brain {

inline constexpr std::size_t MAX_READ_MARKDOWN_CHARS = 24000;
inline constexpr std::size_t MAX_EXCERPT_CHARS = 600;
inline constexpr std::uint64_t MAX_SEARCH_LIMIT = 25;
inline constexpr std::uint64_t DEFAULT_SEARCH_LIMIT = 8;

struct BrainRecordView {
    std::string memory_id;
    std::string kind;
    std::string title;
    std::string markdown;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    double confidence = 0.0;
    std::string assertion_state;
    std::int64_t revision = 0;
    std::string content_hash;
    std::string created_at;
    std::string updated_at;
    bool truncated = false;
};

struct BrainSearchMatch {
    std::string memory_id;
    std::string kind;
    std::string title;
    std::string excerpt;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    std::string updated_at;
    std::int64_t revision = 0;
    std::int64_t score = 0;
};

const dispatcher::RecordTable& record_table(const BrainRecordView*);
const dispatcher::RecordTable& record_table(const BrainSearchMatch*);

struct BrainReadOutcome {
    std::string memory_id;
    std::optional<BrainRecordView> record;
    bool withheld_sensitive = false;
};

struct BrainSearchOutcome {
    std::string query;
    std::vector<BrainSearchMatch> matches;
    std::uint64_t total_standard_matches = 0;
    std::uint64_t withheld_sensitive_count = 0;
};

struct BrainStatusOutcome {
    node::NodeCounts node_counts;
    std::uint64_t readable_record_count = 0;
    std::uint64_t withheld_sensitive_count = 0;
};

struct ValidatedBrainContribution {
    std::string claim;
    std::string quote;
    bool agent_inferred = false;
    bool sensitive = false;
};

[[nodiscard]] Result<std::string> validate_brain_query(std::string_view query);
[[nodiscard]] Result<std::string> validate_brain_memory_id(std::string_view memory_id);
[[nodiscard]] Result<ValidatedBrainContribution> validate_brain_contribute(std::string_view claim,
                                                                           std::string_view provenance,
                                                                           const std::optional<std::string>& quote,
                                                                           bool sensitive);

// The first `max_chars` characters and whether anything was cut.
[[nodiscard]] std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max_chars);

// Every term a substring of the lower-cased title, markdown, tags and links.
[[nodiscard]] bool brain_record_matches(const types::MemoryRecord& record, const std::vector<std::string>& terms);
// The markdown's lines holding a term (or the whole markdown), at most 600
// characters.
[[nodiscard]] std::string brain_excerpt(std::string_view markdown, const std::vector<std::string>& terms);

[[nodiscard]] Result<BrainReadOutcome> brain_read(ledger::MemoryStore& store, std::string_view memory_id);
[[nodiscard]] Result<BrainSearchOutcome> brain_search(ledger::MemoryStore& store, std::string_view query,
                                                      std::uint64_t limit);
// The same search answered by reading and testing every record, as the
// index's answers are checked against; brain_search falls back to it when
// no term is long enough to look up.
[[nodiscard]] Result<BrainSearchOutcome> brain_search_scan(ledger::MemoryStore& store, std::string_view query,
                                                           std::uint64_t limit);
[[nodiscard]] Result<BrainStatusOutcome> brain_status(ledger::MemoryStore& store);

// The sensitive record that holds an agent's contribution on the desktop;
// the same contribution always gets the same ids.
[[nodiscard]] types::MemoryRecord agent_sensitive_contribution_record(std::string_view owner_account_ref,
                                                                      std::string_view origin_device_id,
                                                                      std::string_view author_agent_id,
                                                                      const ValidatedBrainContribution& contribution,
                                                                      std::string_view now);

}  // namespace talix::memory::brain
