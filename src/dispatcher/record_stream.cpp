#include "dispatcher/record_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace talix::dispatcher {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at `p` (a byte >= 0x80),
// or 0 when it is ill-formed (overlong, surrogate, above U+10FFFF, cut).
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char b0 = p[0];
    const auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 2) return 0;
        const unsigned char b1 = p[1];
        if (b0 == 0xE0 && b1 < 0xA0) return 0;
        if (b0 == 0xED && b1 > 0x9F) return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 2) return 0;
        const unsigned char b1 = p[1];
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 > 0x8F) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";

}  // namespace

TextReader::TextReader(std::string_view text, const StreamOptions& options) : m_text(text), m_options(options) {}

void TextReader::skip_space() {
    while (m_at < m_text.size() && is_space(m_text[m_at])) ++m_at;
}

char TextReader::peek() {
    skip_space();
    return m_at < m_text.size() ? m_text[m_at] : '\0';
}

bool TextReader::at_end() {
    skip_space();
    return m_at >= m_text.size();
}

bool TextReader::fail(ReadState& state, std::string message) { return fail_at(state, m_at, std::move(message)); }

bool TextReader::fail_at(ReadState& state, std::size_t at, std::string message) {
    m_failure_at = std::min(at, m_text.size());
    return state.fail(std::move(message));
}

bool TextReader::enter(ReadState& state) {
    if (m_depth >= m_options.max_depth) return fail(state, "recursion limit exceeded");
    ++m_depth;
    return true;
}

bool TextReader::type_error(ReadState& state, std::string_view expectation) {
    if (at_end()) return fail(state, std::string(EOF_VALUE));
    const std::size_t start = m_at;
    const std::string_view rest = m_text.substr(m_at);
    json::Value found;
    switch (rest[0]) {
        case '"': found = ""; break;
        case '[': found = json::Value::array(); break;
        case '{': found = json::Value::object(); break;
        case 'n':
            if (!rest.starts_with("null")) return fail(state, "expected ident");
            break;
        case 't':
            if (!rest.starts_with("true")) return fail(state, "expected ident");
            found = true;
            break;
        case 'f':
            if (!rest.starts_with("false")) return fail(state, "expected ident");
            found = false;
            break;
        default: {
            if (rest[0] != '-' && !is_digit(rest[0])) return fail(state, "expected value");
            NumberToken token;
            if (!read_number(token, state)) return false;
            switch (token.kind) {
                case NumberToken::Kind::unsigned_integer: found = token.unsigned_value; break;
                case NumberToken::Kind::negative_integer: found = token.negative_value; break;
                case NumberToken::Kind::floating: found = token.floating_value; break;
            }
        }
    }
    return fail_at(state, start, invalid_type(found, expectation, state.wording()));
}

bool TextReader::scan_string(std::string* out, ReadState& state) {
    // At the opening quote.
    ++m_at;
    const auto* data = reinterpret_cast<const unsigned char*>(m_text.data());
    const std::size_t size = m_text.size();
    std::size_t run = m_at;
    while (true) {
        if (m_at >= size) return fail(state, "EOF while parsing a string");
        const unsigned char c = data[m_at];
        if (c == '"') {
            if (out != nullptr) out->append(m_text.data() + run, m_at - run);
            ++m_at;
            return true;
        }
        if (c < 0x20) return fail(state, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80 && c != '\\') {
            ++m_at;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(data + m_at, size - m_at);
            if (length == 0) return fail(state, "invalid unicode code point");
            m_at += length;
            continue;
        }
        // A backslash escape.
        if (out != nullptr) out->append(m_text.data() + run, m_at - run);
        ++m_at;
        if (m_at >= size) return fail(state, "EOF while parsing a string");
        const char e = m_text[m_at++];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return fail_at(state, m_at - 1, "invalid escape");
        }
        if (simple != 0) {
            if (out != nullptr) out->push_back(simple);
            run = m_at;
            continue;
        }
        const auto read_hex4 = [&](std::uint32_t& unit) {
            if (m_at + 4 > size) {
                m_at = size;
                return fail(state, "EOF while parsing a string");
            }
            unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = hex_value(m_text[m_at + i]);
                if (h < 0) return fail_at(state, m_at + i, "invalid escape");
                unit = unit * 16 + static_cast<std::uint32_t>(h);
            }
            m_at += 4;
            return true;
        };
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(state, "invalid unicode code point");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (m_at + 2 > size || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u') {
                return fail(state, "invalid unicode code point");
            }
            m_at += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(state, "invalid unicode code point");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) append_utf8(*out, unit);
        run = m_at;
    }
}

