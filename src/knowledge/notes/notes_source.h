// "My notes" as a knowledge source: the memory's records of the account
// (the wiki's pages and sources, the notes folders imported into it, and
// every other record the vault's brain files are made from) ranked by BM25
// over the memory's own word index, each cut into passages of which the
// best matching are answered. The brain's rules decide what leaves: only
// standard records; sensitive (sealed) ones are counted as withheld, unless
// the user opened that record for this conversation; restricted,
// tombstoned, suppressed and contradicted ones count as absent.
// search_notes runs under the memory session lock its caller holds;
// NotesSource takes that lock for each search, for the account it was made
// for, and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"

namespace talix::memory::commands {
class MemoryCommandState;
struct MemoryCommandSession;
}  // namespace talix::memory::commands

namespace talix::knowledge::notes {

// How many records the index's best matches bring in to be cut into
// passages and ranked: enough that a long note's best passage competes
// with a short note's, few enough that a query reads a bounded amount.
inline constexpr std::size_t CANDIDATE_NOTES = 64;
// Records written since the index last caught up, checked one by one when
// the index cannot be brought up to date first (another writer holds it).
inline constexpr std::size_t QUEUED_CANDIDATES_MAX = 2000;
// Opened sealed records looked at per query.
inline constexpr std::size_t OPENED_RECORDS_MAX = 64;

// The records the word index ranks best for a query of any of the words
// (?1 a match_any_word text, ?2 how many), best first: BM25 weighing a word
// in the title four times one in the text, tags twice and links half; of
// equal ranks, the record indexed first; the tags are not read, as the
// index already looked at them. The index picks the rows and the
// query orders them by bm25() itself (a rank of the table's own would make
// the index prepare a statement of its own for every search); each is
// joined to its record id by the documents' key and to its record's
// searchable columns by the record's key, and records still queued (their
// index rows may be stale) are left to the caller.
inline constexpr std::string_view NOTES_RANKED_SQL =
    "SELECT d.memory_id, r.title, r.markdown, r.tombstone, r.assertion_state, r.field_classification"
    " FROM (SELECT rowid AS doc, bm25(memory_search_words, 4.0, 1.0, 2.0, 0.5) AS score FROM memory_search_words"
    " WHERE memory_search_words MATCH ?1 ORDER BY score, doc LIMIT ?2)"
    " AS hit JOIN memory_search_docs AS d ON d.doc = hit.doc JOIN memory_records AS r ON r.memory_id = d.memory_id"
    " WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue AS q WHERE q.memory_id = d.memory_id)"
    " ORDER BY hit.score, hit.doc";
// The same ranking from the trigram index, while the word index is still
// being built for the records held before it existed; its equal-tags column
// would count a tag twice.
inline constexpr std::string_view NOTES_RANKED_BY_TRIGRAMS_SQL =
    "SELECT d.memory_id, r.title, r.markdown, r.tombstone, r.assertion_state, r.field_classification"
    " FROM (SELECT rowid AS doc, bm25(memory_search_text, 4.0, 1.0, 2.0, 0.5, 0.0) AS score FROM memory_search_text"
    " WHERE memory_search_text MATCH ?1 ORDER BY score, doc LIMIT ?2)"
    " AS hit JOIN memory_search_docs AS d ON d.doc = hit.doc JOIN memory_records AS r ON r.memory_id = d.memory_id"
    " WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue AS q WHERE q.memory_id = d.memory_id)"
    " ORDER BY hit.score, hit.doc";

inline constexpr std::string_view NOTES_CIPHER_REQUIRED =
    "An opened protected note cannot be read without the account's field key; sign in again.";

struct NotesSearch {
    std::vector<Passage> passages;
    // Sensitive records left out because they were not opened for this
    // conversation.
    std::uint64_t withheld_sensitive = 0;
};

// The search on the session the caller holds the lock of. `opened`: the
// memory ids of sealed records the user opened for this conversation.
[[nodiscard]] Result<NotesSearch> search_notes(memory::commands::MemoryCommandSession& session,
                                               const std::set<std::string>& opened, const Query& query);

// What a run records when the notes could not be searched.
inline constexpr std::string_view NOTES_NOT_SEARCHED = "Your notes could not be searched just now. Ask again in a moment.";

class NotesSource final : public Source {
public:
    // The notes of the account `captured_account_ref` names: a search after
    // memory has bound another account (or none) is refused with memory's
    // own sentence.
    NotesSource(std::shared_ptr<memory::commands::MemoryCommandState> memory, std::string captured_account_ref,
                std::set<std::string> opened_memory_ids = {});

    [[nodiscard]] Result<std::vector<Passage>> search(const Query& query) override;
    [[nodiscard]] std::string unsearched(std::string_view reason) const override;

    // The count of the last search that answered.
    std::uint64_t withheld_sensitive() const noexcept { return m_withheld_sensitive; }

private:
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::string m_account_ref;
    std::set<std::string> m_opened;
    std::uint64_t m_withheld_sensitive = 0;
};

}  // namespace talix::knowledge::notes
