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
    // Written through a pointer into the sized result: a phone chunk is a
    // megabyte, and appending character by character checks the capacity
    // every time.
    const std::size_t whole = in.size() / 3;
    const std::size_t rest = in.size() - whole * 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1)), '\0');
    char* o = out.data();
    const char* a = alphabet.data();
    const std::uint8_t* p = in.data();
    for (std::size_t g = 0; g < whole; ++g, p += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        o[0] = a[(v >> 18) & 63];
        o[1] = a[(v >> 12) & 63];
        o[2] = a[(v >> 6) & 63];
        o[3] = a[v & 63];
    }
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[0]} << 16;
        o[0] = a[(v >> 18) & 63];
        o[1] = a[(v >> 12) & 63];
        if (pad) o[2] = o[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
        o[0] = a[(v >> 18) & 63];
        o[1] = a[(v >> 12) & 63];
        o[2] = a[(v >> 6) & 63];
        if (pad) o[3] = '=';
    }
    return out;
}

// Decodes unpadded text. A final group of one character cannot hold a byte;
// final groups of two or three characters must leave their unused low bits zero
// so that no second text decodes to the same bytes. Whole groups of four
// characters are decoded three bytes at a time: every sealed value read
// passes here, some of them twice.
Result<Bytes> decode_unpadded(std::string_view text, const DecodeTable& table,
                              std::string_view name) {
    const std::size_t groups = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return fail(std::string(name) + " text has an invalid length");
    const auto outside = [&] { return fail(std::string(name) + " text contains a character outside its alphabet"); };
    const auto value = [&](char c) -> std::int32_t { return table[static_cast<unsigned char>(c)]; };
    Bytes out(groups * 3 + (rest == 0 ? 0 : rest - 1));
    const char* in = text.data();
    std::uint8_t* at = out.data();
    for (std::size_t g = 0; g < groups; ++g, in += 4, at += 3) {
        const std::int32_t a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
        if ((a | b | c | d) < 0) return outside();
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        at[0] = static_cast<std::uint8_t>(v >> 16);
        at[1] = static_cast<std::uint8_t>(v >> 8);
        at[2] = static_cast<std::uint8_t>(v);
    }
    if (rest == 0) return out;
    const std::int32_t a = value(in[0]), b = value(in[1]), c = rest == 3 ? value(in[2]) : 0;
    if ((a | b | c) < 0) return outside();
    const std::uint32_t unused = rest == 2 ? static_cast<std::uint32_t>(b) & 0x0F : static_cast<std::uint32_t>(c) & 0x03;
    if (unused != 0) return fail(std::string(name) + " text has non-zero trailing bits");
    at[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) at[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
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
