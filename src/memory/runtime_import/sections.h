// Cutting one runtime memory file's text into sections at level-one and
// level-two markdown headings, with long sections split and long lines cut
// on a character boundary. Pure functions over borrowed text; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talix::memory::runtime_import {

// A section this long (the current text plus the next line) is closed
// before the line is added; a line is cut to at most this many bytes.
inline constexpr std::size_t SECTION_SPLIT_BYTES = 16000;

struct SectionSplit {
    std::vector<std::string> sections;  // untrimmed, each ending with a line feed
    bool stopped = false;               // more text followed the `capacity`-th section
};

// Line ends normalised (CR LF and lone CR become LF), then lines gathered
// into sections: a line starting with "# " or "## " closes a section that
// holds anything but white space, and so does a line that would bring the
// section to SECTION_SPLIT_BYTES bytes or more. At most `capacity` sections.
[[nodiscard]] SectionSplit split_sections(std::string_view text, std::size_t capacity);

// Whether the text holds a character that is not Unicode white space.
[[nodiscard]] bool has_non_white_space(std::string_view text);

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of UTF-8 text.
[[nodiscard]] std::string_view prefix_on_char_boundary(std::string_view text, std::size_t limit);

// Whether the text holds U+0000..U+0008, U+000B, U+000C, U+000E..U+001F or
// U+007F..U+009F (tab and line feed are allowed).
[[nodiscard]] bool has_disallowed_control(std::string_view text);

}  // namespace talix::memory::runtime_import
