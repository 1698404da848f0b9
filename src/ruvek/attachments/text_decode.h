// Text files as people have them: UTF-8 (with or without its byte-order
// mark), UTF-16 marked by its byte-order mark, and the single-byte Western
// text older editors write (Latin-1, read as its Windows superset, whose
// quotes and dashes fill 0x80-0x9F). Decoded with ICU into UTF-8; bytes
// that are none of these, or that hold control characters other than tab,
// line feed, form feed and carriage return, are not text. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talix::ruvek::attachments {

enum class TextEncoding { utf8, utf16le, utf16be, latin1 };

struct DecodedText {
    TextEncoding encoding = TextEncoding::utf8;
    // The text in UTF-8, without a byte-order mark.
    std::string utf8;
};

// The text the bytes hold, or none when they are not text. Empty bytes are
// empty UTF-8 text.
[[nodiscard]] std::optional<DecodedText> decode_text(std::string_view bytes);

}  // namespace talix::ruvek::attachments
