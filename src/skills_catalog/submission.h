// Skills and rules enter the catalog only here: validate_skill checks a
// submission completely and computes its version digest; submit_skill stores
// it as a pending or published version with its blobs, package row and
// receipt; submit_rule checks and stores a pending rule version. Each store
// is one deferred transaction on the caller's connection: nothing of a
// refused submission is written, and a repeat of a stored version writes
// nothing and returns the same digest. Caller's thread; no lock of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "skills_catalog/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog {

inline constexpr std::string_view FIELDS_OR_LIMITS = "invalid_skill_manifest: fields or limits";
inline constexpr std::string_view GITHUB_SOURCE = "invalid_skill_manifest: GitHub source needs HTTPS URL and full SHA";
inline constexpr std::string_view DUPLICATE_FILE = "invalid_skill_manifest: duplicate or misplaced file";
inline constexpr std::string_view FILE_TOO_LARGE = "invalid_skill_manifest: file exceeds 256 KiB";
inline constexpr std::string_view PACKAGE_TOO_LARGE = "invalid_skill_manifest: package exceeds 2 MiB";
inline constexpr std::string_view HASH_MISMATCH = "invalid_skill_manifest: hash mismatch";
inline constexpr std::string_view SKILL_MD_REQUIRED = "invalid_skill_manifest: SKILL.md required";
inline constexpr std::string_view CONTENT_DIGEST_MISMATCH = "invalid_skill_manifest: content digest mismatch";
inline constexpr std::string_view SKILL_METADATA_TOO_LARGE = "invalid_skill_manifest: metadata too large";
inline constexpr std::string_view SELF_PUBLISH_REFUSED = "owner_review_required: third-party sources cannot self-publish";
inline constexpr std::string_view SOURCE_KIND_COLLISION = "skill_collision: source kind differs";
inline constexpr std::string_view SENSITIVITY_CONFLICT =
    "skill_sensitivity_conflict: this exact skill is already in the catalog unmarked; ask the owner to withdraw it "
    "before sending it as sensitive";
inline constexpr std::string_view IMMUTABLE_VERSION = "immutable_version: semantic version already names other bytes";
inline constexpr std::string_view INVALID_RULE = "invalid_rule_manifest";
inline constexpr std::string_view RULE_METADATA_TOO_LARGE = "invalid_rule_manifest: metadata too large";
inline constexpr std::string_view RULE_COLLISION = "rule_collision: scope or project differs";

// The address prefix a "github" skill's sourceUrl must begin with.
inline constexpr std::string_view GITHUB_WEB_PREFIX = "https://github.com/";

inline constexpr std::size_t MAX_SKILL_FILES = 64;
inline constexpr std::size_t MAX_SKILL_FILE_BYTES = 262144;
inline constexpr std::size_t MAX_SKILL_PACKAGE_BYTES = 2097152;

// The skill version digest, or the first failing check's text. Pure.
[[nodiscard]] Result<std::string> validate_skill(const SkillSubmission& submission);
// Stores the skill; `publish` asks for it to be approved and active at once.
[[nodiscard]] Result<std::string> submit_skill(storage::Connection& db, std::string_view owner,
                                               const SkillSubmission& submission, std::string_view actor,
                                               bool publish);
// Stores a pending rule version; returns its digest.
[[nodiscard]] Result<std::string> submit_rule(storage::Connection& db, std::string_view owner,
                                              const RuleSubmission& submission, std::string_view actor);
// Sets reviewEvidence.sensitive to true (an evidence that is not an object
// is replaced by {"sensitive":true}). The version digest does not change.
void mark_sensitive(SkillSubmission& submission);

}  // namespace talix::skills_catalog
