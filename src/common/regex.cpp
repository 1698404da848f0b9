#include "common/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace talix::common {
namespace {

// Unicode White_Space, as a class body: U+0009..U+000D, U+0085 and the
// separators (U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
constexpr std::string_view SPACE_BODY = R"(\t-\r\x{85}\p{Z})";
// Unicode word characters: letters, decimal digits, connector punctuation
// and marks.
constexpr std::string_view WORD_BODY = R"(\p{L}\p{Nd}\p{Pc}\p{M})";

[[noreturn]] void defect(std::string_view name, std::string_view detail) {
    std::fprintf(stderr, "valid %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string word_class() { return fmt::format("[{}]", WORD_BODY); }
std::string non_word_class() { return fmt::format("[^{}]", WORD_BODY); }

// The pattern text in the engine's syntax. In the search form a word
// boundary at the start of a branch becomes "start of text or one consumed
// non-word character", one at the end of a branch "end of text or one
// consumed non-word character", and one in the middle (always followed by
// white space or a separator there) is already implied by what follows and
// is dropped. The replace form keeps the engine's ASCII boundary.
class Translator {
public:
    struct Result {
        bool ok;
        std::string error;
    };

    Translator(std::string_view text, bool search) : m_text(text), m_search(search) {}

    Result translate() {
        bool in_class = false;
        bool branch_start = true;
        std::size_t i = 0;
        while (i < m_text.size()) {
            const char c = m_text[i];
            if (in_class) {
                if (c == '\\' && i + 1 < m_text.size()) {
                    const char e = m_text[i + 1];
                    if (e == 's') {
                        m_out += SPACE_BODY;
                    } else if (e == 'd') {
                        m_out += R"(\p{Nd})";
                    } else if (e == 'S' || e == 'b' || e == 'B' || e == 'w' || e == 'W' || e == 'D') {
                        return {false, fmt::format("unsupported escape \\{} in a class", e)};
                    } else {
                        m_out += m_text.substr(i, 2);
                    }
                    i += 2;
                    continue;
                }
                m_out += c;
                ++i;
                if (c == ']') {
                    in_class = false;
                    m_last_class_end = m_out.size();
                }
                continue;
            }
            if (c == '[') {
                in_class = true;
                m_last_class_start = m_out.size();
                m_out += c;
                ++i;
                if (i < m_text.size() && m_text[i] == '^') m_out += m_text[i++];
                if (i < m_text.size() && m_text[i] == ']') m_out += m_text[i++];
                branch_start = false;
                continue;
            }
            if (c == '\\' && i + 1 < m_text.size()) {
                const char e = m_text[i + 1];
                if (e == 's') {
                    m_out += fmt::format("[{}]", SPACE_BODY);
                } else if (e == 'S') {
                    m_out += fmt::format("[^{}]", SPACE_BODY);
                } else if (e == 'd') {
                    m_out += R"(\p{Nd})";
                } else if (e == 'b') {
                    if (auto handled = boundary(i + 2, branch_start); !handled.ok) return handled;
                    i += 2;
                    continue;  // a boundary leaves the branch start as it was
                } else if (e == 'B' || e == 'w' || e == 'W' || e == 'D') {
                    return {false, fmt::format("unsupported escape \\{}", e)};
                } else {
                    m_out += m_text.substr(i, 2);
                }
                i += 2;
                branch_start = false;
                continue;
            }
            if (c == '(') {
                if (m_text.substr(i, 4) == "(?i)") {
                    m_out += "(?i)";
                    i += 4;
                } else if (m_text.substr(i, 3) == "(?:") {
                    m_out += "(?:";
                    i += 3;
                } else if (i + 1 < m_text.size() && m_text[i + 1] == '?') {
                    return {false, "unsupported group syntax"};
                } else {
                    m_out += c;
                    ++i;
                }
                branch_start = true;
                continue;
            }
            m_out += c;
            ++i;
            if (c == '{' && m_last_class_end == m_out.size() - 1) {
                // A counted repetition of the class just closed: remember
                // where it ends, for a boundary that may follow it.
                const auto close = m_text.find('}', i);
                if (close == std::string_view::npos) return {false, "unclosed repetition"};
                m_out += m_text.substr(i, close + 1 - i);
                i = close + 1;
                m_last_counted_class_end = m_out.size();
                branch_start = false;
                continue;
            }
            branch_start = (c == '|');
        }
        if (in_class) return {false, "unclosed class"};
        return {true, {}};
    }

    std::string take() { return std::move(m_out); }

private:
    Result boundary(std::size_t next, bool branch_start) {
        if (!m_search) {
            m_out += R"(\b)";
            return {true, {}};
        }
        if (branch_start) {
            m_out += fmt::format("(?:^|{})", non_word_class());
            return {true, {}};
        }
        const std::string_view rest = m_text.substr(next);
        if (rest.starts_with(R"(\s)") || rest.starts_with(R"((\s)")) return {true, {}};
        if (!rest.empty() && rest[0] != '|' && rest[0] != ')') return {false, "word boundary inside a branch"};
        // End of a branch. A class that may end on "-" (a non-word
        // character) needs a word character after that "-" instead.
        if (m_last_counted_class_end == m_out.size() && m_last_class_start < m_last_class_end) {
            const std::string cls = m_out.substr(m_last_class_start, m_last_class_end - m_last_class_start);
            if (cls.ends_with("-]")) {
                const std::string counted = m_out.substr(m_last_class_end);  // "{8,}"
                const auto comma = counted.find(',');
                if (counted.size() < 4 || comma == std::string::npos || counted.substr(comma) != ",}") {
                    return {false, "boundary after a bounded repetition"};
                }
                const int least = std::atoi(counted.substr(1, comma - 1).c_str());
                if (least < 1) return {false, "boundary after an optional class"};
                const std::string without_dash = cls.substr(0, cls.size() - 2) + "]";
                m_out.resize(m_last_class_start);
                m_out += fmt::format("{}{{{},}}(?:{}(?:$|{})|-{})", cls, least - 1, without_dash, non_word_class(),
                                     word_class());
                return {true, {}};
            }
        }
        m_out += fmt::format("(?:$|{})", non_word_class());
        return {true, {}};
    }

    std::string_view m_text;
    bool m_search;
    std::string m_out;
    std::size_t m_last_class_start = 0;
    std::size_t m_last_class_end = 0;
    std::size_t m_last_counted_class_end = std::string::npos;
};

std::string translate_or_die(std::string_view name, std::string_view text, bool search) {
    Translator translator(text, search);
    if (auto done = translator.translate(); !done.ok) defect(name, done.error);
    return translator.take();
}

std::unique_ptr<re2::RE2> compile_or_die(std::string_view name, const std::string& text) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_longest_match(false);
    options.set_dot_nl(false);
    // Counted classes of Unicode ranges ({0,120}) need more than the
    // default program budget.
    options.set_max_mem(std::int64_t{64} << 20);
    auto re = std::make_unique<re2::RE2>(text, options);
    if (!re->ok()) defect(name, re->error());
    return re;
}

// Byte length of the UTF-8 sequence at `pos` (1 for a stray byte).
bool unicode_length_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + want > text.size()) want = 1;
    for (std::size_t i = 1; i < want; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
            want = 1;
            break;
        }
    }
    length = want;
    return true;
}

