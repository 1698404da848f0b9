// JSON values, the strict reader and the compact and pretty writers. Values
// are plain nlohmann types owned by their holder; every function here is pure
// and may be called from any thread. Nothing here throws: errors come back as
// Results whose text never repeats the input (inputs can hold secrets).
#pragma once

#include <optional>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace talix::json {

// Generic value: objects keep their members in ascending byte order of the
// names (std::map), so the order never depends on how a value was built.
using Value = nlohmann::json;
// Typed records: members stay in the order they were added (declaration order).
using Ordered = nlohmann::ordered_json;

// A record member that may be absent: its value, or null.
template <class T>
Ordered or_null(const std::optional<T>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

// ---------------------------------------------------------------- reading

enum class DuplicateKeys {
    reject,     // a repeated member name fails the read
    last_wins,  // the later value replaces the earlier one, which is dropped
};

// What becomes of an integer literal that fits neither 64-bit range.
enum class BigIntegers {
    keep_digits,     // a number text holding the literal (below)
    nearest_double,  // the nearest double: the continuity peers' rule, by
                     // which 18446744073709551616 hashes as 1.8446744073709552e+19
};

struct StrictOptions {
    // Most arrays/objects that may be open at once; the next opening bracket
    // fails with ParseErrorKind::depth_exceeded. 127 matches the readers of
    // the peers we exchange signed JSON with, which refuse the 128th level.
    std::size_t max_depth = 127;
    DuplicateKeys duplicate_keys = DuplicateKeys::reject;
    BigIntegers big_integers = BigIntegers::keep_digits;
    // Also keep the source text of a fraction or exponent literal whose
    // shortest double text differs from it ("1.50", "0.1000000000000000055",
    // "1E3"), for files edited on a user's behalf where untouched values must
    // keep their digits. Integers beyond 64 bits keep their text either way.
    bool keep_decimal_text = false;
};

enum class ParseErrorKind {
    unexpected_end,           // input ended inside a value (or was empty)
    trailing_characters,      // something other than white space after the value
    syntax_error,             // a token where the grammar does not allow it
    invalid_literal,          // a bare word or byte that is no JSON token
    invalid_number,           // a malformed number ("-", "1.", "1e+")
    number_out_of_range,      // a number whose double is infinite (1e400)
    invalid_utf8,             // ill-formed UTF-8 inside a string
    control_character,        // an unescaped U+0000..U+001F inside a string
    invalid_escape,           // a backslash escape JSON does not define
    invalid_surrogate,        // an unpaired \uD800..\uDFFF escape
    duplicate_key,            // a member name repeated in one object
    depth_exceeded,           // nesting deeper than StrictOptions::max_depth
    byte_order_mark,          // input starts with a UTF-8 byte-order mark
};

struct ParseError {
    ParseErrorKind kind;
    // Byte offset (0-based) of the byte at which the problem was found; the
    // input's length when it ended too early.
    std::size_t offset;
};

// Short fixed phrase for a kind ("duplicate object key").
std::string_view describe(ParseErrorKind kind);

// "invalid JSON: <phrase> at byte <offset>"; holds no byte of the input.
std::string error_sentence(const ParseError& error);

// Reads one JSON text (RFC 8259) with surrounding white space allowed.
// Numbers: a literal without fraction or exponent is an unsigned integer when
// it is not negative and fits 64 bits, a signed integer when it is negative
// and fits 64 bits, and when it fits neither (18446744073709551616) a number
// text (below) keeping its digits, or a double as big_integers says; "-0"
// reads as the double negative zero.
// Every other literal is a double ("1.0", "1e0"), the nearest to its decimal
// text, unless keep_decimal_text keeps it as a number text. A literal whose
// magnitude is too large for a double fails, one too small reads as zero. Strings must be valid UTF-8 with no unpaired surrogate
// escapes, so every string read is valid UTF-8. Comments are not allowed.
[[nodiscard]] std::expected<Value, ParseError> parse_strict_detailed(
    std::string_view text, const StrictOptions& options = {});

// parse_strict_detailed with the error turned into error_sentence().
[[nodiscard]] Result<Value> parse_strict(std::string_view text,
                                         const StrictOptions& options = {});

// ------------------------------------------------------- numbers kept as text
//
// A number no native kind holds exactly keeps its source text, so reading and
// writing a value never changes its digits. It is held as binary data with a
// subtype of its own, a kind no JSON text produces otherwise; every writer
// here writes those bytes as they stand (nlohmann's own dump() does not: never
// dump a value that came from outside). A number text is not is_number():
// readers that take numbers ask number_as_double.

inline constexpr std::uint64_t NUMBER_TEXT_SUBTYPE = 0x4E554D42;  // "NUMB"

// A value holding `literal` as a number text, or nothing when `literal` is
// not one JSON number (RFC 8259 grammar, no white space).
[[nodiscard]] std::optional<Value> number_text(std::string_view literal);

// The text of a number text; nothing for any other value.
template <class J>
std::optional<std::string_view> number_text_of(const J& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT_SUBTYPE) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// True for a number text without fraction or exponent (a big integer).
[[nodiscard]] bool is_integer_text(std::string_view literal);

// A native number, or a number text's nearest double (infinite beyond the
// double range); nothing for any other value.
[[nodiscard]] std::optional<double> number_as_double(const Value& value);

// ------------------------------------------------------------ byte arrays
//
// Bytes that travel as a JSON array of integers 0 to 255 (audio, file
// contents) are held as one binary value with a subtype of their own instead
// of an array of millions of number values: every writer here writes them as
// that array ("[82,73,70]"), so a reader of the text sees a plain array. Only
// code that builds them, and the readers of byte lists, see the difference;
// is_array() is false for them.

inline constexpr std::uint64_t BYTE_ARRAY_SUBTYPE = 0x42595445;  // "BYTE"

template <class J = Value>
J byte_array(std::vector<std::uint8_t> bytes) {
    return J::binary(std::move(bytes), BYTE_ARRAY_SUBTYPE);
}
template <class J = Value>
J byte_array(std::string_view bytes) {
    return byte_array<J>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The bytes of a byte array value; nothing for any other value.
template <class J>
const std::vector<std::uint8_t>* byte_array_of(const J& value) {
    if (!value.is_binary()) return nullptr;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BYTE_ARRAY_SUBTYPE) return nullptr;
    return &bytes;
}

// Appends the bytes as a JSON array of integers 0 to 255, in one pass.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// ------------------------------------------------------------ written texts
//
// An answer written to its compact text where it was made (a worker), so the
// thread that hands it on (the window's) only passes the finished text along.
// Held as binary data with a subtype of its own; every writer here writes the
// text as it stands. Build one only from a text these writers produced.

inline constexpr std::uint64_t WRITTEN_TEXT_SUBTYPE = 0x54455854;  // "TEXT"

// The compact text of `value` as a written text; the write's failure
// sentence otherwise.
[[nodiscard]] Result<Ordered> written_text(const Ordered& value);

// The text of a written text; nothing for any other value.
template <class J>
std::optional<std::string_view> written_text_of(const J& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != WRITTEN_TEXT_SUBTYPE) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Whether `value` holds a byte array anywhere inside it.
[[nodiscard]] bool holds_byte_array(const Ordered& value);

// ---------------------------------------------------------------- writing
//
// Every writer here escapes only '"', '\' and U+0000..U+001F in strings (\b
// \t \n \f \r, the rest as \u00xx in lower case) and writes every other
// character, "/", U+007F, U+2028 and all non-ASCII, as its UTF-8 bytes.
// Integers are plain decimal; doubles use format_double; a non-finite double
// is written null. A string or member name that is not valid UTF-8, and binary
// data (which has no JSON form), fail the write instead of producing text that
// another reader would decode differently; number texts, byte arrays and
// written texts (above) are written as their own texts.

// How the exponent of a double in exponent form is signed.
enum class ExponentSign {
    always,         // 1e+16, 1e-6
    negative_only,  // 1e16, 1e-6
};

// Shortest text that reads back as the same double: the fewest significant
// digits (std::to_chars, nearest to the exact value), positional when the
// first significant digit's exponent d is in -5..15 ("0.00001", "2.5",
// "100.0", "1000000000000000.0": an integral double keeps ".0"), otherwise
// exponent form ("1e+16", "1.25e-7", "5e-324"). Zero is "0.0" or "-0.0".
// A non-finite value gives "null".
std::string format_double(double value, ExponentSign sign = ExponentSign::always);

enum class Layout {
    compact,  // no white space between tokens
    pretty,   // one member/element per line, 2-space indent, ": " after names
};

enum class MemberOrder {
    as_stored,   // the value's own order (byte order for Value)
    byte_order,  // ascending unsigned bytes of the names, at every depth
};

struct WriteOptions {
    Layout layout = Layout::compact;
    MemberOrder member_order = MemberOrder::as_stored;
    ExponentSign exponent_sign = ExponentSign::always;
};

enum class WriteError {
    string_not_utf8,  // a string value holds ill-formed UTF-8
    key_not_utf8,     // a member name holds ill-formed UTF-8
    binary_value,     // a binary value (no JSON form)
    discarded_value,  // nlohmann's "discarded" placeholder
};

// The sentence of a failed write ("Unable to write JSON string: invalid UTF-8").
std::string describe(WriteError error);

// Appends `text` as one JSON string literal, escaped as above. Returns false
// (with partial output) when `text` is not valid UTF-8. For writers that emit
// typed records member by member without building a value first.
[[nodiscard]] bool append_string_literal(std::string& out, std::string_view text);

// Appends the text of a value to `out` in one pass; no recursion, so any
// nesting depth is fine. On failure `out` keeps the partial text.
[[nodiscard]] std::expected<void, WriteError> append_json(std::string& out, const Value& value,
                                                          const WriteOptions& options);
[[nodiscard]] std::expected<void, WriteError> append_json(std::string& out, const Ordered& value,
                                                          const WriteOptions& options);

// One line, no white space between tokens, members in the value's order.
[[nodiscard]] Result<std::string> write_compact(const Value& value);
[[nodiscard]] Result<std::string> write_compact(const Ordered& value);

// The layout of the workspace's JSON snapshot files: each member and element
// on its own line, two spaces of indent per level, ": " between name and
// value, empty containers as [] and {}, members in the value's order. No
// trailing line feed: a snapshot file is this text followed by one "\n".
[[nodiscard]] Result<std::string> write_pretty(const Value& value);
[[nodiscard]] Result<std::string> write_pretty(const Ordered& value);

}  // namespace talix::json
