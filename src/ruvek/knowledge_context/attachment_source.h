// Long attachments as a source of passages: the text the chip already read
// (kept with the message) is cut by split_passages, a PDF's pages kept, and
// ranked by BM25 over an in-memory FTS5 table built once when the source is
// made, so the file is never read again. Owned by the run that sends the
// message; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"

namespace talix::ruvek::knowledge_context {

// Where each page of a PDF's text begins (the first at 0), from its page
// breaks (attachments::PDF_PAGE_BREAK); empty for a text without them (a text file, or a PDF read before
// pages were kept), whose passages then have no page.
[[nodiscard]] std::vector<std::size_t> pdf_page_starts(std::string_view text);

// The words of `text` as an FTS5 query that matches any of them: each word
// quoted (a quote inside doubled), so no character of the text is read as
// query syntax; at most QUERY_WORDS words of at most QUERY_WORD_BYTES bytes.
// English function words ("the", "what") are left out unless the text has
// no other word. Empty when the text has no word.
inline constexpr std::size_t QUERY_WORDS = 48;
inline constexpr std::size_t QUERY_WORD_BYTES = 64;
[[nodiscard]] std::string any_word_query(std::string_view text);

struct AttachedText {
    std::string attachment_id;
    std::string name;
    std::string text;
    bool pdf = false;
};

class AttachmentSource final : public talix::knowledge::Source {
public:
    // One source over all the given texts; nothing to index is not an error.
    [[nodiscard]] static Result<std::unique_ptr<AttachmentSource>> build(const std::vector<AttachedText>& texts);
    ~AttachmentSource() override;

    [[nodiscard]] Result<std::vector<talix::knowledge::Passage>> search(
        const talix::knowledge::Query& query) override;

    // Passages indexed, over every text.
    [[nodiscard]] std::size_t passages() const { return m_passages.size(); }

private:
    struct Impl;
    explicit AttachmentSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::vector<talix::knowledge::Passage> m_passages;
};

}  // namespace talix::ruvek::knowledge_context
