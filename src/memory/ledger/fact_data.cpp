#include "memory/ledger/fact_data.h"

#include <cstdint>
#include <string>

namespace talix::memory::ledger {
namespace {

// Deeper nesting is left to SQLite, which has limits of its own.
constexpr int MAX_DEPTH = 200;

// One pass over a JSON text; every method answers false for anything it
// does not read as plain JSON, and the whole read then gives up.
class FactDataScanner {
public:
    explicit FactDataScanner(std::string_view text) : m_text(text) {}

    std::optional<FactDataRead> read() {
        FactDataRead out;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (!take('}')) {
            struct Wanted {
                std::string_view key;
                std::optional<std::string>* slot;
                bool seen = false;
            };
            std::optional<std::string> type;
            Wanted wanted[] = {{"type", &type},
                               {"key", &out.data.key},
                               {"value", &out.data.value},
                               {"sourceAgent", &out.data.source_agent},
                               {"provenance", &out.data.provenance},
                               {"confidence", &out.data.confidence},
                               {"reason", &out.data.reason},
                               {"scope", &out.data.scope},
                               {"sourceKind", &out.data.source_kind}};
            while (true) {
                std::string_view key;
                if (!plain_key(key)) return std::nullopt;
                skip_space();
                if (!take(':')) return std::nullopt;
                skip_space();
                Wanted* member = nullptr;
                for (Wanted& w : wanted) {
                    if (w.key == key && !w.seen) member = &w;
                }
                if (member) {
                    // The first of a repeated key is the one a path finds.
                    member->seen = true;
                    if (peek() == '"') {
                        std::string value;
                        if (!string_value(value)) return std::nullopt;
                        *member->slot = std::move(value);
                    } else if (!skip_value(1)) {
                        return std::nullopt;
                    }
                } else if (!skip_value(1)) {
                    return std::nullopt;
                }
                skip_space();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
                skip_space();
            }
            out.profile_fact = type == "profile_fact";
        }
        skip_space();
        if (m_at != m_text.size()) return std::nullopt;
        return out;
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool take(char c) {
        if (peek() != c || m_at >= m_text.size()) return false;
        ++m_at;
        return true;
    }
    void skip_space() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // A key without escapes or control characters.
    bool plain_key(std::string_view& key) {
        if (!take('"')) return false;
        const std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] != '"') {
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '\\' || c < 0x20) return false;
            ++m_at;
        }
        if (m_at >= m_text.size()) return false;
        key = m_text.substr(start, m_at - start);
        ++m_at;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool code_unit(std::uint32_t& unit) {
        if (m_at + 4 > m_text.size()) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex(m_text[m_at + k]);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        m_at += 4;
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string with the standard escapes decoded; a NUL or a lone surrogate
    // is left to SQLite.
    bool string_value(std::string& out) {
        if (!take('"')) return false;
        while (true) {
            const std::size_t run = m_at;
            while (m_at < m_text.size() && m_text[m_at] != '"' && m_text[m_at] != '\\' &&
                   static_cast<unsigned char>(m_text[m_at]) >= 0x20)
                ++m_at;
            out.append(m_text.substr(run, m_at - run));
            if (m_at >= m_text.size() || static_cast<unsigned char>(m_text[m_at]) < 0x20) return false;
            if (m_text[m_at++] == '"') return true;
            if (m_at >= m_text.size()) return false;
            switch (m_text[m_at++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t unit = 0;
                    if (!code_unit(unit) || unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (!take('\\') || !take('u') || !code_unit(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, unit);
                    break;
                }
                default: return false;
            }
        }
    }

    bool skip_string() {
        std::string ignored;
        return string_value(ignored);
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool skip_number() {
        take('-');
        if (!digit(peek())) return false;
        if (!take('0')) {
            while (digit(peek())) ++m_at;
        }
        if (take('.')) {
            if (!digit(peek())) return false;
            while (digit(peek())) ++m_at;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-') ++m_at;
            if (!digit(peek())) return false;
            while (digit(peek())) ++m_at;
        }
        return true;
    }

    bool skip_literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    bool skip_value(int depth) {
        if (depth > MAX_DEPTH) return false;
        switch (peek()) {
            case '"': return skip_string();
            case 't': return skip_literal("true");
            case 'f': return skip_literal("false");
            case 'n': return skip_literal("null");
            case '{': {
                ++m_at;
                skip_space();
                if (take('}')) return true;
                while (true) {
                    if (peek() != '"' || !skip_string()) return false;
                    skip_space();
                    if (!take(':')) return false;
                    skip_space();
                    if (!skip_value(depth + 1)) return false;
                    skip_space();
                    if (take('}')) return true;
                    if (!take(',')) return false;
                    skip_space();
                }
            }
            case '[': {
                ++m_at;
                skip_space();
                if (take(']')) return true;
                while (true) {
                    if (!skip_value(depth + 1)) return false;
                    skip_space();
                    if (take(']')) return true;
                    if (!take(',')) return false;
                    skip_space();
                }
            }
            default: return skip_number();
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<FactDataRead> read_fact_data(std::string_view text) { return FactDataScanner(text).read(); }

// A member of the data when it is a string, else NULL.
#define TALIX_DATA_STRING(member) \
    " CASE json_type(?1, '$." member "') WHEN 'text' THEN json_extract(?1, '$." member "') END"

constexpr std::string_view FACT_DATA_BY_SQLITE =
    "SELECT json_type(?1) = 'object' AND json_type(?1, '$.type') = 'text'"
    " AND json_extract(?1, '$.type') = 'profile_fact',"
    TALIX_DATA_STRING("key") "," TALIX_DATA_STRING("value") "," TALIX_DATA_STRING("sourceAgent") ","
    TALIX_DATA_STRING("provenance") "," TALIX_DATA_STRING("confidence") "," TALIX_DATA_STRING("reason") ","
    TALIX_DATA_STRING("scope") "," TALIX_DATA_STRING("sourceKind");

#undef TALIX_DATA_STRING

Result<FactDataRead> fact_data_by_sqlite(storage::Connection& db, const std::string& text) {
    auto row = TRY(db.query_one(
        FACT_DATA_BY_SQLITE,
        [](const storage::Statement& s) {
            return FactDataRead{.profile_fact = s.column_int64(0) == 1,
                                .data = {.key = s.column_optional_text(1),
                                         .value = s.column_optional_text(2),
                                         .source_agent = s.column_optional_text(3),
                                         .provenance = s.column_optional_text(4),
                                         .confidence = s.column_optional_text(5),
                                         .reason = s.column_optional_text(6),
                                         .scope = s.column_optional_text(7),
                                         .source_kind = s.column_optional_text(8)}};
        },
        text));
    return row ? std::move(*row) : FactDataRead{};
}

}  // namespace talix::memory::ledger
