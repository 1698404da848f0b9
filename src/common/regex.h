// Compiled patterns: one pattern text, written with Unicode matching rules
// (Unicode white space, digits and word boundaries, `$N` group references in
// replacements), translated once into the engine's own syntax (RE2, whose own
// \s, \d and \b are ASCII-only). Node memory's pattern table and the
// phone-run agents' redaction rules use it. A Pattern is immutable after construction and may
// be matched from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace talix::common {

// The groups of the leftmost match, numbered from 1 (index 0 is group 1). A
// group that took no part in the match is empty (nullopt); a group that
// matched nothing is an empty view.
using Captures = std::vector<std::optional<std::string_view>>;

class Pattern {
public:
    // Compiles `text` under `name`. A text that does not compile stops the
    // process with "valid <name>: <engine error>": the texts are constants
    // of the program, so that is a defect of the build.
    Pattern(std::string name, std::string_view text);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    const std::string& name() const { return m_name; }

    // Whether the pattern matches anywhere in `text`.
    [[nodiscard]] bool test(std::string_view text) const;
    // The groups of the leftmost match, or nullopt when nothing matches.
    // Views point into `text`.
    [[nodiscard]] std::optional<Captures> capture(std::string_view text) const;
    // Every non-overlapping match, left to right, replaced by `replacement`,
    // in which `$` and a digit stand for that group's text (empty when the
    // group took no part) and every other character is literal.
    [[nodiscard]] std::string replace_all(std::string_view text, std::string_view replacement) const;
    // Every non-overlapping match, left to right, with Unicode word
    // boundaries, replaced by what `rewrite` makes of its groups. A pattern
    // that opens with a word boundary has its match proper in group 1 and
    // what follows it (the neighbour the boundary looked at stays in the
    // text); any other pattern's match proper is the whole match. Runs in
    // one left-to-right pass of the engine.
    [[nodiscard]] std::string replace_each(std::string_view text,
                                           const std::function<std::string(const Captures&)>& rewrite) const;

private:
    std::string m_name;
    // The form for test and capture: Unicode word boundaries, spelled as a
    // consuming non-word character (or the end of the text) on the outside
    // of the groups.
    std::unique_ptr<re2::RE2> m_search;
    // The form for replace-every-match: the engine's own ASCII word
    // boundaries, so that a match never consumes a neighbour it must leave
    // for the next match.
    std::unique_ptr<re2::RE2> m_replace;
    // The text opens with a word boundary (after an optional "(?i)").
    bool m_leading_boundary = false;
};

// The two engine forms of a pattern text, exposed for tests of the
// translation itself.
struct TranslatedPattern {
    std::string search;
    std::string replace;
};
[[nodiscard]] TranslatedPattern translate_pattern(std::string_view text);

// `$N` references of a replacement in the engine's `\N` form, with literal
// backslashes escaped.
[[nodiscard]] std::string translate_replacement(std::string_view replacement);

}  // namespace talix::common
