// The audit rubric compiled into the program, its typed form and the one
// compiler of second-brain patterns. The document is a constant: every
// reader parses it afresh, so nothing here holds state and any thread may
// call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace talix::second_brain {

// ------------------------------------------------------------------ checks

struct FilesCheck {
    std::vector<std::string> paths;
    std::uint64_t min_words = 0;
    std::optional<std::int64_t> fresh_days;
};
struct EntriesCheck {
    std::string path;
    std::string pattern;
    std::string flags;
    std::uint64_t some = 0;
    std::uint64_t min = 0;
};
struct FolderCheck {
    std::string folder;
    std::uint64_t some = 0;
    std::uint64_t min = 0;
    std::optional<std::int64_t> fresh_days;
};
struct LinksCheck {
    std::vector<std::string> sources;
    std::uint64_t min_links = 0;
};
struct OrphansCheck {
    std::vector<std::string> indexes;
    std::vector<std::string> ignore;
    std::uint64_t tolerance = 0;
};
struct VaultCheck {
    std::string metric;
    std::uint64_t some = 0;
    std::uint64_t min = 0;
};
struct CadenceCheck {
    std::string metric;
    std::uint64_t some = 0;
    std::uint64_t min = 0;
};

// One machine check of a criterion; the variant's order is the kinds' fixed
// order ("files", "entries", "folder", "links", "orphans", "vault",
// "cadence"), which the unknown-kind message lists.
using RubricCheck = std::variant<FilesCheck, EntriesCheck, FolderCheck, LinksCheck, OrphansCheck, VaultCheck, CadenceCheck>;

// Reads one check from its JSON value; `where` names the criterion for the
// message. Defaults are filled in; only "freshDays" stays optional.
[[nodiscard]] Result<RubricCheck> read_check(const json::Value& value, std::string_view where);

// ------------------------------------------------------------------ rubric

struct RubricSection {
    std::string id;
    std::string label;
    std::string question;
};

struct RubricCriterion {
    std::string id;
    std::string section;
    std::string label;
    std::string checks;
    RubricCheck check;
    std::string fix;
};

struct ManualCadenceCap {
    std::int64_t max = 0;
    std::string reason;
};

struct TotalCap {
    std::int64_t section_below = 0;
    std::int64_t cap = 0;
    std::string reason;
};

struct RubricCaps {
    ManualCadenceCap manual_only_cadence;
    std::vector<TotalCap> totals;
};

struct RubricStage {
    std::int64_t max = 0;
    std::string label;
};

struct Rubric {
    std::string version;
    std::string label;
    std::string attribution;
    std::vector<std::string> date_patterns;
    std::vector<std::string> placeholders;
    std::vector<RubricSection> sections;
    std::vector<RubricCriterion> criteria;
    RubricCaps caps;
    std::vector<RubricStage> stages;

    // The embedded document, read and validated.
    [[nodiscard]] static Result<Rubric> load();
    // The same rules over any document text (tests and the loader).
    [[nodiscard]] static Result<Rubric> load_text(std::string_view text);
};

// The embedded document text.
[[nodiscard]] std::string_view rubric_document();

// Compiles `pattern` with the option letters of `flags` ("i" case-blind,
// "m" multi-line anchors, "s" dot matches a line feed; anything else is
// ignored), Unicode digits and white space for \d and \s, and a 1 MiB limit
// on the compiled program. The engine's description on refusal.
[[nodiscard]] Result<std::shared_ptr<const re2::RE2>> build_regex(std::string_view pattern, std::string_view flags);

// The pattern text in the engine's syntax: \d, \D, \s and \S as Unicode
// classes (the engine's own are ASCII-only).
[[nodiscard]] std::string unicode_pattern(std::string_view pattern);

// Non-overlapping matches of `re` in `text`, left to right; after an empty
// match the search resumes one character later.
[[nodiscard]] std::uint64_t count_matches(const re2::RE2& re, std::string_view text);

}  // namespace talix::second_brain
