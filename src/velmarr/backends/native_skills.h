// Velmarr's nine built-in native skills: the fixed definitions, the two
// resolvers that find the skill a message asks for, the per-account
// enablement rule, and reading and replacing a skill's doctrine file. The
// definitions and resolvers are constant data and pure functions; the file
// operations touch only the given path. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::velmarr {

namespace native_skills {

inline constexpr std::size_t DOCTRINE_LIMIT = 262144;

struct SupportFile {
    std::string path;  // relative to the skill's folder
    std::string text;
};

struct NativeSkillDefinition {
    std::string id;
    std::string title;
    std::string version;
    std::string description;
    std::string default_doctrine;
    std::vector<SupportFile> support_files;
    std::vector<std::string> explicit_triggers;
    std::vector<std::string> natural_triggers;
    std::string rule;
};

// The nine definitions, in table order.
[[nodiscard]] std::span<const NativeSkillDefinition> definitions();
// The definition whose id equals `id` exactly; none otherwise.
[[nodiscard]] const NativeSkillDefinition* definition(std::string_view id);
// The skill named by an explicit trigger ("/audit", "$audit"): the trimmed,
// lower-cased message is the trigger or begins with it followed by white
// space or ":".
[[nodiscard]] const NativeSkillDefinition* resolve_explicit(std::string_view message);
// The skill a message asks for in plain words; none when the message says
// "don't " or "do not ", or only asks what grill-me is.
[[nodiscard]] const NativeSkillDefinition* resolve_natural(std::string_view message);
// "- <title>: <description> (explicit: <triggers joined by ", ">)".
[[nodiscard]] std::string catalog_line(const NativeSkillDefinition& definition);

}  // namespace native_skills

// The enablement rule over an account's skill settings: a listed id has its
// stored value; otherwise "brevity" is off, "delegate" follows
// `delegate_enabled`, every other skill is on.
[[nodiscard]] bool skill_enabled(const std::map<std::string, bool, std::less<>>& enabled_skills,
                                 bool delegate_enabled, std::string_view id);
// The same over the map as the state document keeps it.
[[nodiscard]] bool skill_enabled(const std::map<std::string, bool>& enabled_skills, bool delegate_enabled,
                                 std::string_view id);
// Stores the flag under the id; for "delegate" also `delegate_enabled`.
void set_skill_enabled(std::map<std::string, bool, std::less<>>& enabled_skills, bool& delegate_enabled,
                       std::string_view id, bool enabled);
void set_skill_enabled(std::map<std::string, bool>& enabled_skills, bool& delegate_enabled, std::string_view id,
                       bool enabled);

// The doctrine's text. Errors: "TALIX OS could not inspect its native skill:
// <error>", "The native skill is larger than 256 KB and was not loaded.",
// "TALIX OS could not read its native skill as UTF-8: <error>".
[[nodiscard]] Result<std::string> read_native_skill(const std::filesystem::path& path);
// Replaces the doctrine through a staged file and a rename; the old doctrine
// stays and no staged file is left behind on failure.
[[nodiscard]] Result<void> write_native_skill_atomically(const std::filesystem::path& path, std::string_view text);

// Lower-case hexadecimal SHA-256 of a doctrine's bytes.
[[nodiscard]] std::string doctrine_hash(std::string_view text);

// The checks of an edit before anything is read: the trimmed id of a known
// skill ("The requested native skill is not editable."), a doctrine that is
// not blank ("The doctrine cannot be empty.") and at most 256 KB ("The
// doctrine cannot exceed 256 KB."); and, against the doctrine as it is now,
// the base hash the editor loaded ("This doctrine changed after the editor
// loaded it. Refresh Skills, review the latest doctrine, and apply your edit
// again.").
[[nodiscard]] Result<std::string> check_doctrine_edit(std::string_view skill_id, std::string_view markdown);
[[nodiscard]] Result<void> check_doctrine_base(std::string_view current_text, std::string_view base_hash);

}  // namespace talix::velmarr
