#include "memory/ledger/search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "memory/ledger/reads.h"

namespace talix::memory::ledger {
namespace {

std::string spaced(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += values[i];
    }
    return out;
}

// The lower-cased texts of one record's fields, as the index holds them.
struct FieldTexts {
    std::string title, markdown, tags, links;
    std::string equal_tags;
    std::string updated_at;
};

struct Queued {
    std::string memory_id;
    std::optional<std::int64_t> doc;
    // Absent when the record is gone or is not searchable.
    std::optional<FieldTexts> fields;
    bool readable_columns = true;
};

// What stands before and after each tag of the equal_tags field: a query
// term never holds it.
constexpr std::string_view EQUAL_TAG_MARK = "\x01";

// Whether a query term could equal `tag`: a term holds no white space and
// no control character (a query that holds one is refused).
bool could_equal_a_term(std::string_view tag) {
    if (tag.empty()) return false;
    for (std::size_t pos = 0; pos < tag.size(); ++pos) {
        if (unicode::white_space_length_at(tag, pos) > 0) return false;
    }
    bool printable = true;
    unicode::for_each_scalar(tag, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) printable = false;
    });
    return printable;
}

// Decides from the stored columns, as the search's visibility rules do,
// whether a record belongs in the index. Texts outside the known words are
// left to the search, which refuses them as a scan would.
Queued queued_row(const storage::Statement& row) {
    Queued out;
    out.memory_id = row.column_text(0);
    out.doc = row.column_optional_int64(1);
    if (row.is_null(2)) return out;
    const std::string_view state = row.column_view(7);
    const std::string_view classification = row.column_view(8);
    const bool known_state =
        state == "active" || state == "corrected" || state == "contradicted" || state == "suppressed";
    const bool known_classification =
        classification == "standard" || classification == "sensitive" || classification == "restricted";
    if (row.column_int64(6) != 0) return out;
    if (!known_state || !known_classification) {
        out.readable_columns = false;
        return out;
    }
    if (classification != "standard" || state == "suppressed" || state == "contradicted") return out;
    auto tags = parse_json<std::vector<std::string>>(row.column_view(4));
    auto links = parse_json<std::vector<std::string>>(row.column_view(5));
    if (!tags || !links) {
        out.readable_columns = false;
        return out;
    }
    FieldTexts fields;
    fields.title = unicode::to_lower_full(row.column_view(2));
    fields.markdown = unicode::to_lower_full(row.column_view(3));
    std::vector<std::string> lowered;
    for (const std::string& tag : *tags) {
        lowered.push_back(unicode::to_lower_full(tag));
        if (!could_equal_a_term(lowered.back())) continue;
        fields.equal_tags.append(EQUAL_TAG_MARK).append(lowered.back()).append(EQUAL_TAG_MARK);
    }
    fields.tags = spaced(lowered);
    fields.links = unicode::to_lower_full(spaced(*links));
    fields.updated_at = row.column_text(9);
    out.fields = std::move(fields);
    return out;
}

Result<void> insert_words(storage::Connection& db, std::int64_t doc, const FieldTexts& f) {
    return db.execute_cached("INSERT INTO memory_search_words (rowid, title, markdown, tags, links)"
                             " VALUES (?1, ?2, ?3, ?4, ?5)",
                             doc, f.title, f.markdown, f.tags, f.links);
}

// A savepoint inside a caller's transaction, else an immediate transaction
// of its own.
struct Writing {
    std::optional<storage::Transaction> own;
    std::optional<storage::Savepoint> nested;

    static Result<Writing> begin(storage::Connection& db) {
        Writing out;
        if (db.is_autocommit()) {
            out.own.emplace(TRY(storage::Transaction::begin(db)));
        } else {
            out.nested.emplace(TRY(storage::Savepoint::begin(db)));
        }
        return out;
    }

    Result<void> finish() { return own ? own->commit() : nested->release(); }
};

Result<void> fold(storage::Connection& db, const std::vector<Queued>& queued) {
    for (const Queued& entry : queued) {
        if (!entry.readable_columns) continue;
        std::optional<std::int64_t> doc = entry.doc;
        if (doc) {
            TRY(db.execute_cached("DELETE FROM memory_search_text WHERE rowid = ?1", *doc));
            TRY(db.execute_cached("DELETE FROM memory_search_words WHERE rowid = ?1", *doc));
        }
        if (entry.fields) {
            const FieldTexts& f = *entry.fields;
            if (!doc) {
                TRY(db.execute_cached("INSERT INTO memory_search_docs (memory_id, updated_at) VALUES (?1, ?2)",
                                      entry.memory_id, f.updated_at));
                doc = db.last_insert_rowid();
            } else {
                TRY(db.execute_cached("UPDATE memory_search_docs SET updated_at = ?2 WHERE doc = ?1", *doc,
                                      f.updated_at));
            }
            TRY(db.execute_cached("INSERT INTO memory_search_text (rowid, title, markdown, tags, links, equal_tags)"
                                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                  *doc, f.title, f.markdown, f.tags, f.links, f.equal_tags));
            TRY(insert_words(db, *doc, f));
        } else if (doc) {
            TRY(db.execute_cached("DELETE FROM memory_search_docs WHERE doc = ?1", *doc));
        }
        TRY(db.execute_cached("DELETE FROM memory_search_queue WHERE memory_id = ?1", entry.memory_id));
    }
    return {};
}

}  // namespace

