// The one codec of the records the interface, the stores and the phone link
// exchange as JSON. A record declares once, as a table, each field's key, C++
// member and presence rule; reading and writing follow the table:
//
// - Object form: keys matched exactly, in any order. Unknown keys are skipped
//   (stored and exchanged records) or refused with the list of expected keys
//   (request records). A repeated key fails with "duplicate field `<key>`",
//   the first missing required key in declared order with "missing field
//   `<key>`".
// - Array form: the values by position. A missing element takes its field's
//   default; the first one without a default fails with "invalid length <n>,
//   expected struct <Name> with <N> elements" (n its 0-based position). Extra
//   elements fail: in text with "trailing characters", in a parsed value with
//   "invalid length <n>, expected fewer elements in array".
// - JSON null is taken only by optional members and free JSON values.
// - Writers: compact, every key in declared order, absent values as null
//   (keys of `omitted_when_absent` fields are left out instead),
//   doubles in the shortest round-trip form with the exponent sign only when
//   negative (1.0, 1e16), a non-finite double as null.
//
// Errors name keys, positions and expectations, never values (records carry
// secrets); where a refused text must be named (an unknown enumeration value)
// only a short prefix of it is shown. Errors of text reads end with " at line
// <l> column <c>" of the failure. Pure functions; any thread.
//
//   struct Point { std::string name; std::optional<std::string> note; };
//   const RecordTable& record_table(const Point*) {
//       static constexpr FieldRow FIELDS[] = {field<&Point::name>("name", Presence::required),
//                                        field<&Point::note>("note", Presence::optional)};
//       static constexpr RecordTable TABLE{"Point", FIELDS, UnknownKeys::refuse};
//       return TABLE;
//   }
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::dispatcher {

// What a missing key (object form) or a missing trailing element (array form)
// means for a field.
enum class Presence {
    required,   // refused in both forms
    defaulted,  // the member keeps its default in both forms
    optional,   // object form: the member keeps its default (none);
                // array form: refused, since the array names every value
    omitted_when_absent,  // read as `optional`; the writers leave the key
                          // out while the value is absent (an empty optional
                          // or an empty list) instead of writing null
};

enum class UnknownKeys {
    skip,    // stored and exchanged records: newer writers may add keys
    refuse,  // request records: a misspelt key must not pass unnoticed
};

// Where a read failure happened, as the text locator needs it to compute the
// line and column.
enum class Anchor {
    value_end,      // the last byte of the value at the path
    key_end,        // the closing quote of the member name at the path
    element_start,  // the first byte of the array element at the path
};

struct PathStep {
    std::string key;  // a member name, or empty for an element
    std::size_t index = 0;
    bool is_key = false;
};

// How type and range failures are worded. `standard` is the house wording
// ("an integer", "a 64-bit signed integer"). `wire` is the wording the phone
// link's peers use for their records: kinds as "integer `5`", "floating point
// `1.0`", "sequence", "map"; signed integers expected as "i64", one above the
// signed range as "invalid value: integer `N`, expected i64"; and an object
// read from a parsed value visits its members in the value's (name) order.
enum class Wording {
    standard,
    wire,
};

// The state of one read: where the value came from, and the failure.
class ReadState {
public:
    explicit ReadState(bool from_text, Wording wording = Wording::standard)
        : m_from_text(from_text), m_wording(wording) {}

    [[nodiscard]] bool from_text() const { return m_from_text; }
    [[nodiscard]] Wording wording() const { return m_wording; }
    // Records the failure and returns false, for `return state.fail(...)`.
    bool fail(std::string message, Anchor anchor = Anchor::value_end);
    // Called by containers while a failure unwinds: innermost first.
    void enter_key(std::string_view key);
    void enter_index(std::size_t index);

    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] Anchor anchor() const { return m_anchor; }
    // Outermost step first.
    [[nodiscard]] std::vector<PathStep> path() const;

private:
    bool m_from_text;
    Wording m_wording;
    std::string m_message;
    Anchor m_anchor = Anchor::value_end;
    std::vector<PathStep> m_reversed_path;
};

// ------------------------------------------------------------ messages

// A refused text as errors may show it: at most 24 bytes (cut at a character
// boundary, "…" marking the cut), control characters as "?".
std::string refused_text_prefix(std::string_view text);
// "invalid type: <kind of value>, expected <expectation>"
std::string invalid_type(const json::Value& value, std::string_view expectation);
// The same in the given wording.
std::string invalid_type(const json::Value& value, std::string_view expectation, Wording wording);
// The kind of a value in the wire wording: "null", "boolean `true`", "integer
// `5`", "floating point `1.5`", "string", "sequence", "map". A string's text
// is never shown (records carry secrets).
std::string wire_description(const json::Value& value);

