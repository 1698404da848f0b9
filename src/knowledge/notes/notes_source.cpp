#include "knowledge/notes/notes_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/unicode.h"
#include "knowledge/passages.h"
#include "knowledge/query_words.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/search_index.h"
#include "storage/sqlite.h"

namespace talix::knowledge::notes {
namespace {

using memory::types::MemoryAssertionState;
using memory::types::MemoryFieldClassification;

// BM25's usual constants, for the passages of the candidate notes.
constexpr double BM25_K1 = 1.2;
constexpr double BM25_B = 0.75;
// A word of a note's title speaks for every passage of the note, as it
// weighs most in the note's own rank.
constexpr double TITLE_WEIGHT = 2.0;
// The best passages of how many times the passages asked are looked at for
// distinct notes.
constexpr std::size_t DISTINCT_NOTES_AMONG = 4;
// The index folds at most this many written records before a search.
constexpr std::size_t FOLD_BEFORE_SEARCH = 20'000;

struct Note {
    std::string memory_id;
    std::string title;
    std::string markdown;
    std::vector<std::string> tags;
};

struct Candidate {
    std::size_t note = 0;
    PassageSpan span;
    std::size_t lowered_length = 0;  // of the passage's text lower-cased
    double score = 0.0;
};

// Whether any word stands in the record as the index would hold it.
bool holds_any_word(const Note& note, const std::vector<std::string>& words) {
    std::string text = note.title + "\n" + note.markdown;
    for (const std::string& tag : note.tags) text += "\n" + tag;
    const std::string lowered = unicode::to_lower_full(text);
    return std::ranges::any_of(words, [&](const std::string& word) { return occurrences(lowered, word) > 0; });
}

// The record as it may be sent, or none when the brain's rules keep it out.
// `opened`: the record was opened for this conversation (only then is a
// sealed one read back).
// A standard, current record's searchable columns alone, read without
// decoding the whole record (its provenance and data): most of a search's
// reads. None when the record is absent, kept back or not plainly
// standard; an unknown state or unreadable tags go to the full read, which
// refuses them as every other read does.
struct PlainRead {
    bool decided = false;
    std::optional<Note> note;
};

// From the columns memory_id, title, markdown, tombstone, assertion_state,
// field_classification and, `with_tags`, tags_json. A record the index
// ranked needs no tags (nor reads them): its tags were read when it was
// folded in, and are only looked at for the records the index did not find.
PlainRead plain_row(const storage::Statement& r, bool with_tags) {
    PlainRead out;
    const std::string_view state = r.column_view(4);
    const bool current = state == "active" || state == "corrected";
    const bool kept_back = r.column_int64(3) != 0 || state == "suppressed" || state == "contradicted";
    if (kept_back) {
        out.decided = true;
        return out;
    }
    if (!current || r.column_view(5) != "standard") return out;
    std::vector<std::string> tags;
    if (with_tags) {
        auto parsed = memory::ledger::parse_json<std::vector<std::string>>(r.column_view(6));
        if (!parsed) return out;
        tags = std::move(*parsed);
    }
    out.decided = true;
    out.note = Note{.memory_id = r.column_text(0), .title = r.column_text(1), .markdown = r.column_text(2),
                    .tags = std::move(tags)};
    return out;
}

Result<PlainRead> plain_note(storage::Connection& db, std::string_view memory_id) {
    auto row = TRY(db.query_one_cached(
        "SELECT memory_id, title, markdown, tombstone, assertion_state, field_classification, tags_json"
        " FROM memory_records WHERE memory_id = ?1",
        [](const storage::Statement& r) { return plain_row(r, true); }, memory_id));
    if (!row) return PlainRead{.decided = true, .note = std::nullopt};
    return std::move(*row);
}

Result<std::optional<Note>> readable_note(memory::commands::MemoryCommandSession& session, std::string_view memory_id,
                                          bool opened, std::uint64_t& opened_sensitive) {
    if (!opened) {
        PlainRead plain = TRY(plain_note(session.store.connection(), memory_id));
        if (plain.decided) return std::move(plain.note);
    }
    auto stored = TRY(memory::ledger::read_raw(session.store.connection(), memory_id));
    if (!stored || stored->tombstone || stored->assertion_state == MemoryAssertionState::suppressed ||
        stored->assertion_state == MemoryAssertionState::contradicted)
        return std::optional<Note>();
    Note note;
    note.memory_id = stored->memory_id;
    switch (stored->field_classification) {
        case MemoryFieldClassification::standard:
            note.title = std::move(stored->title);
            note.markdown = std::move(stored->markdown);
            note.tags = std::move(stored->tags);
            return std::optional<Note>(std::move(note));
        case MemoryFieldClassification::sensitive: {
            if (!opened) return std::optional<Note>();
            if (!session.cipher) return fail(std::string(NOTES_CIPHER_REQUIRED));
            auto fields = TRY(session.store.read_sensitive_fields(session.owner, memory_id, *session.cipher));
            ++opened_sensitive;
            note.title = std::move(fields.title);
            note.markdown = std::move(fields.markdown);
            note.tags = std::move(fields.tags);
            return std::optional<Note>(std::move(note));
        }
        case MemoryFieldClassification::restricted: break;
    }
    return std::optional<Note>();
}

struct Ranked {
    std::string memory_id;
    PlainRead read;
};

// The ranking without its look into the queue for each row, for a search
// that found the queue empty in the state it reads.
std::string without_queue_check(std::string_view sql) {
    constexpr std::string_view CHECK =
        " WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue AS q WHERE q.memory_id = d.memory_id)";
    std::string out(sql);
    const std::size_t at = out.find(CHECK);
    if (at != std::string::npos) out.erase(at, CHECK.size());
    return out;
}

Result<std::vector<Ranked>> ranked_notes(storage::Connection& db, const std::vector<std::string>& words,
                                         bool nothing_queued) {
    static const std::string BY_WORDS_NOTHING_QUEUED = without_queue_check(NOTES_RANKED_SQL);
    static const std::string BY_TRIGRAMS_NOTHING_QUEUED = without_queue_check(NOTES_RANKED_BY_TRIGRAMS_SQL);
    const bool by_words = TRY(memory::ledger::word_index_complete(db));
    const std::string_view sql = by_words ? (nothing_queued ? std::string_view(BY_WORDS_NOTHING_QUEUED) : NOTES_RANKED_SQL)
                                          : (nothing_queued ? std::string_view(BY_TRIGRAMS_NOTHING_QUEUED)
                                                            : NOTES_RANKED_BY_TRIGRAMS_SQL);
    return db.query_all_cached(
        sql,
        [](const storage::Statement& row) { return Ranked{.memory_id = row.column_text(0), .read = plain_row(row, false)}; },
        match_any_word(words), static_cast<std::int64_t>(CANDIDATE_NOTES));
}

// Whether every byte of `text` is ASCII, eight at a time.
bool all_ascii(std::string_view text) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        seen |= x;
    }
    for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
    return (seen & HIGH) == 0;
}