// Start of the UTF-8 sequence that ends at `end` (its last byte is end - 1).
std::size_t last_scalar_start(std::string_view text, std::size_t end) {
    if (end == 0) return 0;
    std::size_t at = end - 1;
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
    return at;
}

}  // namespace

TranslatedPattern translate_pattern(std::string_view text) {
    TranslatedPattern out;
    Translator search(text, true);
    if (auto done = search.translate(); done.ok) out.search = search.take();
    Translator replace(text, false);
    if (auto done = replace.translate(); done.ok) out.replace = replace.take();
    return out;
}

std::string translate_replacement(std::string_view replacement) {
    std::string out;
    out.reserve(replacement.size());
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
            out += '\\';
            out += replacement[++i];
        } else if (c == '\\') {
            out += R"(\\)";
        } else {
            out += c;
        }
    }
    return out;
}

Pattern::Pattern(std::string name, std::string_view text) : m_name(std::move(name)) {
    const std::string_view body = text.starts_with("(?i)") ? text.substr(4) : text;
    m_leading_boundary = body.starts_with(R"(\b)");
    const std::string search = translate_or_die(m_name, text, true);
    const std::string replace = translate_or_die(m_name, text, false);
    m_search = compile_or_die(m_name, search);
    m_replace = compile_or_die(m_name, replace);
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::test(std::string_view text) const {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *m_search);
}

