// The substring index behind brain search. The schema's triggers queue the id
// of every record written, changed or removed, in the writer's transaction;
// refresh_search_index folds queued records into a trigram table holding the
// lower-cased search text of each searchable record (standard, not
// tombstoned, suppressed or contradicted). A record still queued may be
// missing from the index or stale in it, so a search takes the queued ids as
// candidates too. The caller holds the memory session lock; one thread per
// connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

// The text a search term must be a substring of: title, markdown, the tags
// and the links each joined by single spaces, one line feed between the
// four, lower-cased whole with the full mapping.
[[nodiscard]] std::string record_search_text(std::string_view title, std::string_view markdown,
                                             const std::vector<std::string>& tags,
                                             const std::vector<std::string>& links);

// The shortest term the trigram index can find, in characters.
inline constexpr std::size_t INDEXED_TERM_MIN_CHARS = 3;

// Folds up to `max_records` queued records into the index in one
// transaction (a savepoint when the connection is already in one). A record
// whose stored columns cannot be read stays queued, so its search meets the
// same error as a scan. Returns how many were folded.
[[nodiscard]] Result<std::size_t> refresh_search_index(storage::Connection& db, std::size_t max_records);

// Whether any record waits to be folded in.
[[nodiscard]] Result<bool> search_index_pending(storage::Connection& db);

// The index query that every record containing all of `terms` satisfies;
// each term must have at least INDEXED_TERM_MIN_CHARS characters.
[[nodiscard]] std::string search_index_match(const std::vector<std::string>& terms);

// The ids a search must check: the index's matches of `?1` (a
// search_index_match text) and every queued id.
inline constexpr std::string_view SEARCH_CANDIDATE_IDS_SQL =
    "SELECT d.memory_id FROM memory_search_text AS t JOIN memory_search_docs AS d ON d.doc = t.rowid"
    " WHERE t.memory_search_text MATCH ?1"
    " UNION ALL SELECT memory_id FROM memory_search_queue";

}  // namespace talix::memory::ledger
