#include "ruvek/knowledge_context/attachment_source.h"

#include <utility>

#include "knowledge/passages.h"
#include "ruvek/attachments/pdf_reader.h"
#include "ruvek/knowledge_context/given.h"
#include "storage/sqlite.h"

namespace talix::ruvek::knowledge_context {
namespace {

using talix::knowledge::Passage;
using talix::knowledge::SourceKind;

// A byte that ends a word of a query: ASCII white space, punctuation and
// symbols (every byte of a non-ASCII letter stays in its word, and FTS5's
// own tokenizer splits the quoted word further where it should).
bool separates_words(unsigned char c) {
    return c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
}

// English words that carry no subject: nearly every passage holds them, so
// a query that keeps them ranks every passage of the index for nothing.
bool is_stop_word(std::string_view word) {
    static constexpr std::string_view WORDS[] = {
        "a",     "about", "after", "all",   "also",  "am",    "an",    "and",   "any",   "are",   "as",    "at",
        "be",    "been",  "but",   "by",    "can",   "could", "did",   "do",    "does",  "for",   "from",  "had",
        "has",   "have",  "he",    "her",   "him",   "his",   "how",   "i",     "if",    "in",    "into",  "is",
        "it",    "its",   "me",    "my",    "no",    "not",   "of",    "on",    "one",   "or",    "our",   "out",
        "she",   "so",    "some",  "than",  "that",  "the",   "their", "them",  "then",  "there", "these", "they",
        "this",  "to",    "up",    "us",    "was",   "we",    "were",  "what",  "when",  "where", "which", "who",
        "why",   "will",  "with",  "would", "you",   "your",
    };
    if (word.size() > 5) return false;
    char lower[6] = {};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, word.size());
    for (std::string_view stop : WORDS)
        if (stop == folded) return true;
    return false;
}

void append_quoted(std::string& out, std::string_view word) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : word) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::vector<std::size_t> pdf_page_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::size_t at = text.find(attachments::PDF_PAGE_BREAK);
    if (at == std::string_view::npos) return starts;
    starts.push_back(0);
    while (at != std::string_view::npos) {
        starts.push_back(at + attachments::PDF_PAGE_BREAK.size());
        at = text.find(attachments::PDF_PAGE_BREAK, at + attachments::PDF_PAGE_BREAK.size());
    }
    return starts;
}

std::string any_word_query(std::string_view text) {
    std::vector<std::string_view> words;
    std::vector<std::string_view> stop_words;
    std::size_t at = 0;
    while (at < text.size() && words.size() < QUERY_WORDS) {
        while (at < text.size() && separates_words(static_cast<unsigned char>(text[at]))) ++at;
        const std::size_t start = at;
        while (at < text.size() && !separates_words(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start) break;
        const std::string_view word = cut_at_character(text.substr(start, at - start), QUERY_WORD_BYTES);
        if (word.empty()) continue;
        if (is_stop_word(word)) {
            if (stop_words.size() < QUERY_WORDS) stop_words.push_back(word);
        } else {
            words.push_back(word);
        }
    }
    // A message of nothing but such words ("what was it?") still looks for them.
    if (words.empty()) words = std::move(stop_words);
    std::string out;
    for (std::string_view word : words) append_quoted(out, word);
    return out;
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
    const std::string match = any_word_query(query.text);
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

}  // namespace talix::ruvek::knowledge_context
