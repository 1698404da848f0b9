// Strict reader (over nlohmann's SAX parser) and the one JSON text writer that
// the compact, pretty and canonical forms share.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace talix::json {

namespace {

// ------------------------------------------------------------ UTF-8 and strings

// Length of the well-formed UTF-8 sequence starting at s[i] (s[i] >= 0x80),
// or 0 when it is ill-formed: overlong forms, surrogates (U+D800..U+DFFF) and
// values above U+10FFFF are refused, as Unicode's table of well-formed byte
// sequences says.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U;
    };
    const auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned b0 = byte(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return tail(byte(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(1);
        const bool first_ok = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                              : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                           : tail(b1);
        return first_ok && tail(byte(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(1);
        const bool first_ok = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                              : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                           : tail(b1);
        return first_ok && tail(byte(2)) && tail(byte(3)) ? 4 : 0;
    }
    return 0;
}

// True when none of the eight bytes of `w` needs a look: each is ASCII, not
// a control character, not '"' and not '\\' (the classic tests for a zero
// byte and for a byte below n, exact as to whether any byte matches).
bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    const std::uint64_t quote = w ^ (ONES * '"');
    const std::uint64_t backslash = w ^ (ONES * '\\');
    return ((w & HIGH) | ((w - ONES * 0x20) & ~w & HIGH) | has_zero(quote) | has_zero(backslash)) == 0;
}

// Appends `s` as a JSON string. Copies unescaped runs in one append each, so
// plain text costs one scan. Returns false (with partial output) on
// ill-formed UTF-8.
bool append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain text (base64 chunks, hashes, most names) eight bytes a step.
        if (i + 8 <= s.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (plain_word(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len == 0) return false;
            i += len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
    return true;
}

// ------------------------------------------------------------ numbers

// A number text from a literal already known to be a JSON number.
Value make_number_text(std::string_view literal) {
    return Value::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), NUMBER_TEXT_SUBTYPE);
}

// RFC 8259: [ "-" ] ( "0" / digit1-9 *digit ) [ "." 1*digit ] [ ( "e" / "E" ) [ "-" / "+" ] 1*digit ]
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value, ExponentSign sign) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: [-]D[.DDD]e(+|-)XX.
    char sci[40];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    std::size_t n = 0;
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;  // 'e'
    if (*p == '+') ++p;
    int d = 0;
    std::from_chars(p, result.ptr, d);

    if (d >= -5 && d <= 15) {
        if (d < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-d - 1), '0');
            out.append(digits, n);
        } else if (n <= static_cast<std::size_t>(d) + 1) {
            out.append(digits, n);
            out.append(static_cast<std::size_t>(d) + 1 - n, '0');
            out.append(".0");
        } else {
            const auto integer_digits = static_cast<std::size_t>(d) + 1;
            out.append(digits, integer_digits);
            out.push_back('.');
            out.append(digits + integer_digits, n - integer_digits);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    if (d < 0) {
        out.push_back('-');
    } else if (sign == ExponentSign::always) {
        out.push_back('+');
    }
    append_integer(out, d < 0 ? -d : d);
}

// ------------------------------------------------------------ writer

// Writes one value with an explicit stack instead of recursion: values built
// in memory may nest arbitrarily deep, and a stack overflow would end the
// process.
template <class J>
class Writer {
public:
    Writer(std::string& out, const WriteOptions& options) : m_out(out), m_options(options) {}

    std::expected<void, WriteError> run(const J& root) {
        const bool pretty = m_options.layout == Layout::pretty;
        if (auto opened = open(root); !opened) return opened;
        while (!m_stack.empty()) {
            Frame& frame = m_stack.back();
            if (frame.next == frame.count) {
                const bool object = frame.object;
                if (object) m_members.resize(frame.members);  // drop this object's entries
                m_stack.pop_back();
                if (pretty) new_line();
                m_out.push_back(object ? '}' : ']');
                continue;
            }
            if (frame.next != 0) m_out.push_back(',');
            if (pretty) new_line();
            const J* child = nullptr;
            if (frame.object) {
                const Member* member = m_members[frame.members + frame.next];
                if (!append_string(m_out, member->first)) return std::unexpected(WriteError::key_not_utf8);
                m_out.append(pretty ? ": " : ":");
                child = &member->second;
            } else {
                child = frame.elements + frame.next;
            }
            ++frame.next;
            // May push a frame; `frame` is not used past this point.
            if (auto opened = open(*child); !opened) return opened;
        }
        return {};
    }

private:
    using Member = typename J::object_t::value_type;

