// Compiled patterns of node memory: one pattern text, written with the
// matching rules node memory relies on (Unicode white space, digits and word
// boundaries, `$N` group references in replacements), translated once into
// the engine's own syntax. A Pattern is immutable after construction and may
// be matched from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace talix::memory::node {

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

}  // namespace talix::memory::node