std::string record_search_text(std::string_view title, std::string_view markdown,
                               const std::vector<std::string>& tags, const std::vector<std::string>& links) {
    std::string text;
    text.reserve(title.size() + markdown.size() + 64);
    text.append(title).append("\n").append(markdown).append("\n").append(spaced(tags)).append("\n");
    text.append(spaced(links));
    return unicode::to_lower_full(text);
}

Result<bool> search_index_pending(storage::Connection& db) {
    auto row = TRY(db.query_one_cached("SELECT 1 FROM memory_search_queue LIMIT 1",
                                       [](const storage::Statement&) { return 1; }));
    return row.has_value();
}

Result<std::size_t> refresh_search_index(storage::Connection& db, std::size_t max_records) {
    // An immediate transaction of its own, so the queue read and the fold
    // cannot be overtaken by another connection's write in between; inside a
    // caller's transaction, a savepoint of it.
    Writing writing = TRY(Writing::begin(db));
    auto queued = TRY(db.query_all(
        "SELECT q.memory_id, d.doc, r.title, r.markdown, r.tags_json, r.links_json, r.tombstone,"
        " r.assertion_state, r.field_classification, r.updated_at"
        " FROM memory_search_queue AS q"
        " LEFT JOIN memory_records AS r ON r.memory_id = q.memory_id"
        " LEFT JOIN memory_search_docs AS d ON d.memory_id = q.memory_id LIMIT ?1",
        [](const storage::Statement& row) { return queued_row(row); }, static_cast<std::int64_t>(max_records)));
    TRY(fold(db, queued));
    TRY(writing.finish());
    return queued.size();
}

Result<bool> word_index_complete(storage::Connection& db) {
    auto row = TRY(db.query_one_cached("SELECT complete FROM memory_search_words_build WHERE only_row = 1",
                                       [](const storage::Statement& s) { return s.column_int64(0); }));
    return row.value_or(0) == 1;
}

Result<std::size_t> build_word_index(storage::Connection& db, std::size_t max_records,
                                     std::optional<std::chrono::steady_clock::time_point> until) {
    if (max_records == 0 || TRY(word_index_complete(db))) return 0;
    Writing writing = TRY(Writing::begin(db));
    const std::int64_t last = TRY(db.query_one_cached(
        "SELECT last_doc FROM memory_search_words_build WHERE only_row = 1",
        [](const storage::Statement& s) { return s.column_int64(0); })).value_or(0);
    // The indexed records after the mark, read as the fold reads them. A
    // queued one is left to the fold, which writes both indexes; a record
    // folded since this version began is already in, and is written again
    // with the same text.
    auto rows = TRY(db.query_all(
        "SELECT d.memory_id, d.doc, r.title, r.markdown, r.tags_json, r.links_json, r.tombstone,"
        " r.assertion_state, r.field_classification, r.updated_at"
        " FROM memory_search_docs AS d JOIN memory_records AS r ON r.memory_id = d.memory_id"
        " WHERE d.doc > ?1 AND NOT EXISTS (SELECT 1 FROM memory_search_queue AS q WHERE q.memory_id = d.memory_id)"
        " ORDER BY d.doc LIMIT ?2",
        [](const storage::Statement& row) { return queued_row(row); }, last,
        static_cast<std::int64_t>(max_records)));
    std::int64_t reached = last;
    std::size_t taken = 0;
    for (const Queued& entry : rows) {
        if (taken > 0 && until && std::chrono::steady_clock::now() >= *until) break;
        ++taken;
        reached = *entry.doc;
        if (!entry.fields) continue;
        TRY(db.execute_cached("DELETE FROM memory_search_words WHERE rowid = ?1", *entry.doc));
        TRY(insert_words(db, *entry.doc, *entry.fields));
    }
    TALIX_FAILPOINT("search_words.step_written");
    // A short step that wrote all it read read every indexed record after
    // the mark.
    const bool complete = rows.size() < max_records && taken == rows.size();
    TRY(db.execute_cached("UPDATE memory_search_words_build SET last_doc = ?1, complete = ?2 WHERE only_row = 1",
                          reached, static_cast<std::int64_t>(complete ? 1 : 0)));
    TRY(writing.finish());
    TALIX_FAILPOINT("search_words.step_committed");
    return taken;
}