    struct Frame {
        bool object;
        std::size_t next;
        std::size_t count;
        const J* elements;    // arrays
        std::size_t members;  // objects: first index in m_members
    };

    void new_line() {
        m_out.push_back('\n');
        m_out.append(2 * m_stack.size(), ' ');
    }

    // A byte array as the array of its values, each on its own line when
    // pretty, as an array of numbers would be.
    void append_bytes(std::span<const std::uint8_t> bytes) {
        if (m_options.layout != Layout::pretty || bytes.empty()) {
            append_byte_array(m_out, bytes);
            return;
        }
        m_out.push_back('[');
        const std::size_t indent = 2 * (m_stack.size() + 1);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0) m_out.push_back(',');
            m_out.push_back('\n');
            m_out.append(indent, ' ');
            append_integer(m_out, static_cast<unsigned>(bytes[i]));
        }
        new_line();
        m_out.push_back(']');
    }

    // Writes a scalar whole, or the opening bracket of a container and pushes
    // its frame ("[]" and "{}" whole).
    std::expected<void, WriteError> open(const J& value) {
        switch (value.type()) {
            case nlohmann::detail::value_t::null: m_out.append("null"); break;
            case nlohmann::detail::value_t::boolean:
                m_out.append(value.template get<bool>() ? "true" : "false");
                break;
            case nlohmann::detail::value_t::number_integer:
                append_integer(m_out, value.template get<typename J::number_integer_t>());
                break;
            case nlohmann::detail::value_t::number_unsigned:
                append_integer(m_out, value.template get<typename J::number_unsigned_t>());
                break;
            case nlohmann::detail::value_t::number_float:
                append_double(m_out, value.template get<double>(), m_options.exponent_sign);
                break;
            case nlohmann::detail::value_t::string:
                if (!append_string(m_out, value.template get_ref<const typename J::string_t&>())) {
                    return std::unexpected(WriteError::string_not_utf8);
                }
                break;
            case nlohmann::detail::value_t::array: {
                const auto& elements = value.template get_ref<const typename J::array_t&>();
                if (elements.empty()) {
                    m_out.append("[]");
                    break;
                }
                m_out.push_back('[');
                m_stack.push_back(Frame{false, 0, elements.size(), elements.data(), 0});
                break;
            }
            case nlohmann::detail::value_t::object: {
                const auto& members = value.template get_ref<const typename J::object_t&>();
                if (members.empty()) {
                    m_out.append("{}");
                    break;
                }
                m_out.push_back('{');
                const std::size_t first = m_members.size();
                for (const Member& member : members) m_members.push_back(&member);
                // A Value's map already iterates in byte order (std::string
                // compares as unsigned char); only other object types sort.
                if (m_options.member_order == MemberOrder::byte_order &&
                    !std::is_same_v<J, Value>) {
                    std::sort(m_members.begin() + static_cast<std::ptrdiff_t>(first), m_members.end(),
                              [](const Member* a, const Member* b) { return a->first < b->first; });
                }
                m_stack.push_back(Frame{true, 0, members.size(), nullptr, first});
                break;
            }
            case nlohmann::detail::value_t::binary:
                if (const auto text = number_text_of(value)) {
                    m_out.append(*text);
                    break;
                }
                if (const auto* bytes = byte_array_of(value)) {
                    append_bytes(*bytes);
                    break;
                }
                if (const auto text = written_text_of(value)) {
                    m_out.append(*text);
                    break;
                }
                return std::unexpected(WriteError::binary_value);
            case nlohmann::detail::value_t::discarded: return std::unexpected(WriteError::discarded_value);
        }
        return {};
    }

    std::string& m_out;
    const WriteOptions& m_options;
    std::vector<Frame> m_stack;
    std::vector<const Member*> m_members;
};

}  // namespace

std::string describe(WriteError error) {
    switch (error) {
        case WriteError::string_not_utf8: return "Unable to write JSON string: invalid UTF-8";
        case WriteError::key_not_utf8: return "Unable to write JSON object key: invalid UTF-8";
        case WriteError::binary_value: return "Unable to write JSON value: binary data has no JSON form";
        case WriteError::discarded_value: return "Unable to write JSON value: discarded value";
    }
    return "Unable to write JSON value";
}