std::optional<Captures> Pattern::capture(std::string_view text) const {
    const int groups = m_search->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
    // An empty view may carry no pointer; the engine would then report even
    // a participating empty group as absent.
    const re2::StringPiece subject(text.data() != nullptr ? text.data() : "", text.size());
    if (!m_search->Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, pieces.data(), groups + 1)) {
        return std::nullopt;
    }
    Captures out;
    out.reserve(static_cast<std::size_t>(groups));
    for (int g = 1; g <= groups; ++g) {
        const auto& piece = pieces[static_cast<std::size_t>(g)];
        // A group that took no part has no position at all; an empty group
        // still points into the text.
        if (piece.data() == nullptr) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(std::string_view(piece.data(), piece.size()));
        }
    }
    return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out(text);
    const std::string rewrite = translate_replacement(replacement);
    re2::RE2::GlobalReplace(&out, *m_replace, re2::StringPiece(rewrite));
    return out;
}

std::string Pattern::replace_each(std::string_view text,
                                  const std::function<std::string(const Captures&)>& rewrite) const {
    const int groups = m_search->NumberOfCapturingGroups();
    if (m_leading_boundary && groups < 1) return std::string(text);
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
    const char* base = text.data() != nullptr ? text.data() : "";
    const re2::StringPiece subject(base, text.size());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t from = 0;    // where the next search starts
    Captures captures;
    while (from <= text.size()) {
        if (!m_search->Match(subject, from, subject.size(), re2::RE2::UNANCHORED, pieces.data(), groups + 1)) break;
        const std::size_t start = static_cast<std::size_t>(pieces[0].data() - base);
        const std::size_t end = start + pieces[0].size();
        std::size_t proper = start;
        if (m_leading_boundary) {
            if (pieces[1].data() == nullptr) break;  // cannot happen: group 1 holds the match proper
            proper = static_cast<std::size_t>(pieces[1].data() - base);
        }
        if (proper < copied) {
            // A match that reaches back into the previous one (only a
            // pattern without a leading boundary could): not a new match.
            from = end > from ? end : from + 1;
            continue;
        }
        captures.clear();
        for (int g = 1; g <= groups; ++g) {
            const auto& piece = pieces[static_cast<std::size_t>(g)];
            if (piece.data() == nullptr) {
                captures.emplace_back(std::nullopt);
            } else {
                captures.emplace_back(std::string_view(piece.data(), piece.size()));
            }
        }
        out.append(text.substr(copied, proper - copied));
        out += rewrite(captures);
        copied = end;
        if (end == start) {
            // An empty match: keep the next character and look past it.
            if (end >= text.size()) break;
            std::size_t length = 1;
            (void)unicode_length_at(text, end, length);
            out.append(text.substr(end, length));
            copied = end + length;
            from = copied;
            continue;
        }
        // The boundary of a following match may look at this match's last
        // character, so the next search starts on it.
        from = m_leading_boundary ? last_scalar_start(text, end) : end;
        if (from <= start) from = end;
    }
    out.append(text.substr(std::min(copied, text.size())));
    return out;
}

}  // namespace talix::common
