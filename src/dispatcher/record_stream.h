// The one-pass reader of records from JSON text and request bytes: the
// record codec's tables read straight from the text, without building a value
// tree first; only free JSON values (a record's `json::Value` members) are
// held as trees. It differs from reading a parsed value where a parsed value
// cannot tell: a known member named twice fails "duplicate field `<key>`"
// before its value is read (an unknown member may repeat, and a name repeated
// inside a free value keeps the last value); an over-long array form fails
// "trailing characters" ("trailing comma" for a comma before the bracket);
// strings must be valid UTF-8 ("invalid unicode code point"); and nesting has
// a budget whose exhaustion fails "recursion limit exceeded". Every failure
// ends with " at line <l> column <c>" of the byte where reading stopped
// (columns count bytes). Numbers follow the peers' rule: an integer beyond
// both 64-bit ranges is a double, also inside free values. Pure; any thread;
// a reader belongs to one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatcher/record_codec.h"

namespace talix::dispatcher {

struct StreamOptions {
    Wording wording = Wording::wire;
    // Most arrays and objects open at once, the outermost value included; the
    // next one fails "recursion limit exceeded".
    std::size_t max_depth = 127;
    // Whether the containers inside a skipped unknown member spend the budget
    // too. When not, a skipped value may nest without limit.
    bool count_skipped_depth = false;
};

// A number token as the text spells it.
struct NumberToken {
    enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::floating;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0.0;
};

class TextReader {
public:
    explicit TextReader(std::string_view text, const StreamOptions& options = {});

    [[nodiscard]] const StreamOptions& options() const { return m_options; }
    [[nodiscard]] std::string_view text() const { return m_text; }
    [[nodiscard]] std::size_t offset() const { return m_at; }
    [[nodiscard]] std::size_t depth() const { return m_depth; }

    // Skips space, tab, line feed and carriage return.
    void skip_space();
    // The byte at the position after white space, or '\0' at the end.
    [[nodiscard]] char peek();
    [[nodiscard]] bool at_end();
    void advance(std::size_t count = 1) { m_at += count; }

    // Records a failure at `at` (the position when omitted); returns false.
    bool fail(ReadState& state, std::string message);
    bool fail_at(ReadState& state, std::size_t at, std::string message);
    // An invalid-type failure describing the value at the position, or the
    // reader's syntax failure when no value starts there.
    bool type_error(ReadState& state, std::string_view expectation);

    // Opens one container of the nesting budget.
    bool enter(ReadState& state);
    void leave() { --m_depth; }

    // A string literal at the position (which must be '"'), escapes resolved.
    bool read_string(std::string& out, ReadState& state);
    bool read_number(NumberToken& out, ReadState& state);
    // Passes over one well-formed value without keeping it.
    bool skip_value(ReadState& state, bool counted);

    // After the top-level value: only white space may follow.
    bool finish(ReadState& state);
    // The failure's message with " at line <l> column <c>".
    [[nodiscard]] std::string located(const ReadState& state) const;

private:
    bool skip_string(ReadState& state);
    bool scan_string(std::string* out, ReadState& state);

    std::string_view m_text;
    StreamOptions m_options;
    std::size_t m_at = 0;
    std::size_t m_depth = 0;
    std::size_t m_failure_at = 0;
};

// Reads one whole text (white space may surround the value).
template <class T>
Result<T> read_stream_text(std::string_view text, const StreamOptions& options = {}) {
    TextReader reader(text, options);
    ReadState state(true, options.wording);
    T out{};
    if (!read_stream_of<T>(reader, out, state) || !reader.finish(state)) return fail(reader.located(state));
    return out;
}

// Reads a parsed value in the given wording; the failure is the bare message,
// without the path (a parsed value has no line and column).
template <class T>
Result<T> read_tree(const json::Value& value, Wording wording = Wording::wire) {
    ReadState state(false, wording);
    T out{};
    if (!Codec<T>::read(value, out, state)) return fail(state.message());
    return out;
}

}  // namespace talix::dispatcher
