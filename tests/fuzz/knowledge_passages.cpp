// Fuzz target: how a file's text is cut into passages (knowledge/passages.h).
// The input's first byte picks Markdown or not and how many pages; the page
// starts are spread over the rest, which is the text. Nothing crashes;
// passages lie inside the text, in order, never overlap, never start or end
// in white space, hold at most the largest size, never cross a page start,
// and together hold every byte that is not white space. The text's title is
// at most its bound, trimmed, and UTF-8 when the text is.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "knowledge/passages.h"

namespace knowledge = talix::knowledge;
using talix::fuzz::check;

namespace {
bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool markdown = (data[0] & 1) != 0;
    const std::size_t pages = data[0] >> 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < pages; ++i) starts.push_back(text.size() * i / pages);

    const auto spans = knowledge::split_passages(text, starts, markdown);
    std::size_t previous_end = 0;
    for (const knowledge::PassageSpan& span : spans) {
        check(span.length > 0 && span.offset + span.length <= text.size(), "a passage lies inside the text");
        check(span.offset >= previous_end, "passages are in order and apart");
        check(span.length <= knowledge::PASSAGE_MAX_BYTES, "a passage holds at most the largest size");
        check(!white(text[span.offset]) && !white(text[span.offset + span.length - 1]), "a passage is trimmed");
        check(span.page.has_value() == !starts.empty(), "a passage has a page exactly when pages were given");
        for (std::size_t p = 1; p < starts.size(); ++p) {
            check(!(span.offset < starts[p] && starts[p] < span.offset + span.length), "no passage crosses a page");
        }
        for (std::size_t i = previous_end; i < span.offset; ++i) check(white(text[i]), "only white space is left out");
        previous_end = span.offset + span.length;
    }
    for (std::size_t i = previous_end; i < text.size(); ++i) check(white(text[i]), "only white space is left out");

    const std::string title = knowledge::text_title(text, markdown);
    check(title.size() <= knowledge::TITLE_MAX_BYTES, "a title holds at most its bound");
    check(title.empty() || (!white(title.front()) && !white(title.back())), "a title is trimmed");
    if (talix::unicode::is_valid_utf8(text)) check(talix::unicode::is_valid_utf8(title), "a title is whole characters");
    return 0;
}