Result<bool> build_word_index_slice(storage::Connection& db, std::chrono::milliseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (!TRY(word_index_complete(db))) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        TRY(build_word_index(db, WORD_INDEX_STEP_RECORDS, std::min(end, now + WORD_INDEX_STEP_TIME)));
    }
    return true;
}

std::string search_index_match(const std::vector<std::string>& terms) {
    // The index keeps no positions, so a term is asked for as all of its
    // trigrams (three characters each, taken at every character), each one
    // quoted string with a double quote doubled, all joined by AND.
    std::vector<std::string> trigrams;
    for (const std::string& term : terms) {
        std::vector<std::size_t> starts;
        unicode::for_each_scalar(term, [&](char32_t, std::size_t offset, std::size_t) { starts.push_back(offset); });
        for (std::size_t i = 0; i + INDEXED_TERM_MIN_CHARS <= starts.size(); ++i) {
            const std::size_t end = i + INDEXED_TERM_MIN_CHARS < starts.size() ? starts[i + INDEXED_TERM_MIN_CHARS]
                                                                                : term.size();
            trigrams.push_back(term.substr(starts[i], end - starts[i]));
        }
    }
    std::ranges::sort(trigrams);
    trigrams.erase(std::unique(trigrams.begin(), trigrams.end()), trigrams.end());
    std::string match;
    for (const std::string& trigram : trigrams) {
        if (!match.empty()) match += " AND ";
        match.push_back('"');
        for (char c : trigram) {
            if (c == '"') match.push_back('"');
            match.push_back(c);
        }
        match.push_back('"');
    }
    return match;
}

std::string search_index_phrases(const std::vector<std::string>& terms) {
    const auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        return out + "\"";
    };
    std::string match;
    for (const std::string& term : terms) {
        if (!match.empty()) match += " AND ";
        // A record holding the term as a tag holds it in the tags field too,
        // so the second phrase never widens the match; it only shows where
        // the term stands.
        match += "(" + quoted(term) + " OR equal_tags : " +
                 quoted(std::string(EQUAL_TAG_MARK) + term + std::string(EQUAL_TAG_MARK)) + ")";
    }
    return match;
}

namespace {

// search_rank(memory_search_text): the score retrieval_score gives the
// record, from where the phrases of a search_index_phrases query were found:
// per term, its own phrase in the title (4) and in the markdown (1), and its
// tag phrase at all (3).
void search_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                 sqlite3_value**) {
    const int phrases = api->xPhraseCount(fts);
    std::int64_t score = 0;
    for (int phrase = 0; phrase + 1 < phrases; phrase += 2) {
        bool in_title = false;
        bool in_markdown = false;
        Fts5PhraseIter iter;
        int column = -1;
        if (api->xPhraseFirstColumn(fts, phrase, &iter, &column) != SQLITE_OK) {
            sqlite3_result_error(context, "search_rank could not read where a term was found", -1);
            return;
        }
        for (; column >= 0; api->xPhraseNextColumn(fts, &iter, &column)) {
            if (column == 0) in_title = true;
            if (column == 1) in_markdown = true;
        }
        if (api->xPhraseFirstColumn(fts, phrase + 1, &iter, &column) != SQLITE_OK) {
            sqlite3_result_error(context, "search_rank could not read where a term was found", -1);
            return;
        }
        score += (in_title ? 4 : 0) + (column >= 0 ? 3 : 0) + (in_markdown ? 1 : 0);
    }
    sqlite3_result_int64(context, score);
}

constexpr const char* RANK_REGISTERED = "talix.memory_search_rank";

}  // namespace

Result<void> ensure_search_rank_function(storage::Connection& db) {
    sqlite3* handle = db.handle();
    if (sqlite3_get_clientdata(handle, RANK_REGISTERED) != nullptr) return {};
    fts5_api* api = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &raw, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(raw);
    }
    sqlite3_finalize(raw);
    if (api == nullptr || api->iVersion < 2 ||
        api->xCreateFunction(api, "search_rank", nullptr, &search_rank, nullptr) != SQLITE_OK)
        return fail("brain search could not prepare its index ranking");
    static char registered = 1;
    sqlite3_set_clientdata(handle, RANK_REGISTERED, &registered, nullptr);
    return {};
}

}  // namespace talix::memory::ledger
