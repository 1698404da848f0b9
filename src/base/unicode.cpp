// UTF-8 decoding is done here by hand (it is small and hot on every text the
// screens look at); anything that needs Unicode character data goes to ICU.
#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace talix::unicode {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

unsigned char ascii_lower_byte(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

std::string replace_invalid(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t len = 0;
        char32_t c = decode_at(utf8, pos, len);
        if (c == REPLACEMENT && !(len == 3 && utf8.compare(pos, 3, "\xEF\xBF\xBD") == 0))
            append_utf8(out, REPLACEMENT);
        else
            out.append(utf8.substr(pos, len));
        pos += len;
    }
    return out;
}

// Appends the root-locale full lower case of valid UTF-8 (< 2 GiB).
void lower_into(std::string& out, std::string_view utf8) {
    const std::size_t before = out.size();
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    icu::CaseMap::utf8ToLower("", U_FOLD_CASE_DEFAULT,
                              icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                              sink, nullptr, status);
    // Only a missing ICU data file fails here; ASCII rules are the best
    // remaining answer and never lose text.
    if (U_FAILURE(status)) {
        out.resize(before);
        out += ascii_lower(utf8);
    }
}

// Bytes that can begin the UTF-8 form of a White_Space character, taken from
// ICU's property data once.
const std::array<bool, 256>& white_space_leads() {
    static const std::array<bool, 256> leads = [] {
        std::array<bool, 256> table{};
        UErrorCode status = U_ZERO_ERROR;
        USet* set = uset_openEmpty();
        uset_applyIntPropertyValue(set, UCHAR_WHITE_SPACE, 1, &status);
        if (U_FAILURE(status)) {
            table.fill(true);  // no data: every byte takes the full check
        } else {
            for (int32_t i = 0, n = uset_getItemCount(set); i < n; ++i) {
                UChar32 start = 0, end = 0;
                UErrorCode item_status = U_ZERO_ERROR;
                if (uset_getItem(set, i, &start, &end, nullptr, 0, &item_status) != 0) continue;  // a string item
                for (UChar32 c = start; c <= end; ++c) {
                    std::string encoded;
                    append_utf8(encoded, static_cast<char32_t>(c));
                    table[static_cast<unsigned char>(encoded[0])] = true;
                }
            }
        }
        uset_close(set);
        return table;
    }();
    return leads;
}

}  // namespace

char32_t decode_at(std::string_view utf8, std::size_t pos, std::size_t& length) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    if (pos >= n) {
        length = 0;
        return REPLACEMENT;
    }
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    // Well-formed sequences (Unicode Table 3-7). On failure the maximal
    // ill-formed subpart is consumed: the lead byte plus every following byte
    // that could still have continued a valid sequence.
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        length = 1;
        return REPLACEMENT;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= n) break;
        const unsigned char b = s[pos + i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) break;
        c = (c << 6) | (b & 0x3F);
    }
    if (i <= need) {
        length = i;
        return REPLACEMENT;
    }
    length = need + 1;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = 0;
        char32_t c = decode_at(bytes, pos, len);
        // A decoded U+FFFD is genuine only when it took its full 3 bytes.
        if (c == REPLACEMENT && bytes.compare(pos, 3, "\xEF\xBF\xBD") != 0) return false;
        pos += len;
    }
    return true;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) {
        if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = 0;
        decode_at(utf8, pos, len);
        pos += len;
    }
    return count;
}

void for_each_scalar(std::string_view utf8,
                     const std::function<void(char32_t, std::size_t, std::size_t)>& fn) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t len = 0;
        char32_t c = decode_at(utf8, pos, len);
        fn(c, pos, len);
        pos += len;
    }
}

bool is_white_space(char32_t c) {
    if (c > 0x10FFFF) return false;
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::size_t white_space_length_at(std::string_view utf8, std::size_t pos) {
    if (pos >= utf8.size()) return 0;
    const auto byte = static_cast<unsigned char>(utf8[pos]);
    if (!white_space_leads()[byte]) return 0;
    if (byte < 0x80) return 1;
    std::size_t length = 0;
    const char32_t c = decode_at(utf8, pos, length);
    return (c != REPLACEMENT && is_white_space(c)) ? length : 0;
}

std::string_view trim_start(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::size_t len = 0;
        char32_t c = decode_at(utf8, pos, len);
        if (c == REPLACEMENT || !is_white_space(c)) break;
        pos += len;
    }
    return utf8.substr(pos);
}

