// PDF text through poppler's C++ interface. poppler writes its complaints
// about damaged files to standard error unless told otherwise: they are
// dropped here, since the refusal says what the user needs.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "ruvek/attachments/sniff.h"

namespace talix::ruvek::attachments {
namespace {

constexpr int PAGE_LIMIT = 5000;

void quiet(const std::string&, void*) {}

}  // namespace

Result<std::string> pdf_text(std::string_view bytes, std::size_t limit, PdfPages pages_kept) {
    static std::once_flag silenced;
    std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return fail("The PDF cannot be read");
    if (document->is_locked()) return fail("The PDF is locked with a password");
    const int pages = document->pages();
    if (pages > PAGE_LIMIT) return fail("The PDF has more than 5000 pages");
    const bool marked = pages_kept == PdfPages::marked;
    std::string text;
    bool any_text = false;
    for (int i = 0; i < pages; ++i) {
        // Every page starts after a form feed, blank ones too, so the n-th
        // page is the n-th part whatever the pages before it held.
        if (marked && i > 0) text += '\f';
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        std::string_view page_text(utf8.data(), utf8.size());
        // poppler ends a page with a form feed; blank pages add nothing.
        page_text = unicode::trim_whitespace(page_text);
        if (page_text.empty()) continue;
        if (!marked && !text.empty()) text += "\n\n";
        const std::size_t start = text.size();
        text.append(page_text);
        if (marked) std::replace(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\f', '\n');
        any_text = true;
        if (text.size() > limit) return fail("The PDF holds more than 1 MiB of text");
    }
    if (!unicode::is_valid_utf8(text)) return fail("The PDF cannot be read");
    if (!any_text) return fail("The PDF has no text to read (it may be scanned pictures)");
    return text;
}

}  // namespace talix::ruvek::attachments
