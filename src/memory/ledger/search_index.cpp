#include "memory/ledger/search_index.h"

#include <algorithm>
#include <optional>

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

struct Queued {
    std::string memory_id;
    std::optional<std::int64_t> doc;
    // Absent when the record is gone or is not searchable.
    std::optional<std::string> text;
    bool readable_columns = true;
};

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
    out.text = record_search_text(row.column_view(2), row.column_view(3), *tags, *links);
    return out;
}

Result<void> fold(storage::Connection& db, const std::vector<Queued>& queued) {
    for (const Queued& entry : queued) {
        if (!entry.readable_columns) continue;
        std::optional<std::int64_t> doc = entry.doc;
        if (doc) TRY(db.execute_cached("DELETE FROM memory_search_text WHERE rowid = ?1", *doc));
        if (entry.text) {
            if (!doc) {
                TRY(db.execute_cached("INSERT INTO memory_search_docs (memory_id) VALUES (?1)", entry.memory_id));
                doc = db.last_insert_rowid();
            }
            TRY(db.execute_cached("INSERT INTO memory_search_text (rowid, text) VALUES (?1, ?2)", *doc, *entry.text));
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
    std::optional<storage::Transaction> own;
    std::optional<storage::Savepoint> nested;
    if (db.is_autocommit()) {
        own.emplace(TRY(storage::Transaction::begin(db)));
    } else {
        nested.emplace(TRY(storage::Savepoint::begin(db)));
    }
    auto queued = TRY(db.query_all(
        "SELECT q.memory_id, d.doc, r.title, r.markdown, r.tags_json, r.links_json, r.tombstone,"
        " r.assertion_state, r.field_classification"
        " FROM memory_search_queue AS q"
        " LEFT JOIN memory_records AS r ON r.memory_id = q.memory_id"
        " LEFT JOIN memory_search_docs AS d ON d.memory_id = q.memory_id LIMIT ?1",
        [](const storage::Statement& row) { return queued_row(row); }, static_cast<std::int64_t>(max_records)));
    TRY(fold(db, queued));
    if (own) {
        TRY(own->commit());
    } else {
        TRY(nested->release());
    }
    return queued.size();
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

}  // namespace talix::memory::ledger