bool append_string_literal(std::string& out, std::string_view text) { return append_string(out, text); }

namespace {

// The compact and pretty texts (command answers, stored texts, files) spell
// a positive exponent without "+" ("1e16"), as the record codec and the
// memory ledger's texts do, so one value has one text whichever of them
// wrote it; only the canonical signing form keeps "1e+16".
template <class J>
Result<std::string> write_text(const J& value, Layout layout) {
    std::string out;
    if (auto written =
            append_json(out, value, WriteOptions{.layout = layout, .exponent_sign = ExponentSign::negative_only});
        !written) {
        return fail(describe(written.error()));
    }
    return out;
}

// ------------------------------------------------------------ reader

// Iterator over the input that publishes how far the parser has read, so
// refusals raised from SAX callbacks (duplicate key, depth) can report a byte
// offset; nlohmann passes a position only to parse_error.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, const char** cursor) : m_at(at), m_cursor(cursor) {}

    reference operator*() const { return *m_at; }
    TrackingIterator& operator++() {
        ++m_at;
        *m_cursor = m_at;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.m_at == b.m_at; }

private:
    const char* m_at = nullptr;
    const char** m_cursor = nullptr;
};

// Builds the Value directly while enforcing the strict rules. Callback
// signatures are the ones nlohmann's SAX parser requires.
class StrictHandler {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    StrictHandler(const StrictOptions& options, const char* begin, const char* const* cursor)
        : m_options(options), m_begin(begin), m_cursor(cursor) {}

    bool null() { return add(Value(nullptr)) != nullptr; }
    bool boolean(bool value) { return add(Value(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return add(Value(value)) != nullptr; }
    bool number_integer(number_integer_t value) {
        // The lexer reports non-negative literals as unsigned, so a signed
        // zero can only come from "-0": keep its sign as the double -0.0.
        if (value == 0) return add(Value(-0.0)) != nullptr;
        return add(Value(value)) != nullptr;
    }
    bool number_float(number_float_t value, const string_t& literal) {
        // The lexer reads an integer beyond 64 bits as a double: keep its
        // digits instead. A decimal keeps its text only when asked and when
        // the double would not write it back the same.
        const bool keep = (m_options.big_integers == BigIntegers::keep_digits && is_integer_text(literal)) ||
                          (m_options.keep_decimal_text &&
                           format_double(value, ExponentSign::negative_only) != literal);
        if (keep) return add(make_number_text(literal)) != nullptr;
        return add(Value(value)) != nullptr;
    }
    bool string(string_t& value) { return add(Value(std::move(value))) != nullptr; }
    bool binary(binary_t& /*value*/) { return refuse(ParseErrorKind::syntax_error); }  // not produced by JSON text

    bool start_object(std::size_t /*size*/) { return open(Value::object()); }
    bool start_array(std::size_t /*size*/) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        auto& members = m_stack.back()->get_ref<Value::object_t&>();
        auto [it, inserted] = members.try_emplace(std::move(name));
        if (!inserted) {
            if (m_options.duplicate_keys == DuplicateKeys::reject) return refuse(ParseErrorKind::duplicate_key);
            it->second = nullptr;  // last wins: the earlier value is dropped
        }
        m_member = &it->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token: input bytes*/,
                     const nlohmann::detail::exception& error) {
        // `position` counts the bytes read, the failing one included.
        const std::size_t offset = position > 0 ? position - 1 : 0;
        m_error = ParseError{m_done ? ParseErrorKind::trailing_characters : classify(error), offset};
        return false;
    }

    std::optional<ParseError> error() const { return m_error; }
    Value take() { return std::move(m_root); }

private:
    // Maps nlohmann's fixed diagnostic wording to a kind. Only the text before
    // "; last read:" is looked at: what follows quotes the input.
    static ParseErrorKind classify(const nlohmann::detail::exception& error) {
        if (error.id == 406) return ParseErrorKind::number_out_of_range;
        std::string_view text = error.what();
        if (const auto quote = text.find("; last read: '"); quote != std::string_view::npos) {
            text = text.substr(0, quote);
        }
        const auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; };
        if (has("ill-formed UTF-8")) return ParseErrorKind::invalid_utf8;
        if (has("control character")) return ParseErrorKind::control_character;
        if (has("surrogate")) return ParseErrorKind::invalid_surrogate;
        if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) {
            return ParseErrorKind::invalid_escape;
        }
        if (has("missing closing quote") || has("unexpected end of input")) return ParseErrorKind::unexpected_end;
        if (has("invalid number")) return ParseErrorKind::invalid_number;
        if (has("invalid literal")) return ParseErrorKind::invalid_literal;
        return ParseErrorKind::syntax_error;
    }

    std::size_t offset_now() const {
        const auto read = static_cast<std::size_t>(*m_cursor - m_begin);
        return read > 0 ? read - 1 : 0;
    }

    bool refuse(ParseErrorKind kind) {
        m_error = ParseError{kind, offset_now()};
        return false;
    }

    // Places a value as the root, the next array element or the pending
    // member's value. Pointers on m_stack stay valid: only the innermost open
    // container grows.
    Value* add(Value&& value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            m_done = !m_root.is_structured();
            return &m_root;
        }
        Value& container = *m_stack.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<Value::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool open(Value&& container) {
        if (m_stack.size() >= m_options.max_depth) return refuse(ParseErrorKind::depth_exceeded);
        m_stack.push_back(add(std::move(container)));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        m_done = m_stack.empty();
        return true;
    }

    const StrictOptions& m_options;
    const char* m_begin;
    const char* const* m_cursor;
    Value m_root;
    std::vector<Value*> m_stack;
    Value* m_member = nullptr;
    bool m_done = false;
    std::optional<ParseError> m_error;
};

}  // namespace