// ------------------------------------------------------------ enumerations

// An enumeration of unit values with one text each; the C++ enumerators are
// 0..N-1 in declared order.
struct EnumTable {
    std::string_view name;  // for messages: "MemoryKind"
    std::span<const std::string_view> texts;
};

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires(const E* tag) {
    { enum_table(tag) } -> std::same_as<const EnumTable&>;
};

template <DeclaredEnum E>
std::string_view enum_text(E value) {
    return enum_table(static_cast<const E*>(nullptr)).texts[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text`; none otherwise.
template <DeclaredEnum E>
std::optional<E> enum_from_text(std::string_view text) {
    const auto& texts = enum_table(static_cast<const E*>(nullptr)).texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Reads a string, or a map whose single member names a value and holds null.
// Returns the position or false with the failure in `state`.
bool read_enum_index(const json::Value& value, const EnumTable& table, std::size_t& index, ReadState& state);

// ------------------------------------------------------------ records

// The one-pass reader of JSON text (dispatcher/record_stream.h): records read
// straight from text without building a value first.
class TextReader;

struct FieldRow {
    std::string_view key;
    Presence presence;
    bool (*read)(const json::Value& value, void* record, ReadState& state);
    bool (*read_stream)(TextReader& reader, void* record, ReadState& state);
    bool (*write)(std::string& out, const void* record);
    json::Ordered (*ordered)(const void* record);
    json::Value (*plain)(const void* record);
    bool (*absent)(const void* record);  // whether an `omitted_when_absent` key is left out
    // The member is a list of bytes (is_byte_list below), which a command's
    // arguments carry as a byte array when it arrives as one.
    bool bytes = false;
};

struct RecordTable {
    std::string_view name;  // "MemoryRecord"
    std::span<const FieldRow> fields;
    UnknownKeys unknown_keys;
};

template <class R>
concept DeclaredRecord = std::is_class_v<R> && std::is_default_constructible_v<R> && requires(const R* tag) {
    { record_table(tag) } -> std::same_as<const RecordTable&>;
};

template <class R>
const RecordTable& table_of() {
    return record_table(static_cast<const R*>(nullptr));
}

// Reads `value` into the default-constructed record at `record`.
bool read_record(const json::Value& value, void* record, const RecordTable& table, ReadState& state);
// The same from the reader's position in a text (record_stream.cpp).
bool read_record_stream(TextReader& reader, void* record, const RecordTable& table, ReadState& state);
// Appends the compact text; false when a text is not valid UTF-8.
bool write_record(std::string& out, const void* record, const RecordTable& table);
json::Ordered record_ordered(const void* record, const RecordTable& table);
json::Value record_plain(const void* record, const RecordTable& table);

// ------------------------------------------------------------ value codecs

// Codec<T>: read (null refused unless T is optional or a JSON value), write
// as compact text, and build the Ordered and Value trees.
template <class T>
struct Codec;

// Types that hold bytes carried as a JSON array of integers 0 to 255 (audio,
// file contents, chunks). Their readers also take a byte array value
// (json::byte_array), as a command's arguments hold one, and their trees are
// byte arrays, which the writers write as that array in one pass.
template <class T>
inline constexpr bool is_byte_list = false;
template <>
inline constexpr bool is_byte_list<std::vector<std::uint8_t>> = true;

namespace codec_detail {
bool read_text(const json::Value& value, std::string& out, ReadState& state);
bool read_bool(const json::Value& value, bool& out, ReadState& state);
bool read_i64(const json::Value& value, std::int64_t& out, ReadState& state);
bool read_u64(const json::Value& value, std::uint64_t& out, ReadState& state);
bool read_f64(const json::Value& value, double& out, ReadState& state);
bool write_f64(std::string& out, double value);
bool write_value(std::string& out, const json::Value& value);
// "invalid value: integer out of range, expected <expectation>"
std::string integer_out_of_range(std::string_view expectation);
}  // namespace codec_detail

// The one-pass readers of the scalar kinds and of sequences
// (record_stream.cpp); each skips the white space before its value.
namespace stream_detail {
bool read_text(TextReader& reader, std::string& out, ReadState& state);
bool read_bool(TextReader& reader, bool& out, ReadState& state);
bool read_i64(TextReader& reader, std::int64_t& out, ReadState& state);
bool read_u64(TextReader& reader, std::uint64_t& out, ReadState& state);
bool read_f64(TextReader& reader, double& out, ReadState& state);
// A free JSON value, held as a tree; a repeated name inside keeps the last value.
bool read_value(TextReader& reader, json::Value& out, ReadState& state);
// Consumes a `null` literal; false (nothing consumed, no failure) otherwise.
bool take_null(TextReader& reader);
// Opens an array, or fails with an invalid type naming `expectation`.
bool begin_sequence(TextReader& reader, std::string_view expectation, ReadState& state);
// Before each element: true with `more` set when an element follows, true
// with `more` false after consuming the closing bracket.
bool next_element(TextReader& reader, std::size_t index, bool& more, ReadState& state);
}  // namespace stream_detail

template <>
struct Codec<std::string> {
    static bool read(const json::Value& v, std::string& out, ReadState& s) { return codec_detail::read_text(v, out, s); }
    static bool read_stream(TextReader& r, std::string& out, ReadState& s) { return stream_detail::read_text(r, out, s); }
    static bool write(std::string& out, const std::string& value) { return json::append_string_literal(out, value); }
    template <class J>
    static J tree(const std::string& value) {
        return J(value);
    }
};

template <>
struct Codec<bool> {
    static bool read(const json::Value& v, bool& out, ReadState& s) { return codec_detail::read_bool(v, out, s); }
    static bool read_stream(TextReader& r, bool& out, ReadState& s) { return stream_detail::read_bool(r, out, s); }
    static bool write(std::string& out, bool value) {
        out.append(value ? "true" : "false");
        return true;
    }
    template <class J>
    static J tree(bool value) {
        return J(value);
    }
};

template <>
struct Codec<std::int64_t> {
    static bool read(const json::Value& v, std::int64_t& out, ReadState& s) { return codec_detail::read_i64(v, out, s); }
    static bool read_stream(TextReader& r, std::int64_t& out, ReadState& s) {
        return stream_detail::read_i64(r, out, s);
    }
    static bool write(std::string& out, std::int64_t value) {
        out.append(std::to_string(value));
        return true;
    }
    template <class J>
    static J tree(std::int64_t value) {
        return J(value);
    }
};

template <>
struct Codec<std::uint64_t> {
    static bool read(const json::Value& v, std::uint64_t& out, ReadState& s) {
        return codec_detail::read_u64(v, out, s);
    }
    static bool read_stream(TextReader& r, std::uint64_t& out, ReadState& s) {
        return stream_detail::read_u64(r, out, s);
    }
    static bool write(std::string& out, std::uint64_t value) {
        out.append(std::to_string(value));
        return true;
    }
    template <class J>
    static J tree(std::uint64_t value) {
        return J(value);
    }
};

// 32-bit integers, read through the 64-bit readers and refused outside
// their own range.
template <class T>
    requires(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>)
struct Codec<T> {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    static bool read(const json::Value& v, T& out, ReadState& s) {
        Wide wide{};
        if (!Codec<Wide>::read(v, wide, s)) return false;
        if (!std::in_range<T>(wide)) {
            return s.fail(codec_detail::integer_out_of_range(std::is_signed_v<T> ? "a 32-bit signed integer"
                                                                   : "a non-negative 32-bit integer"));
        }
        out = static_cast<T>(wide);
        return true;
    }
    static bool write(std::string& out, T value) {
        out.append(std::to_string(value));
        return true;
    }
    template <class J>
    static J tree(T value) {
        return J(static_cast<Wide>(value));
    }
};

template <>
struct Codec<double> {
    static bool read(const json::Value& v, double& out, ReadState& s) { return codec_detail::read_f64(v, out, s); }
    static bool read_stream(TextReader& r, double& out, ReadState& s) { return stream_detail::read_f64(r, out, s); }
    static bool write(std::string& out, double value) { return codec_detail::write_f64(out, value); }
    template <class J>
    static J tree(double value) {
        // Hashes and canonical forms see null, as the text writer writes it.
        return std::isfinite(value) ? J(value) : J(nullptr);
    }
};

// A free JSON value: anything, null included, kept as it is.
template <>
struct Codec<json::Value> {
    static bool read(const json::Value& v, json::Value& out, ReadState&) {
        out = v;
        return true;
    }
    static bool read_stream(TextReader& r, json::Value& out, ReadState& s) { return stream_detail::read_value(r, out, s); }
    static bool write(std::string& out, const json::Value& value) { return codec_detail::write_value(out, value); }
    template <class J>
    static J tree(const json::Value& value) {
        return J(value);
    }
};

// Reads a T at the reader's position: in one pass where its codec can, else
// through a parsed value (codecs written before the one-pass reader).
template <class T>
bool read_stream_of(TextReader& reader, T& out, ReadState& state) {
    if constexpr (requires { Codec<T>::read_stream(reader, out, state); }) {
        return Codec<T>::read_stream(reader, out, state);
    } else {
        json::Value value;
        return stream_detail::read_value(reader, value, state) && Codec<T>::read(value, out, state);
    }
}

template <class T>
struct Codec<std::optional<T>> {
    static bool read(const json::Value& v, std::optional<T>& out, ReadState& s) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T inner{};
        if (!Codec<T>::read(v, inner, s)) return false;
        out = std::move(inner);
        return true;
    }
    static bool read_stream(TextReader& r, std::optional<T>& out, ReadState& s) {
        if (stream_detail::take_null(r)) {
            out.reset();
            return true;
        }
        T inner{};
        if (!read_stream_of<T>(r, inner, s)) return false;
        out = std::move(inner);
        return true;
    }
    static bool write(std::string& out, const std::optional<T>& value) {
        if (!value) {
            out.append("null");
            return true;
        }
        return Codec<T>::write(out, *value);
    }
    template <class J>
    static J tree(const std::optional<T>& value) {
        return value ? Codec<T>::template tree<J>(*value) : J(nullptr);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(const json::Value& v, std::vector<T>& out, ReadState& s) {
        if (!v.is_array()) return s.fail(invalid_type(v, "a sequence", s.wording()));
        out.clear();
        out.reserve(v.size());
        std::size_t index = 0;
        for (const auto& element : v) {
            T item{};
            if (!Codec<T>::read(element, item, s)) {
                s.enter_index(index);
                return false;
            }
            out.push_back(std::move(item));
            ++index;
        }
        return true;
    }
    static bool read_stream(TextReader& r, std::vector<T>& out, ReadState& s) {
        if (!stream_detail::begin_sequence(r, "a sequence", s)) return false;
        out.clear();
        for (std::size_t index = 0;; ++index) {
            bool more = false;
            if (!stream_detail::next_element(r, index, more, s)) return false;
            if (!more) return true;
            T item{};
            if (!read_stream_of<T>(r, item, s)) {
                s.enter_index(index);
                return false;
            }
            out.push_back(std::move(item));
        }
    }
    static bool write(std::string& out, const std::vector<T>& values) {
        out.push_back('[');
        bool first = true;
        for (const auto& value : values) {
            if (!first) out.push_back(',');
            first = false;
            if (!Codec<T>::write(out, value)) return false;
        }
        out.push_back(']');
        return true;
    }
    template <class J>
    static J tree(const std::vector<T>& values) {
        J out = J::array();
        for (const auto& value : values) out.push_back(Codec<T>::template tree<J>(value));
        return out;
    }
};

// A JSON object of values of one kind, held and written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
    using Map = std::map<std::string, T>;
    static bool read(const json::Value& v, Map& out, ReadState& s) {
        if (!v.is_object()) return s.fail(invalid_type(v, "a map"));
        out.clear();
        for (const auto& [key, element] : v.items()) {
            T item{};
            if (!Codec<T>::read(element, item, s)) {
                s.enter_key(key);
                return false;
            }
            out.emplace(key, std::move(item));
        }
        return true;
    }
    static bool read_stream(TextReader& r, Map& out, ReadState& s) {
        json::Value v;
        return stream_detail::read_value(r, v, s) && read(v, out, s);
    }
    static bool write(std::string& out, const Map& values) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : values) {
            if (!first) out.push_back(',');
            first = false;
            if (!json::append_string_literal(out, key)) return false;
            out.push_back(':');
            if (!Codec<T>::write(out, value)) return false;
        }
        out.push_back('}');
        return true;
    }
    template <class J>
    static J tree(const Map& values) {
        J out = J::object();
        for (const auto& [key, value] : values) out[key] = Codec<T>::template tree<J>(value);
        return out;
    }
};

template <DeclaredEnum E>
struct Codec<E> {
    static bool read(const json::Value& v, E& out, ReadState& s) {
        std::size_t index = 0;
        if (!read_enum_index(v, enum_table(static_cast<const E*>(nullptr)), index, s)) return false;
        out = static_cast<E>(index);
        return true;
    }
    static bool read_stream(TextReader& r, E& out, ReadState& s) {
        json::Value v;
        return stream_detail::read_value(r, v, s) && read(v, out, s);
    }
    static bool write(std::string& out, E value) { return json::append_string_literal(out, enum_text(value)); }
    template <class J>
    static J tree(E value) {
        return J(std::string(enum_text(value)));
    }
};

template <DeclaredRecord R>
struct Codec<R> {
    static bool read(const json::Value& v, R& out, ReadState& s) { return read_record(v, &out, table_of<R>(), s); }
    static bool read_stream(TextReader& r, R& out, ReadState& s) { return read_record_stream(r, &out, table_of<R>(), s); }
    static bool write(std::string& out, const R& value) { return write_record(out, &value, table_of<R>()); }
    template <class J>
    static J tree(const R& value) {
        if constexpr (std::is_same_v<J, json::Ordered>) {
            return record_ordered(&value, table_of<R>());
        } else {
            return record_plain(&value, table_of<R>());
        }
    }
};

// ------------------------------------------------------------ field tables

namespace codec_detail {
template <class T>
bool is_absent(const T&) {
    return false;
}
template <class T>
bool is_absent(const std::optional<T>& value) {
    return !value.has_value();
}
template <class T>
bool is_absent(const std::vector<T>& value) {
    return value.empty();
}

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
    using Record = R;
    using Value = T;
};
}  // namespace codec_detail

// One row of a record's table: the key, the member it fills and its presence.
template <auto Member>
constexpr FieldRow field(std::string_view key, Presence presence) {
    using R = typename codec_detail::MemberPointer<decltype(Member)>::Record;
    using T = typename codec_detail::MemberPointer<decltype(Member)>::Value;
    return FieldRow{
        key,
        presence,
        [](const json::Value& value, void* record, ReadState& state) {
            return Codec<T>::read(value, static_cast<R*>(record)->*Member, state);
        },
        [](TextReader& reader, void* record, ReadState& state) {
            return read_stream_of<T>(reader, static_cast<R*>(record)->*Member, state);
        },
        [](std::string& out, const void* record) {
            return Codec<T>::write(out, static_cast<const R*>(record)->*Member);
        },
        [](const void* record) { return Codec<T>::template tree<json::Ordered>(static_cast<const R*>(record)->*Member); },
        [](const void* record) { return Codec<T>::template tree<json::Value>(static_cast<const R*>(record)->*Member); },
        [](const void* record) { return codec_detail::is_absent(static_cast<const R*>(record)->*Member); },
        is_byte_list<T>,
    };
}

// ------------------------------------------------------------ entry points

// Adds " at line <l> column <c>" of the failure to a failed text read. The
// text must be the one that parsed.
std::string locate_failure(std::string_view text, const ReadState& state);
// The failure of the strict reader as the codec words it.
std::string describe_parse_failure(std::string_view text, const json::ParseError& error);

// A failed value read names the path of the failure, which a parsed value
// has in place of a line and column: "field `provenance.evidenceRefs[1]`:
// invalid type: ...".
std::string name_failure_path(const ReadState& state);

// Reads an already parsed value (stored columns, command arguments, payloads).
template <class T>
Result<T> read_value(const json::Value& value) {
    ReadState state(false);
    T out{};
    if (!Codec<T>::read(value, out, state)) return fail(name_failure_path(state));
    return out;
}

// Reads one JSON text: only white space may surround the value.
template <class T>
Result<T> read_text(std::string_view text) {
    auto parsed = json::parse_strict_detailed(text);
    if (!parsed) return fail(describe_parse_failure(text, parsed.error()));
    ReadState state(true);
    T out{};
    if (!Codec<T>::read(*parsed, out, state)) return fail(locate_failure(text, state));
    return out;
}

// The compact text; fails only for a text that is not valid UTF-8.
template <class T>
Result<std::string> write_text(const T& value) {
    std::string out;
    if (!Codec<T>::write(out, value)) return fail("Unable to write JSON string: invalid UTF-8");
    return out;
}

template <class T>
json::Ordered to_ordered(const T& value) {
    return Codec<T>::template tree<json::Ordered>(value);
}

// The Value tree (members in byte order), as canonical forms and hashes use it.
template <class T>
json::Value to_plain(const T& value) {
    return Codec<T>::template tree<json::Value>(value);
}

// Thrown by read_or_throw for the readers of command arguments, which report
// a from_json failure by its message.
class RecordMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

template <class T>
T read_or_throw(const json::Value& value) {
    auto read = read_value<T>(value);
    if (!read) throw RecordMismatch(read.error());
    return std::move(*read);
}

}  // namespace talix::dispatcher
