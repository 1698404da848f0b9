#include "crypto/base64.h"

#include <array>
#include <cstdint>

namespace talix::crypto {

namespace {

constexpr std::string_view STANDARD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t INVALID = -1;

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr DecodeTable STANDARD_TABLE = make_table(STANDARD_ALPHABET);
constexpr DecodeTable URL_TABLE = make_table(URL_ALPHABET);

std::string encode(ByteView in, std::string_view alphabet, bool pad) {
    const std::size_t whole = in.size() / 3;
    const std::size_t rest = in.size() - whole * 3;
    const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
    // Sized once and written in place: sealed values run to kilobytes, and
    // appending a character at a time checked the capacity for each.
    std::string out(whole * 4 + tail, '\0');
    char* to = out.data();
    const std::uint8_t* from = in.data();
    for (std::size_t group = 0; group < whole; ++group, from += 3, to += 4) {
        const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
        to[0] = alphabet[(v >> 18) & 63];
        to[1] = alphabet[(v >> 12) & 63];
        to[2] = alphabet[(v >> 6) & 63];
        to[3] = alphabet[v & 63];
    }
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{from[0]} << 16;
        to[0] = alphabet[(v >> 18) & 63];
        to[1] = alphabet[(v >> 12) & 63];
        if (pad) to[2] = to[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8);
        to[0] = alphabet[(v >> 18) & 63];
        to[1] = alphabet[(v >> 12) & 63];
        to[2] = alphabet[(v >> 6) & 63];
        if (pad) to[3] = '=';
    }
    return out;
}

// Decodes unpadded text. A final group of one character cannot hold a byte;
// final groups of two or three characters must leave their unused low bits zero
// so that no second text decodes to the same bytes.
Result<Bytes> decode_unpadded(std::string_view text, const DecodeTable& table,
                              std::string_view name) {
    if (text.size() % 4 == 1) return fail(std::string(name) + " text has an invalid length");
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v == INVALID) {
            return fail(std::string(name) + " text contains a character outside its alphabet");
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return fail(std::string(name) + " text has non-zero trailing bits");
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, STANDARD_ALPHABET, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("base64 text has an invalid length");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    // Any other "=" (a third pad, or one in the middle) is left in the body and
    // refused there as outside the alphabet.
    return decode_unpadded(text.substr(0, text.size() - padding), STANDARD_TABLE, "base64");
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, URL_ALPHABET, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<Bytes> base64url_decode(std::string_view text) {
    return decode_unpadded(text, URL_TABLE, "base64url");
}

}  // namespace talix::crypto