// ------------------------------------------------------------ public: reading

std::string_view describe(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::unexpected_end: return "unexpected end of input";
        case ParseErrorKind::trailing_characters: return "trailing characters after the value";
        case ParseErrorKind::syntax_error: return "syntax error";
        case ParseErrorKind::invalid_literal: return "invalid literal";
        case ParseErrorKind::invalid_number: return "invalid number";
        case ParseErrorKind::number_out_of_range: return "number out of range";
        case ParseErrorKind::invalid_utf8: return "invalid UTF-8 in string";
        case ParseErrorKind::control_character: return "unescaped control character in string";
        case ParseErrorKind::invalid_escape: return "invalid escape in string";
        case ParseErrorKind::invalid_surrogate: return "unpaired surrogate escape in string";
        case ParseErrorKind::duplicate_key: return "duplicate object key";
        case ParseErrorKind::depth_exceeded: return "recursion limit exceeded";
        case ParseErrorKind::byte_order_mark: return "byte order mark not allowed";
    }
    return "syntax error";
}

std::string error_sentence(const ParseError& error) {
    return fmt::format("invalid JSON: {} at byte {}", describe(error.kind), error.offset);
}

std::expected<Value, ParseError> parse_strict_detailed(std::string_view text, const StrictOptions& options) {
    // nlohmann skips a leading byte-order mark silently; JSON exchanged
    // between systems must not carry one (RFC 8259 section 8.1).
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(ParseError{ParseErrorKind::byte_order_mark, 0});
    }
    const char* cursor = text.data();
    StrictHandler handler(options, text.data(), &cursor);
    bool accepted = false;
    try {
        accepted = Value::sax_parse(TrackingIterator(text.data(), &cursor),
                                    TrackingIterator(text.data() + text.size(), &cursor), &handler,
                                    nlohmann::json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        // The SAX parser reports errors through the handler; nothing should
        // throw here, but a library exception must not cross this boundary.
        accepted = false;
    }
    // nlohmann's lexer takes a NUL byte outside a string for the end of the
    // input, which would let "[1]\0anything" through. No valid JSON text
    // holds a raw NUL, so one found there is refused where it stands.
    const std::size_t nul = text.find('\0');
    if (!accepted) {
        ParseError error = handler.error().value_or(ParseError{ParseErrorKind::syntax_error, 0});
        if (error.kind == ParseErrorKind::unexpected_end && error.offset == nul) {
            error.kind = ParseErrorKind::invalid_literal;
        }
        return std::unexpected(error);
    }
    if (nul != std::string_view::npos) {
        return std::unexpected(ParseError{ParseErrorKind::trailing_characters, nul});
    }
    return handler.take();
}

Result<Value> parse_strict(std::string_view text, const StrictOptions& options) {
    auto parsed = parse_strict_detailed(text, options);
    if (!parsed) return fail(error_sentence(parsed.error()));
    return std::move(*parsed);
}

// ------------------------------------------------------------ public: numbers kept as text