// An ASCII byte as ASCII lower-casing leaves it.
unsigned char ascii_folded(unsigned char c) {
    return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
}

// Where `word` (lower-cased) first stands in the ASCII `text` at or after
// `from`, as it would in `text` lower-cased, or npos; the text itself is
// never lowered. Sixteen starts at a time are passed over unless one holds
// the word's first byte and, where it would end, its last: a lower-case
// letter of the word is met by the byte with its 0x20 bit set (the upper
// case), any other byte only by itself.
std::size_t find_word(std::string_view text, std::size_t from, std::string_view word) {
    using Block = unsigned char __attribute__((vector_size(16)));
    const std::size_t length = word.size();
    if (length == 0 || text.size() < length) return std::string_view::npos;
    const std::size_t last_start = text.size() - length;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto* wanted = reinterpret_cast<const unsigned char*>(word.data());
    const auto letter = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    const unsigned char first_byte = wanted[0], last_byte = wanted[length - 1];
    Block first, last, first_fold, last_fold;
    for (int j = 0; j < 16; ++j) {
        first[j] = first_byte;
        last[j] = last_byte;
        first_fold[j] = letter(first_byte) ? 0x20 : 0;
        last_fold[j] = letter(last_byte) ? 0x20 : 0;
    }
    const auto holds_at = [&](std::size_t at) {
        for (std::size_t j = 0; j < length; ++j)
            if (ascii_folded(bytes[at + j]) != wanted[j]) return false;
        return true;
    };
    std::size_t at = from;
    for (; at + 16 <= last_start + 1; at += 16) {
        Block starts, ends;
        std::memcpy(&starts, bytes + at, 16);
        std::memcpy(&ends, bytes + at + length - 1, 16);
        const auto both = ((starts | first_fold) == first) & ((ends | last_fold) == last);
        std::uint64_t halves[2];
        std::memcpy(halves, &both, 16);
        if ((halves[0] | halves[1]) == 0) continue;
        for (std::size_t j = 0; j < 16; ++j) {
            if (both[j] != 0 && holds_at(at + j)) return at + j;
        }
    }
    for (; at <= last_start; ++at) {
        if (holds_at(at)) return at;
    }
    return std::string_view::npos;
}