std::string_view trim_end(std::string_view utf8) {
    std::size_t end = utf8.size();
    while (end > 0) {
        // Step back to the lead byte of the last scalar (at most 3
        // continuation bytes), then decode forward and require that the
        // sequence ends exactly at `end`.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               is_continuation(static_cast<unsigned char>(utf8[start])))
            --start;
        std::size_t len = 0;
        char32_t c = decode_at(utf8, start, len);
        if (start + len != end || c == REPLACEMENT || !is_white_space(c)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim_whitespace(std::string_view utf8) { return trim_end(trim_start(utf8)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool contains_any_ascii_ci(std::string_view text, std::span<const std::string_view> lower_needles) {
    // First-byte filter: most positions fail one table lookup; the rest
    // compare only the needles that start with that byte.
    std::array<std::uint32_t, 256> starts{};  // bit i: needle i starts with this byte
    std::size_t shortest = SIZE_MAX;
    const std::size_t count = std::min<std::size_t>(lower_needles.size(), 32);
    for (std::size_t i = 0; i < count; ++i) {
        if (lower_needles[i].empty()) return true;
        starts[static_cast<unsigned char>(lower_needles[i][0])] |= std::uint32_t{1} << i;
        shortest = std::min(shortest, lower_needles[i].size());
    }
    if (lower_needles.size() > count &&
        contains_any_ascii_ci(text, lower_needles.subspan(count)))
        return true;
    if (count == 0 || text.size() < shortest) return false;

    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t pos = 0; pos + shortest <= n; ++pos) {
        std::uint32_t candidates = starts[ascii_lower_byte(s[pos])];
        while (candidates) {
            const int i = std::countr_zero(candidates);
            candidates &= candidates - 1;
            const std::string_view needle = lower_needles[static_cast<std::size_t>(i)];
            if (needle.size() > n - pos) continue;
            std::size_t k = 1;
            while (k < needle.size() && ascii_lower_byte(s[pos + k]) == static_cast<unsigned char>(needle[k])) ++k;
            if (k == needle.size()) return true;
        }
    }
    return false;
}

std::string to_lower_full(std::string_view utf8) {
    bool ascii = true;
    for (char ch : utf8)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    // Full lower-casing never turns ASCII into anything but ASCII lower case.
    if (ascii) return ascii_lower(utf8);

    std::string valid;
    if (!is_valid_utf8(utf8)) {
        valid = replace_invalid(utf8);
        utf8 = valid;
    }
    std::string out;
    out.reserve(utf8.size() + 16);
    // ICU counts in int32_t, so a (hypothetical) text of hundreds of MB is
    // lowered in chunks. A chunk ends just after a character that is neither
    // cased nor case-ignorable (a blank, a digit, most punctuation): the
    // final-sigma context stops at such a character, so the chunks lower
    // exactly as the whole text would.
    constexpr std::size_t CHUNK = std::size_t{1} << 28;
    constexpr std::size_t SEARCH = std::size_t{1} << 20;
    while (!utf8.empty()) {
        std::size_t take = utf8.size();
        if (take > CHUNK) {
            std::size_t pos = CHUNK - SEARCH;
            while (is_continuation(static_cast<unsigned char>(utf8[pos]))) ++pos;
            std::size_t last_stop = 0;
            std::size_t boundary = pos;  // last scalar boundary at or before CHUNK
            while (pos < CHUNK) {
                std::size_t length = 0;
                const char32_t c = decode_at(utf8, pos, length);
                pos += length;
                if (pos > CHUNK) break;
                boundary = pos;
                if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) &&
                    !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE))
                    last_stop = pos;
            }
            // Without a stop character in the last MiB (never seen in real
            // text) a scalar boundary is the best remaining cut.
            take = last_stop ? last_stop : boundary;
        }
        lower_into(out, utf8.substr(0, take));
        utf8.remove_prefix(take);
    }
    return out;
}

bool is_ascii_blank(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view first_scalars(std::string_view utf8, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < utf8.size(); ++taken) {
        std::size_t length = 0;
        (void)decode_at(utf8, at, length);
        at += length;
    }
    return utf8.substr(0, at);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace talix::unicode