namespace {

// The power of ten of a number literal's first significant digit (0 for the
// digits 1-9 in the units place), for telling an overflowing literal from an
// underflowing one. Exponents are clamped far beyond any double's range.
long decimal_magnitude(std::string_view literal) {
    const std::size_t e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = literal.substr(e + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000L);
        if (negative) exponent = -exponent;
    }
    const std::size_t dot = mantissa.find('.');
    const std::size_t units = dot == std::string_view::npos ? mantissa.size() : dot;  // index after the units digit
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        const char c = mantissa[i];
        if (c < '1' || c > '9') continue;
        const long place = i < units ? static_cast<long>(units - i - 1) : -static_cast<long>(i - units);
        return place + exponent;
    }
    return -1'000'000;  // all zeros
}

}  // namespace

std::optional<Value> number_text(std::string_view literal) {
    if (!is_json_number(literal)) return std::nullopt;
    return make_number_text(literal);
}

bool is_integer_text(std::string_view literal) {
    return is_json_number(literal) && literal.find_first_of(".eE") == std::string_view::npos;
}

std::optional<double> number_as_double(const Value& value) {
    if (value.is_number()) return value.get<double>();
    const auto text = number_text_of(value);
    if (!text) return std::nullopt;
    // strtod needs a terminated string; from_chars reads the JSON grammar's
    // subset of its format and rounds to nearest, giving inf past the range.
    double out = 0;
    const auto result = std::from_chars(text->data(), text->data() + text->size(), out);
    if (result.ec == std::errc::result_out_of_range) {
        const double sign = text->starts_with('-') ? -1.0 : 1.0;
        return sign * (decimal_magnitude(*text) > 0 ? HUGE_VAL : 0.0);
    }
    return out;
}

// ------------------------------------------------------------ public: byte arrays

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        out.append("[]");
        return;
    }
    // Each value's digits and the comma after it, from one table; four
    // characters are copied a value and the position moves by its own
    // length, written into room made once. The last comma becomes the
    // closing bracket.
    struct Entry {
        char text[4];
        std::uint8_t length;
    };
    static constexpr auto ENTRIES = [] {
        std::array<Entry, 256> table{};
        for (unsigned v = 0; v < 256; ++v) {
            Entry& entry = table[v];
            std::size_t n = 0;
            if (v >= 100) entry.text[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) entry.text[n++] = static_cast<char>('0' + v / 10 % 10);
            entry.text[n++] = static_cast<char>('0' + v % 10);
            entry.text[n++] = ',';
            entry.length = static_cast<std::uint8_t>(n);
        }
        return table;
    }();
    const std::size_t start = out.size();
    out.resize(start + 1 + 4 * bytes.size());
    char* at = out.data() + start;
    *at++ = '[';
    for (const std::uint8_t byte : bytes) {
        const Entry& entry = ENTRIES[byte];
        std::memcpy(at, entry.text, 4);
        at += entry.length;
    }
    at[-1] = ']';
    out.resize(static_cast<std::size_t>(at - out.data()));
}

Result<Ordered> written_text(const Ordered& value) {
    std::string text = TRY(write_compact(value));
    return Ordered::binary(std::vector<std::uint8_t>(text.begin(), text.end()), WRITTEN_TEXT_SUBTYPE);
}

bool holds_byte_array(const Ordered& value) {
    std::vector<const Ordered*> pending{&value};
    while (!pending.empty()) {
        const Ordered* next = pending.back();
        pending.pop_back();
        if (byte_array_of(*next) != nullptr) return true;
        if (next->is_array() || next->is_object())
            for (const auto& child : *next) pending.push_back(&child);
    }
    return false;
}

// ------------------------------------------------------------ public: writing

std::string format_double(double value, ExponentSign sign) {
    std::string out;
    append_double(out, value, sign);
    return out;
}

std::expected<void, WriteError> append_json(std::string& out, const Value& value, const WriteOptions& options) {
    return Writer<Value>(out, options).run(value);
}

std::expected<void, WriteError> append_json(std::string& out, const Ordered& value, const WriteOptions& options) {
    return Writer<Ordered>(out, options).run(value);
}

Result<std::string> write_compact(const Value& value) { return write_text(value, Layout::compact); }
Result<std::string> write_compact(const Ordered& value) { return write_text(value, Layout::compact); }
Result<std::string> write_pretty(const Value& value) { return write_text(value, Layout::pretty); }
Result<std::string> write_pretty(const Ordered& value) { return write_text(value, Layout::pretty); }

}  // namespace talix::json
