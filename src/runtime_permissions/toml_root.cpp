#include "runtime_permissions/toml_root.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::runtime_permissions {
namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    Result<TomlRoot> run() {
        TomlRoot root;
        while (!at_end()) {
            const std::size_t line_begin = m_pos;
            skip_blank();
            if (at_end()) break;
            if (take_line_end()) continue;
            if (peek() == '#') {
                skip_comment();
                if (!at_end() && !take_line_end()) return error("a comment must end the line");
                continue;
            }
            if (peek() == '[') {
                root.root_end = line_begin;
                return root;
            }
            TomlRootEntry entry;
            entry.line_begin = line_begin;
            entry.key_begin = m_pos;
            entry.key = TRY(key());
            entry.key_end = m_pos;
            skip_blank();
            if (peek() != '=') return error("expected '=' after a key");
            ++m_pos;
            skip_blank();
            entry.value_begin = m_pos;
            TRY(value(0));
            entry.value_end = m_pos;
            skip_blank();
            entry.comment_begin = entry.comment_end = m_pos;
            if (peek() == '#') {
                skip_comment();
                entry.comment_end = m_pos;
            }
            if (peek() == '\n') {
                entry.line_ending = m_text.substr(m_pos, 1);
            } else if (peek() == '\r' && peek(1) == '\n') {
                entry.line_ending = m_text.substr(m_pos, 2);
            } else if (!at_end()) {
                return error("expected the end of the line after a value");
            }
            m_pos += entry.line_ending.size();
            entry.line_end = m_pos;
            root.entries.push_back(std::move(entry));
        }
        root.root_end = m_text.size();
        return root;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool starts_with(std::string_view s) const { return m_text.substr(m_pos).starts_with(s); }

    Error error(std::string_view what) const { return fail(fmt::format("{} at byte {}", what, m_pos)); }

    void skip_blank() {
        while (!at_end() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    }
    bool take_line_end() {
        if (peek() == '\n') {
            ++m_pos;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            m_pos += 2;
            return true;
        }
        return false;
    }
    // From '#' up to (not including) the line end.
    void skip_comment() {
        while (!at_end() && m_text[m_pos] != '\n' && !(m_text[m_pos] == '\r' && peek(1) == '\n')) ++m_pos;
    }
    // White space, line ends and comments between the items of an array or
    // inline table.
    void skip_space_and_comments() {
        while (!at_end()) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++m_pos;
            } else if (c == '#') {
                skip_comment();
            } else {
                return;
            }
        }
    }

    static bool is_bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    Result<unsigned> hex_digits(std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = peek();
            unsigned digit = 0;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return error("invalid unicode escape");
            value = value * 16 + digit;
            ++m_pos;
        }
        return value;
    }

    // A one-line basic string at '"': its decoded text.
    Result<std::string> basic_string() {
        ++m_pos;
        std::string out;
        while (true) {
            if (at_end() || peek() == '\n' || peek() == '\r') return error("unterminated string");
            const char c = m_text[m_pos++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            const char e = peek();
            ++m_pos;
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 't': out.push_back('\t'); break;
                case 'n': out.push_back('\n'); break;
                case 'f': out.push_back('\f'); break;
                case 'r': out.push_back('\r'); break;
                case 'e': out.push_back('\x1b'); break;
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case 'u': unicode::append_utf8(out, TRY(hex_digits(4))); break;
                case 'U': unicode::append_utf8(out, TRY(hex_digits(8))); break;
                default: return error("invalid escape");
            }
        }
    }

    Result<std::string> literal_string() {
        ++m_pos;
        const std::size_t begin = m_pos;
        while (true) {
            if (at_end() || peek() == '\n' || peek() == '\r') return error("unterminated string");
            if (m_text[m_pos++] == '\'') return std::string(m_text.substr(begin, m_pos - 1 - begin));
        }
    }

    // A multi-line string at its opening delimiter; up to two more quote
    // characters may stand right before the closing delimiter.
    Result<void> multi_line_string(char quote, bool escapes) {
        const char delimiter[] = {quote, quote, quote, '\0'};
        m_pos += 3;
        while (true) {
            if (at_end()) return error("unterminated multi-line string");
            if (escapes && m_text[m_pos] == '\\') {
                m_pos += 2;
                continue;
            }
            if (starts_with(delimiter)) {
                m_pos += 3;
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++m_pos;
                return {};
            }
            ++m_pos;
        }
    }

    Result<std::vector<std::string>> key() {
        std::vector<std::string> parts;
        while (true) {
            skip_blank();
            if (peek() == '"') {
                parts.push_back(TRY(basic_string()));
            } else if (peek() == '\'') {
                parts.push_back(TRY(literal_string()));
            } else {
                const std::size_t begin = m_pos;
                while (!at_end() && is_bare_key_char(m_text[m_pos])) ++m_pos;
                if (m_pos == begin) return error("expected a key");
                parts.emplace_back(m_text.substr(begin, m_pos - begin));
            }
            const std::size_t after = m_pos;
            skip_blank();
            if (peek() != '.') {
                m_pos = after;
                return parts;
            }
            ++m_pos;
        }
    }

    Result<void> value(std::size_t depth) {
        if (depth >= MAX_TOML_NESTING) return error("values nested too deeply");
        if (starts_with("\"\"\"")) return multi_line_string('"', true);
        if (starts_with("'''")) return multi_line_string('\'', false);
        if (peek() == '"') {
            TRY(basic_string());
            return {};
        }
        if (peek() == '\'') {
            TRY(literal_string());
            return {};
        }
        if (peek() == '[') {
            ++m_pos;
            while (true) {
                skip_space_and_comments();
                if (peek() == ']') break;
                TRY(value(depth + 1));
                skip_space_and_comments();
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                if (peek() == ']') break;
                return error("expected ',' or ']' in an array");
            }
            ++m_pos;
            return {};
        }
        if (peek() == '{') {
            ++m_pos;
            while (true) {
                skip_space_and_comments();
                if (peek() == '}') break;
                TRY(key());
                skip_blank();
                if (peek() != '=') return error("expected '=' in an inline table");
                ++m_pos;
                skip_blank();
                TRY(value(depth + 1));
                skip_space_and_comments();
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                if (peek() == '}') break;
                return error("expected ',' or '}' in an inline table");
            }
            ++m_pos;
            return {};
        }
        // A number, boolean or date-time: up to the next delimiter (a
        // date-time may hold one space), without trailing blanks.
        const std::size_t begin = m_pos;
        while (!at_end()) {
            const char c = m_text[m_pos];
            if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r' || c == '[' || c == '{' ||
                c == '"' || c == '\'' || c == '=')
                break;
            ++m_pos;
        }
        while (m_pos > begin && (m_text[m_pos - 1] == ' ' || m_text[m_pos - 1] == '\t')) --m_pos;
        if (m_pos == begin) return error("expected a value");
        return {};
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

Result<TomlRoot> scan_toml_root(std::string_view text) { return Scanner(text).run(); }

const TomlRootEntry* find_root_key(const TomlRoot& root, std::string_view key) {
    for (const auto& entry : root.entries)
        if (entry.key.size() == 1 && entry.key.front() == key) return &entry;
    return nullptr;
}

std::string toml_basic_string(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{:04X}", u);
                else out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace talix::runtime_permissions
