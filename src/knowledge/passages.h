// How a text is cut into passages for retrieval. A passage is whole
// paragraphs packed up to PASSAGE_TARGET_BYTES: small enough that a few of
// them fit a small model's context beside the conversation, large enough to
// carry a paragraph's sense for ranking. A paragraph longer than
// PASSAGE_MAX_BYTES is cut at a sentence's end, else at white space, else at
// a character boundary. A passage never crosses a page (so its page is
// exact) nor, in Markdown, a heading (so it carries the heading above it).
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talix::knowledge {

inline constexpr std::size_t PASSAGE_TARGET_BYTES = 1200;
inline constexpr std::size_t PASSAGE_MAX_BYTES = 2000;

struct PassageSpan {
    std::size_t offset = 0;  // bytes into the text
    std::size_t length = 0;
    std::optional<std::uint32_t> page;  // 1-based, when pages were given
    std::string heading;                // the nearest Markdown heading above, "" when none
};

// The passages of `text` (UTF-8), in order, covering every non-blank byte
// once; blank runs between passages are left out. `page_starts`, when not
// empty, holds the byte offset where each page begins (the first is 0),
// ascending. `markdown` false: a line starting with "#" is no heading (a
// comment of a shell or Python file).
[[nodiscard]] std::vector<PassageSpan> split_passages(std::string_view text,
                                                      const std::vector<std::size_t>& page_starts = {},
                                                      bool markdown = true);

// What a text says it is, to be indexed with each of its passages: looked
// for in its first 4 KiB, a Markdown text's first heading, a manual page's
// NAME line ("tar - an archiving utility"), else its first non-blank line
// when a blank line or an underline follows it; trimmed, at most
// TITLE_MAX_BYTES (cut on a character), "" when there is none.
inline constexpr std::size_t TITLE_MAX_BYTES = 200;
[[nodiscard]] std::string text_title(std::string_view text, bool markdown = true);

}  // namespace talix::knowledge
