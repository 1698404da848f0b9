// Long attachments as a source of passages: the text the chip already read
// (kept with the message) is cut by split_passages, a PDF's pages kept, and
// ranked by BM25 over an in-memory FTS5 table built once when the source is
// made, so the file is never read again; a query looks for any of its words
// (knowledge/query_words.h). Owned by the run that sends the
// message; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"

namespace talix::ruvek::knowledge_context {

// Where each page of a PDF's text begins (the first at 0): the reader puts
// each page after a form feed, blank pages too, so the n-th part is the n-th
// page. Empty for a text without them (a PDF read before pages were kept),
// whose passages then have no page.
[[nodiscard]] std::vector<std::size_t> pdf_page_starts(std::string_view text);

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

    // Appends to `found` the texts' opening passages it does not hold yet,
    // taking each text's first, then each one's second, and so on, until it
    // holds `limit`: a question in words the file does not use ("What
    // failed?" of a log) still gets the file, from its beginning.
    void add_opening(std::vector<talix::knowledge::Passage>& found, std::size_t limit) const;

    // Passages indexed, over every text.
    [[nodiscard]] std::size_t passages() const { return m_passages.size(); }

private:
    struct Impl;
    explicit AttachmentSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::vector<talix::knowledge::Passage> m_passages;
};

}  // namespace talix::ruvek::knowledge_context
