#include "ruvek/attachments/text_decode.h"

#include <unicode/ucnv.h>

#include <memory>

#include "base/unicode.h"

namespace talix::ruvek::attachments {
namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// No control characters but tab, line feed, form feed and carriage return
// (in UTF-8 they are single bytes); a decoded single-byte file also holds no
// C1 control (C2 80 to C2 9F), which it can reach only through a byte its
// code page leaves unassigned.
bool only_text_characters(std::string_view utf8, bool refuse_c1) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto u = static_cast<unsigned char>(utf8[i]);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') || u == 0x7F) return false;
        if (refuse_c1 && u == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

// The bytes in `charset` converted to UTF-8; none at the first byte sequence
// the charset does not assign.
std::optional<std::string> converted(const char* charset, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(charset, &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // At most three bytes of UTF-8 for each byte of a single-byte charset,
    // and for each two of UTF-16.
    std::string out(bytes.size() * 3 + 4, '\0');
    const int32_t written =
        ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || written < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bool has_mark(std::string_view bytes, std::string_view mark) { return bytes.substr(0, mark.size()) == mark; }

}  // namespace

std::optional<DecodedText> decode_text(std::string_view bytes) {
    // A file of the kind's limit is far below what ICU's int32_t lengths
    // take; anything larger is not read as text here.
    if (bytes.size() > (1u << 28)) return std::nullopt;
    DecodedText out;
    std::optional<std::string> text;
    if (has_mark(bytes, "\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        if (unicode::is_valid_utf8(bytes)) text = std::string(bytes);
    } else if (has_mark(bytes, "\xFF\xFE") || has_mark(bytes, "\xFE\xFF")) {
        // The mark says the order; a lone last byte, or a surrogate without
        // its pair, is not UTF-16.
        out.encoding = bytes[0] == '\xFF' ? TextEncoding::utf16le : TextEncoding::utf16be;
        const std::string_view body = bytes.substr(2);
        if (body.size() % 2 == 0)
            text = converted(out.encoding == TextEncoding::utf16le ? "UTF-16LE" : "UTF-16BE", body);
    } else if (unicode::is_valid_utf8(bytes)) {
        text = std::string(bytes);
    } else {
        out.encoding = TextEncoding::latin1;
        text = converted("windows-1252", bytes);
    }
    if (!text || !only_text_characters(*text, out.encoding != TextEncoding::utf8)) return std::nullopt;
    out.utf8 = std::move(*text);
    return out;
}

}  // namespace talix::ruvek::attachments
