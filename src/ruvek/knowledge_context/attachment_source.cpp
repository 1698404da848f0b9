#include "ruvek/knowledge_context/attachment_source.h"

#include <algorithm>
#include <utility>

#include "knowledge/passages.h"
#include "knowledge/query_words.h"
#include "storage/sqlite.h"

namespace talix::ruvek::knowledge_context {
namespace {

using talix::knowledge::Passage;
using talix::knowledge::SourceKind;

}  // namespace

std::vector<std::size_t> pdf_page_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    if (text.find('\f') == std::string_view::npos) return starts;
    starts.push_back(0);
    for (std::size_t at = text.find('\f'); at != std::string_view::npos; at = text.find('\f', at + 1))
        starts.push_back(at + 1);
    return starts;
}

struct AttachmentSource::Impl {
    storage::Connection db;
};

AttachmentSource::AttachmentSource(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AttachmentSource::~AttachmentSource() = default;

Result<std::unique_ptr<AttachmentSource>> AttachmentSource::build(const std::vector<AttachedText>& texts) {
    auto db = storage::Connection::open(":memory:");
    if (!db) return fail("The attached file could not be prepared for search: " + db.error());
    // The text is the passages' only copy the index needs; rank by BM25 over
    // the words, as the memory's own search does.
    TRY(db->exec("CREATE VIRTUAL TABLE passages USING fts5(text, tokenize='unicode61 remove_diacritics 2')"));
    auto impl = std::make_unique<Impl>(Impl{std::move(*db)});
    std::unique_ptr<AttachmentSource> out(new AttachmentSource(std::move(impl)));
    auto insert = TRY(out->m_impl->db.prepare("INSERT INTO passages (rowid, text) VALUES (?1, ?2)"));
    TRY(out->m_impl->db.exec("BEGIN"));
    for (const AttachedText& attached : texts) {
        const std::vector<std::size_t> pages = attached.pdf ? pdf_page_starts(attached.text) : std::vector<std::size_t>{};
        for (const auto& span : talix::knowledge::split_passages(attached.text, pages, !attached.pdf)) {
            Passage passage;
            passage.kind = SourceKind::attachment;
            passage.source_id = attached.attachment_id;
            passage.title = attached.name;
            passage.page = span.page;
            passage.offset = span.offset;
            passage.heading = span.heading;
            passage.text = attached.text.substr(span.offset, span.length);
            // A page break inside a passage's text is left out of what is sent.
            if (passage.text.find('\f') != std::string::npos)
                for (char& c : passage.text)
                    if (c == '\f') c = '\n';
            TRY(insert.bind_all(static_cast<std::int64_t>(out->m_passages.size()), passage.text));
            TRY(insert.run());
            insert.reset();
            out->m_passages.push_back(std::move(passage));
        }
    }
    TRY(out->m_impl->db.exec("COMMIT"));
    return out;
}

Result<std::vector<Passage>> AttachmentSource::search(const talix::knowledge::Query& query) {
    std::vector<Passage> out;
    const std::string match = talix::knowledge::match_any_word(talix::knowledge::query_words(query.text));
    if (match.empty() || query.limit == 0 || m_passages.empty()) return out;
    auto rows = m_impl->db.query_all(
        "SELECT rowid, bm25(passages) FROM passages WHERE passages MATCH ?1 ORDER BY bm25(passages), rowid LIMIT ?2",
        [](const storage::Statement& row) { return std::pair{row.column_int64(0), row.column_double(1)}; }, match,
        static_cast<std::int64_t>(query.limit));
    if (!rows) return fail("The attached file could not be searched: " + rows.error());
    for (const auto& [rowid, rank] : *rows) {
        if (rowid < 0 || static_cast<std::size_t>(rowid) >= m_passages.size()) continue;
        Passage passage = m_passages[static_cast<std::size_t>(rowid)];
        // bm25() is lower for a better match; a source's score is higher.
        passage.score = -rank;
        out.push_back(std::move(passage));
    }
    return out;
}

void AttachmentSource::add_opening(std::vector<Passage>& found, std::size_t limit) const {
    // The passages of each text, in order, as they were indexed.
    std::vector<std::vector<std::size_t>> by_text;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < m_passages.size(); ++i) {
        const auto at = std::find(ids.begin(), ids.end(), m_passages[i].source_id);
        if (at == ids.end()) {
            ids.push_back(m_passages[i].source_id);
            by_text.push_back({i});
        } else {
            by_text[static_cast<std::size_t>(at - ids.begin())].push_back(i);
        }
    }
    const auto held = [&](const Passage& p) {
        return std::any_of(found.begin(), found.end(),
                           [&](const Passage& f) { return f.source_id == p.source_id && f.offset == p.offset; });
    };
    for (std::size_t round = 0; found.size() < limit; ++round) {
        bool any = false;
        for (const auto& passages : by_text) {
            if (round >= passages.size() || found.size() >= limit) continue;
            any = true;
            Passage passage = m_passages[passages[round]];
            if (held(passage)) continue;
            passage.score = 0.0;
            found.push_back(std::move(passage));
        }
        if (!any) break;
    }
}

}  // namespace talix::ruvek::knowledge_context
