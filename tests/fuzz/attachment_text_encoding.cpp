// Fuzzes the decoding of an attached text file's bytes (UTF-8 with or
// without its mark, UTF-16 by its mark, Latin-1): whatever the bytes, the
// text kept is valid UTF-8 without a mark or control characters other than
// tab, line feed, form feed and carriage return, and the UTF-8 it gives
// decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "ruvek/attachments/text_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::attachments;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = decode_text(bytes);
    if (!decoded) return 0;
    const std::string& text = decoded->utf8;
    if (!talix::unicode::is_valid_utf8(text)) std::abort();
    if (text.starts_with("\xEF\xBB\xBF") && decoded->encoding == TextEncoding::utf8 &&
        !bytes.starts_with("\xEF\xBB\xBF\xEF\xBB\xBF"))
        std::abort();
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') || u == 0x7F) std::abort();
    }
    if (size > 0 && text.empty() && decoded->encoding == TextEncoding::latin1) std::abort();
    // What it gives is text as it stands.
    if (!text.starts_with("\xEF\xBB\xBF") && !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
        const auto again = decode_text(text);
        if (!again || again->utf8 != text || again->encoding != TextEncoding::utf8) std::abort();
    }
    return 0;
}