// Adds to `counts[p * stride]` how often `word` occurs in passage p of the
// ASCII `text` (the passages given by `spans`, in order and apart), counted
// as word_occurrences() counts it in the passage's own text lower-cased
// (only where a word starts): one search over the whole note instead of one
// per passage. An occurrence outside every passage, or running past its
// passage's end, counts for none, and the next passage is searched from its
// own start.
// Whether an occurrence of `word` at `at` in a passage starting at `begin`
// continues a word before it, which word_occurrences() leaves uncounted
// ("tar" in "start"): a word starting with a letter or digit counts only
// after the passage's start or a byte that is neither.
bool inside_a_word(std::string_view text, std::size_t begin, std::size_t at, std::string_view word) {
    const auto ascii_alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return ascii_alnum(word.front()) && at > begin && ascii_alnum(text[at - 1]);
}

void count_in_passages(std::string_view text, const Candidate* spans, std::size_t passages,
                       std::string_view word, double* counts, std::size_t stride) {
    if (passages == 0 || word.empty()) return;
    std::size_t k = 0;
    std::size_t from = spans[0].span.offset;
    while (k < passages && from < text.size()) {
        const std::size_t at = find_word(text, from, word);
        if (at == std::string_view::npos) return;
        // The passages that end before the occurrence hold no more of the word.
        while (k < passages && spans[k].span.offset + spans[k].span.length <= at) ++k;
        if (k == passages) return;
        const std::size_t begin = spans[k].span.offset;
        const std::size_t end = begin + spans[k].span.length;
        if (at < begin) {
            from = begin;
        } else if (inside_a_word(text, begin, at, word)) {
            from = at + 1;
        } else if (at + word.size() <= end) {
            counts[k * stride] += 1.0;
            from = at + word.size();
        } else if (++k < passages) {
            from = spans[k].span.offset;
        }
    }
}

// BM25 over the passages of the candidate notes, each passage a document of
// its own text plus its note's title; `frequency` holds each passage's
// occurrences of each word (passage by passage, a row of the words).
void score_passages(std::vector<Candidate>& candidates, std::vector<double>& frequency, const std::vector<Note>& notes,
                    const std::vector<std::string>& words) {
    if (candidates.empty()) return;
    const std::size_t word_count = words.size();
    // A title's occurrences, once per note.
    std::vector<double> in_title(notes.size() * word_count, 0.0);
    for (std::size_t n = 0; n < notes.size(); ++n) {
        const std::string title = unicode::to_lower_full(notes[n].title);
        for (std::size_t w = 0; w < word_count; ++w)
            in_title[n * word_count + w] = static_cast<double>(word_occurrences(title, words[w]));
    }
    const double count = static_cast<double>(candidates.size());
    double total_length = 0;
    for (const Candidate& c : candidates) total_length += static_cast<double>(c.lowered_length);
    const double average_length = std::max(1.0, total_length / count);
    std::vector<double> holding(word_count, 0.0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t w = 0; w < word_count; ++w) {
            double& tf = frequency[i * word_count + w];
            tf += TITLE_WEIGHT * in_title[candidates[i].note * word_count + w];
            if (tf > 0) holding[w] += 1.0;
        }
    }
    std::vector<double> idf(word_count);
    for (std::size_t w = 0; w < word_count; ++w)
        idf[w] = std::log(1.0 + (count - holding[w] + 0.5) / (holding[w] + 0.5));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double length = static_cast<double>(candidates[i].lowered_length);
        const double norm = BM25_K1 * (1.0 - BM25_B + BM25_B * length / average_length);
        double score = 0.0;
        for (std::size_t w = 0; w < word_count; ++w) {
            const double tf = frequency[i * word_count + w];
            if (tf <= 0) continue;
            score += idf[w] * tf * (BM25_K1 + 1.0) / (tf + norm);
        }
        candidates[i].score = score;
    }
}

}  // namespace

