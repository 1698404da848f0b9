// The substring index behind brain search, and the word index retrieval
// ranks by. The schema's triggers queue the id of every record written,
// changed or removed, in the writer's transaction; refresh_search_index
// folds queued records into a trigram table holding the lower-cased search
// text of each searchable record (standard, not tombstoned, suppressed or
// contradicted), and into a word table of the same fields of the same
// records under the same doc. A record still queued may be
// missing from the index or stale in it, so a search takes the queued ids as
// candidates too. The caller holds the memory session lock; one thread per
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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

// Adds up to `max_records` of the records indexed before the word index
// existed to it, after the durable build mark, in one transaction (a
// savepoint inside the caller's); the mark moves with them, so a process
// stopped at any point resumes after the last step that committed. Returns
// how many were read; zero once the index holds every record. With
// `until`, the step also ends once that time has passed (after one record at
// least), its mark after the last record it wrote.
[[nodiscard]] Result<std::size_t> build_word_index(
    storage::Connection& db, std::size_t max_records,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// The records one background step of the build reads at most, and the time
// it may take: a step holds the ledger's write lock throughout, so a writer
// waiting behind it waits no longer than that.
inline constexpr std::size_t WORD_INDEX_STEP_RECORDS = 2000;
inline constexpr std::chrono::milliseconds WORD_INDEX_STEP_TIME{40};

// Steps of the build, each its own immediate transaction moving the mark,
// until the index holds every record or `budget` has passed. Returns
// whether the index is complete.
[[nodiscard]] Result<bool> build_word_index_slice(storage::Connection& db, std::chrono::milliseconds budget);

// Whether the word index holds every indexed record (the build has ended).
[[nodiscard]] Result<bool> word_index_complete(storage::Connection& db);

// Whether any record waits to be folded in.
[[nodiscard]] Result<bool> search_index_pending(storage::Connection& db);

// The index query that every record containing all of `terms` satisfies;
// each term must have at least INDEXED_TERM_MIN_CHARS characters.
[[nodiscard]] std::string search_index_match(const std::vector<std::string>& terms);

// The index query of the records holding every one of `terms` (each of at
// least INDEXED_TERM_MIN_CHARS characters) as a substring of one field, all
// joined by AND: per term, in the order given, its quoted phrase and the
// phrase of it as a whole tag.
[[nodiscard]] std::string search_index_phrases(const std::vector<std::string>& terms);

// Makes the index's ranking function (search_rank, used by
// SEARCH_SCORES_SQL) known to `db`; once per connection.
[[nodiscard]] Result<void> ensure_search_rank_function(storage::Connection& db);

// With nothing queued the index holds exactly the searchable records, each
// as the search reads it, so a search_index_phrases query's rows are the
// search's matches: each one's doc and score, read from the index alone
// (?1 the query).
inline constexpr std::string_view SEARCH_SCORES_SQL =
    "SELECT rowid, search_rank(memory_search_text) FROM memory_search_text WHERE memory_search_text MATCH ?1";
// The indexed records in the search's order of equal scores (updated_at
// newest first, then memory_id), from the index on both.
inline constexpr std::string_view SEARCH_DOCS_IN_ORDER_SQL =
    "SELECT doc, memory_id FROM memory_search_docs ORDER BY updated_at DESC, memory_id ASC";
// One indexed record's place in that order (?1 its doc).
inline constexpr std::string_view SEARCH_DOC_SQL =
    "SELECT memory_id, updated_at FROM memory_search_docs WHERE doc = ?1";

// The records a search must check, each once, as the columns a search reads
// (memory_id, title, markdown, tags_json, links_json, assertion_state,
// field_classification, updated_at) of records not tombstoned: the index's
// matches of `?1` (a search_index_match text) that are not queued, and every
// queued record. The candidates drive each loop (CROSS JOIN keeps that
// order) and each record is found by its id: left to itself the planner may
// walk every record through an index on tombstone and test each one.
inline constexpr std::string_view SEARCH_INDEXED_CANDIDATES_SQL =
    "SELECT r.memory_id, r.title, r.markdown, r.tags_json, r.links_json, r.assertion_state,"
    " r.field_classification, r.updated_at"
    " FROM memory_search_text AS t CROSS JOIN memory_search_docs AS d ON d.doc = t.rowid"
    " CROSS JOIN memory_records AS r ON r.memory_id = d.memory_id"
    " WHERE t.memory_search_text MATCH ?1 AND r.tombstone = 0"
    " AND NOT EXISTS (SELECT 1 FROM memory_search_queue AS q WHERE q.memory_id = d.memory_id)";
inline constexpr std::string_view SEARCH_QUEUED_CANDIDATES_SQL =
    "SELECT r.memory_id, r.title, r.markdown, r.tags_json, r.links_json, r.assertion_state,"
    " r.field_classification, r.updated_at"
    " FROM memory_search_queue AS q CROSS JOIN memory_records AS r ON r.memory_id = q.memory_id"
    " WHERE r.tombstone = 0";

}  // namespace talix::memory::ledger