bool TextReader::read_string(std::string& out, ReadState& state) {
    out.clear();
    return scan_string(&out, state);
}

bool TextReader::skip_string(ReadState& state) { return scan_string(nullptr, state); }

bool TextReader::read_number(NumberToken& out, ReadState& state) {
    const std::size_t start = m_at;
    const std::size_t size = m_text.size();
    bool negative = false;
    if (m_at < size && m_text[m_at] == '-') {
        negative = true;
        ++m_at;
    }
    if (m_at >= size) return fail(state, "EOF while parsing a value");
    if (!is_digit(m_text[m_at])) return fail(state, "invalid number");
    const std::size_t digits_start = m_at;
    if (m_text[m_at] == '0') {
        ++m_at;
    } else {
        while (m_at < size && is_digit(m_text[m_at])) ++m_at;
    }
    const std::size_t digits_end = m_at;
    bool integral = true;
    if (m_at < size && m_text[m_at] == '.') {
        integral = false;
        ++m_at;
        if (m_at >= size || !is_digit(m_text[m_at])) return fail(state, "invalid number");
        while (m_at < size && is_digit(m_text[m_at])) ++m_at;
    }
    if (m_at < size && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
        integral = false;
        ++m_at;
        if (m_at < size && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
        if (m_at >= size || !is_digit(m_text[m_at])) return fail(state, "invalid number");
        while (m_at < size && is_digit(m_text[m_at])) ++m_at;
    }
    if (integral) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (std::size_t i = digits_start; i < digits_end; ++i) {
            const auto digit = static_cast<std::uint64_t>(m_text[i] - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (fits && !negative) {
            out.kind = NumberToken::Kind::unsigned_integer;
            out.unsigned_value = magnitude;
            return true;
        }
        // -0 is the double negative zero, as the strict reader has it.
        constexpr auto MIN_MAGNITUDE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (fits && negative && magnitude != 0 && magnitude <= MIN_MAGNITUDE) {
            out.kind = NumberToken::Kind::negative_integer;
            out.negative_value = magnitude == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    // Beyond both integer ranges, or written with a fraction or exponent.
    const std::string literal(m_text.substr(start, m_at - start));
    const double value = std::strtod(literal.c_str(), nullptr);
    if (!std::isfinite(value)) return fail_at(state, start, "number out of range");
    out.kind = NumberToken::Kind::floating;
    out.floating_value = value;
    return true;
}

bool TextReader::skip_value(ReadState& state, bool counted) {
    std::vector<char> open;  // '{' or '[' for each container still open
    const auto open_container = [&](char kind) {
        if (counted && !enter(state)) return false;
        open.push_back(kind);
        ++m_at;
        return true;
    };
    const auto close_container = [&]() {
        open.pop_back();
        if (counted) leave();
        ++m_at;
    };
    const auto member_name = [&]() {
        if (peek() != '"') return at_end() ? fail(state, "EOF while parsing an object") : fail(state, "key must be a string");
        if (!skip_string(state)) return false;
        if (peek() != ':') return at_end() ? fail(state, "EOF while parsing an object") : fail(state, "expected `:`");
        ++m_at;
        return true;
    };
    while (true) {
        // A value starts here.
        const char c = peek();
        if (at_end()) return fail(state, std::string(EOF_VALUE));
        const std::string_view rest = m_text.substr(m_at);
        if (c == '"') {
            if (!skip_string(state)) return false;
        } else if (c == '{') {
            if (!open_container('{')) return false;
            if (peek() == '}') {
                close_container();
            } else {
                if (!member_name()) return false;
                continue;
            }
        } else if (c == '[') {
            if (!open_container('[')) return false;
            if (peek() == ']') {
                close_container();
            } else {
                continue;
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (!rest.starts_with(word)) return fail(state, "expected ident");
            m_at += word.size();
        } else if (c == '-' || is_digit(c)) {
            NumberToken token;
            if (!read_number(token, state)) return false;
        } else {
            return fail(state, "expected value");
        }
        // After a value: close what ends here, or go on to the next member.
        while (true) {
            if (open.empty()) return true;
            const char closing = open.back() == '{' ? '}' : ']';
            const char next = peek();
            if (next == closing) {
                close_container();
                continue;
            }
            if (next == ',') {
                ++m_at;
                if (peek() == closing) return fail(state, "trailing comma");
                if (open.back() == '{' && !member_name()) return false;
                break;
            }
            if (at_end()) return fail(state, open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
            return fail(state, open.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
    }
}

bool TextReader::finish(ReadState& state) {
    if (!at_end()) return fail(state, "trailing characters");
    return true;
}

std::string TextReader::located(const ReadState& state) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < m_failure_at; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", state.message(), line, m_failure_at - line_start + 1);
}

// ------------------------------------------------------------ kinds

namespace stream_detail {

bool read_text(TextReader& reader, std::string& out, ReadState& state) {
    if (reader.peek() != '"') return reader.type_error(state, "a string");
    return reader.read_string(out, state);
}

bool read_bool(TextReader& reader, bool& out, ReadState& state) {
    const std::string_view rest = reader.text().substr(reader.peek() == '\0' ? reader.text().size() : reader.offset());
    for (const bool word : {true, false}) {
        const std::string_view text = word ? "true" : "false";
        if (rest.starts_with(text)) {
            reader.advance(text.size());
            out = word;
            return true;
        }
    }
    return reader.type_error(state, "a boolean");
}

bool read_i64(TextReader& reader, std::int64_t& out, ReadState& state) {
    const bool wire = state.wording() == Wording::wire;
    const std::string_view expected = wire ? "i64" : "a 64-bit signed integer";
    const char c = reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return reader.type_error(state, expected);
    const std::size_t start = reader.offset();
    NumberToken token;
    if (!reader.read_number(token, state)) return false;
    switch (token.kind) {
        case NumberToken::Kind::unsigned_integer:
            if (!std::in_range<std::int64_t>(token.unsigned_value)) {
                return reader.fail_at(state, start,
                                      wire ? fmt::format("invalid value: integer `{}`, expected i64", token.unsigned_value)
                                           : fmt::format("invalid value: integer out of range, expected {}", expected));
            }
            out = static_cast<std::int64_t>(token.unsigned_value);
            return true;
        case NumberToken::Kind::negative_integer: out = token.negative_value; return true;
        case NumberToken::Kind::floating:
            return reader.fail_at(state, start, invalid_type(json::Value(token.floating_value), expected, state.wording()));
    }
    return false;
}

bool read_u64(TextReader& reader, std::uint64_t& out, ReadState& state) {
    constexpr std::string_view EXPECTED = "a non-negative 64-bit integer";
    const char c = reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return reader.type_error(state, EXPECTED);
    const std::size_t start = reader.offset();
    NumberToken token;
    if (!reader.read_number(token, state)) return false;
    switch (token.kind) {
        case NumberToken::Kind::unsigned_integer: out = token.unsigned_value; return true;
        case NumberToken::Kind::negative_integer:
            return reader.fail_at(state, start, fmt::format("invalid value: integer out of range, expected {}", EXPECTED));
        case NumberToken::Kind::floating:
            return reader.fail_at(state, start, invalid_type(json::Value(token.floating_value), EXPECTED, state.wording()));
    }
    return false;
}

bool read_f64(TextReader& reader, double& out, ReadState& state) {
    const char c = reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return reader.type_error(state, "a number");
    NumberToken token;
    if (!reader.read_number(token, state)) return false;
    switch (token.kind) {
        case NumberToken::Kind::unsigned_integer: out = static_cast<double>(token.unsigned_value); break;
        case NumberToken::Kind::negative_integer: out = static_cast<double>(token.negative_value); break;
        case NumberToken::Kind::floating: out = token.floating_value; break;
    }
    return true;
}

bool read_value(TextReader& reader, json::Value& out, ReadState& state) {
    if (reader.at_end()) return reader.fail(state, std::string(EOF_VALUE));
    const std::size_t start = reader.offset();
    // Find the value's extent (checking its grammar), then build its tree
    // with the nesting the enclosing containers leave.
    if (!reader.skip_value(state, false)) return false;
    const std::size_t end = reader.offset();
    const std::size_t limit = reader.options().max_depth;
    // Integers beyond 64 bits become their nearest double, as the number
    // tokens of the records themselves do.
    const json::StrictOptions options{.max_depth = limit - std::min(reader.depth(), limit),
                                      .duplicate_keys = json::DuplicateKeys::last_wins,
                                      .big_integers = json::BigIntegers::nearest_double};
    auto parsed = json::parse_strict_detailed(reader.text().substr(start, end - start), options);
    if (!parsed) {
        const auto& error = parsed.error();
        const std::string message = error.kind == json::ParseErrorKind::depth_exceeded
                                        ? std::string("recursion limit exceeded")
                                        : std::string(json::describe(error.kind));
        return reader.fail_at(state, start + error.offset, message);
    }
    out = std::move(*parsed);
    return true;
}

bool take_null(TextReader& reader) {
    if (reader.at_end()) return false;
    if (!reader.text().substr(reader.offset()).starts_with("null")) return false;
    reader.advance(4);
    return true;
}

bool begin_sequence(TextReader& reader, std::string_view expectation, ReadState& state) {
    if (reader.peek() != '[') return reader.type_error(state, expectation);
    if (!reader.enter(state)) return false;
    reader.advance();
    return true;
}

bool next_element(TextReader& reader, std::size_t index, bool& more, ReadState& state) {
    char c = reader.peek();
    if (c == ']') {
        reader.advance();
        reader.leave();
        more = false;
        return true;
    }
    if (index > 0) {
        if (c != ',') {
            return reader.fail(state, reader.at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        }
        reader.advance();
        c = reader.peek();
        if (c == ']') return reader.fail(state, "trailing comma");
    }
    if (reader.at_end()) return reader.fail(state, "EOF while parsing a list");
    more = true;
    return true;
}

}  // namespace stream_detail

// ------------------------------------------------------------ records

bool read_record_stream(TextReader& reader, void* record, const RecordTable& table, ReadState& state) {
    const std::size_t count = table.fields.size();
    const char open = reader.peek();
    if (open == '{') {
        if (!reader.enter(state)) return false;
        reader.advance();
        std::vector<bool> seen(count, false);
        std::string key;
        if (reader.peek() == '}') {
            reader.advance();
        } else {
            while (true) {
                if (reader.peek() != '"') {
                    return reader.fail(state, reader.at_end() ? "EOF while parsing an object" : "key must be a string");
                }
                const std::size_t key_at = reader.offset();
                if (!reader.read_string(key, state)) return false;
                if (reader.peek() != ':') {
                    return reader.fail(state, reader.at_end() ? "EOF while parsing an object" : "expected `:`");
                }
                reader.advance();
                std::size_t index = count;
                for (std::size_t i = 0; i < count; ++i) {
                    if (table.fields[i].key == key) {
                        index = i;
                        break;
                    }
                }
                if (index < count) {
                    // Refused before the value is read, whatever it holds.
                    if (seen[index]) {
                        return reader.fail_at(state, key_at, fmt::format("duplicate field `{}`", table.fields[index].key));
                    }
                    seen[index] = true;
                    if (!table.fields[index].read_stream(reader, record, state)) {
                        state.enter_key(table.fields[index].key);
                        return false;
                    }
                } else if (table.unknown_keys == UnknownKeys::refuse) {
                    std::string expected;
                    for (std::size_t i = 0; i < count; ++i) {
                        if (i > 0) expected.append(", ");
                        fmt::format_to(std::back_inserter(expected), "`{}`", table.fields[i].key);
                    }
                    return reader.fail_at(state, key_at,
                                          fmt::format("unknown field `{}`, expected one of {}", refused_text_prefix(key),
                                                      expected));
                } else if (!reader.skip_value(state, reader.options().count_skipped_depth)) {
                    return false;
                }
                const char next = reader.peek();
                if (next == ',') {
                    reader.advance();
                    if (reader.peek() == '}') return reader.fail(state, "trailing comma");
                    continue;
                }
                if (next == '}') {
                    reader.advance();
                    break;
                }
                return reader.fail(state, reader.at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
            }
        }
        reader.leave();
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && table.fields[i].presence == Presence::required) {
                return reader.fail(state, fmt::format("missing field `{}`", table.fields[i].key));
            }
        }
        return true;
    }
    if (open == '[') {
        if (!reader.enter(state)) return false;
        reader.advance();
        std::size_t read = 0;  // elements taken so far
        for (std::size_t i = 0; i < count; ++i) {
            char c = reader.peek();
            if (c == ']') {
                if (table.fields[i].presence == Presence::defaulted) continue;
                return reader.fail(state, fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                      table.name, count));
            }
            if (read > 0) {
                if (c != ',') return reader.fail(state, reader.at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
                reader.advance();
                c = reader.peek();
                if (c == ']') return reader.fail(state, "trailing comma");
            }
            if (reader.at_end()) return reader.fail(state, "EOF while parsing a list");
            if (!table.fields[i].read_stream(reader, record, state)) {
                state.enter_index(i);
                return false;
            }
            ++read;
        }
        char c = reader.peek();
        if (c == ',') {
            reader.advance();
            return reader.fail(state, reader.peek() == ']' ? "trailing comma" : "trailing characters");
        }
        if (c != ']') return reader.fail(state, reader.at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        reader.advance();
        reader.leave();
        return true;
    }
    return reader.type_error(state, fmt::format("struct {}", table.name));
}

}  // namespace talix::dispatcher
