// The catalog's content addresses and its small value rules: SHA-256 as
// lower-case hex, the content digest of a file list, the version digests,
// catalog identifiers, safe relative paths and bounded text. No database
// work, no lock; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "skills_catalog/records.h"

namespace talix::skills_catalog {

inline constexpr std::string_view INVALID_PATH = "invalid_skill_path: absolute, hidden or traversal path";
inline constexpr std::string_view INSTALL_HOOK_PATH = "invalid_skill_path: executable install hook";

// The lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha(std::string_view bytes);
// The content digest: sha of the list's written form ("[]" when empty).
[[nodiscard]] Result<std::string> files_digest(const std::vector<ManifestFile>& files);
// The skill version digest: sha of the manifest's written form with `author`
// emptied and `reviewEvidence` absent.
[[nodiscard]] Result<std::string> skill_version_digest(const SkillManifest& manifest);
// The rule version digest: sha of {"manifest":…,"body":…}.
[[nodiscard]] Result<std::string> rule_version_digest(const RuleSubmission& submission);

// 1 to 100 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
[[nodiscard]] bool ident(std::string_view text);
// Nothing when `path` is an acceptable relative path, else one of the two texts above.
[[nodiscard]] Result<void> safe_path(std::string_view path);
// At most `maximum` bytes (untrimmed), not blank, no NUL.
[[nodiscard]] bool bounded_text(std::string_view text, std::size_t maximum);
// At most 40 bytes of [A-Za-z0-9.+-]; three dot-separated decimal numbers
// without leading zeros before the first "-" or "+".
[[nodiscard]] bool semantic_version(std::string_view text);
// 64 lower-case hex digits.
[[nodiscard]] bool lower_hex_digest(std::string_view text);

}  // namespace talix::skills_catalog