Result<NotesSearch> search_notes(memory::commands::MemoryCommandSession& session, const std::set<std::string>& opened,
                                 const Query& query) {
    NotesSearch out;
    const std::vector<std::string> words = with_synonyms(query_words(query.text));
    if (words.empty() || query.limit == 0) return out;
    auto& db = session.store.connection();
    // Bringing the index up to date is not a condition of the answer: the
    // records still queued are read below, so a fold that cannot run now
    // (another writer holds the ledger) leaves the answer the same.
    if (auto pending = memory::ledger::search_index_pending(db); pending && *pending)
        static_cast<void>(memory::ledger::refresh_search_index(db, FOLD_BEFORE_SEARCH));
    // The count, the ranking and the reads see one state of the ledger.
    auto reading = TRY(storage::Savepoint::begin(db));
    const auto sensitive = TRY(db.query_one_cached(
        "SELECT COUNT(*) FROM memory_records WHERE field_classification = 'sensitive' AND tombstone = 0"
        " AND assertion_state NOT IN ('suppressed', 'contradicted')",
        [](const storage::Statement& row) { return row.column_int64(0); }));

    const std::vector<std::string> queued = TRY(db.query_all_cached(
        "SELECT memory_id FROM memory_search_queue LIMIT ?1", [](const storage::Statement& row) { return row.column_text(0); },
        static_cast<std::int64_t>(QUEUED_CANDIDATES_MAX)));
    std::vector<Ranked> best = TRY(ranked_notes(db, words, queued.empty()));
    const std::size_t ranked = best.size();
    std::vector<std::string> ids;
    ids.reserve(ranked + queued.size());
    for (Ranked& r : best) ids.push_back(std::move(r.memory_id));
    ids.insert(ids.end(), queued.begin(), queued.end());
    std::size_t looked_at = 0;
    for (const std::string& id : opened) {
        if (looked_at++ == OPENED_RECORDS_MAX) break;
        ids.push_back(id);
    }

    std::vector<Note> notes;
    notes.reserve(ids.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(ids.size());
    std::uint64_t opened_sensitive = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!seen.insert(ids[i]).second) continue;
        const bool was_opened = opened.contains(ids[i]);
        std::optional<Note> note;
        if (i < ranked && best[i].read.decided && !was_opened) {
            note = std::move(best[i].read.note);
        } else {
            note = TRY(readable_note(session, ids[i], was_opened, opened_sensitive));
        }
        if (!note) continue;
        // The index found the ranked ones by these words; the others are
        // read whole, so they must be checked.
        if (i >= ranked && !holds_any_word(*note, words)) continue;
        notes.push_back(std::move(*note));
    }
    TRY(reading.release());
    const auto withheld = static_cast<std::uint64_t>(sensitive.value_or(0));
    out.withheld_sensitive = withheld > opened_sensitive ? withheld - opened_sensitive : 0;

    std::vector<Candidate> candidates;
    // Each passage's occurrences of each word, a row of the words a passage.
    std::vector<double> frequency;
    const std::size_t word_count = words.size();
    std::size_t text_bytes = 0;
    for (const Note& note : notes) text_bytes += note.markdown.size();
    candidates.reserve(text_bytes / PASSAGE_TARGET_BYTES + notes.size());
    frequency.reserve(candidates.capacity() * word_count);
    // An ASCII note is searched whole once a word (its passages keep their
    // offsets lowered); any other one is lowered passage by passage, as the
    // full mapping may change lengths.
    for (std::size_t n = 0; n < notes.size(); ++n) {
        const std::string_view markdown = notes[n].markdown;
        const std::size_t first = candidates.size();
        for (PassageSpan& span : split_passages(markdown))
            candidates.push_back(Candidate{.note = n, .span = std::move(span), .lowered_length = 0});
        const std::size_t passages = candidates.size() - first;
        frequency.resize(candidates.size() * word_count, 0.0);
        if (all_ascii(markdown)) {
            for (std::size_t i = first; i < candidates.size(); ++i) candidates[i].lowered_length = candidates[i].span.length;
            for (std::size_t w = 0; w < word_count; ++w)
                count_in_passages(markdown, &candidates[first], passages, words[w], &frequency[first * word_count + w],
                                  word_count);
            continue;
        }
        for (std::size_t i = first; i < candidates.size(); ++i) {
            const std::string passage = unicode::to_lower_full(markdown.substr(candidates[i].span.offset, candidates[i].span.length));
            candidates[i].lowered_length = passage.size();
            for (std::size_t w = 0; w < word_count; ++w)
                frequency[i * word_count + w] = static_cast<double>(word_occurrences(passage, words[w]));
        }
    }
    score_passages(candidates, frequency, notes, words);
    std::vector<std::size_t> order;
    order.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].score > 0.0) order.push_back(i);
    // Equal scores: the note the index ranks higher, then the earlier passage
    // (candidates are in that order).
    const auto better = [&](std::size_t a, std::size_t b) {
        if (candidates[a].score != candidates[b].score) return candidates[a].score > candidates[b].score;
        return a < b;
    };
    // A few times the passages asked, of which each note's best comes first.
    const std::size_t kept = std::min(order.size(), query.limit * DISTINCT_NOTES_AMONG);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), better);
    order.resize(kept);
    // Of those, each note's best first, then the others in their order, up
    // to the passages asked (as distinct_sources_first picks them); only
    // those are made into passages.
    std::vector<std::size_t> given;
    std::vector<std::size_t> later;
    std::vector<bool> note_given(notes.size(), false);
    for (const std::size_t i : order) {
        const bool first_of_note = !note_given[candidates[i].note];
        note_given[candidates[i].note] = true;
        if (first_of_note && given.size() < query.limit) {
            given.push_back(i);
        } else {
            later.push_back(i);
        }
    }
    for (const std::size_t i : later) {
        if (given.size() == query.limit) break;
        given.push_back(i);
    }
    out.passages.reserve(given.size());
    for (const std::size_t i : given) {
        Candidate& c = candidates[i];
        const Note& note = notes[c.note];
        out.passages.push_back(Passage{
            .kind = SourceKind::note,
            .source_id = note.memory_id,
            .title = note.title,
            .open_target = note.memory_id,
            .page = std::nullopt,
            .offset = c.span.offset,
            .heading = std::move(c.span.heading),
            .text = note.markdown.substr(c.span.offset, c.span.length),
            .score = c.score,
        });
    }
    return out;
}

NotesSource::NotesSource(std::shared_ptr<memory::commands::MemoryCommandState> memory,
                         std::string captured_account_ref, std::set<std::string> opened_memory_ids)
    : m_memory(std::move(memory)), m_account_ref(std::move(captured_account_ref)),
      m_opened(std::move(opened_memory_ids)) {}

std::string NotesSource::unsearched(std::string_view reason) const {
    // Memory's refusal of another account's notes is already the user's
    // sentence; anything else is the ledger's own text.
    if (reason == memory::commands::CAPTURED_ACCOUNT_MISMATCH) return std::string(reason);
    return std::string(NOTES_NOT_SEARCHED);
}

Result<std::vector<Passage>> NotesSource::search(const Query& query) {
    NotesSearch found = TRY(m_memory->with_authority_session(
        m_account_ref, [&](memory::commands::MemoryCommandSession& session) { return search_notes(session, m_opened, query); }));
    m_withheld_sensitive = found.withheld_sensitive;
    return std::move(found.passages);
}

}  // namespace talix::knowledge::notes
