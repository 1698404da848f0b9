#include "skills_catalog/submission.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "common/ids.h"
#include "skills_catalog/content.h"
#include "skills_catalog/schema.h"
#include "skills_catalog/sensitivity.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {
namespace {

bool submission_hex40(const std::optional<std::string>& text) {
    return text && text->size() == 40 && std::all_of(text->begin(), text->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<void> submission_check_files(const SkillSubmission& submission) {
    const auto& entries = submission.manifest.files;
    std::vector<std::string> seen;
    seen.reserve(entries.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ManifestFile& entry = entries[i];
        const SkillFile& file = submission.files[i];
        TRY(safe_path(entry.path));
        if (file.path != entry.path) return fail(std::string(DUPLICATE_FILE));
        std::string lower = unicode::to_lower_full(entry.path);
        for (const auto& earlier : seen) {
            if (earlier == lower || lower.starts_with(earlier + "/") || earlier.starts_with(lower + "/")) {
                return fail(std::string(DUPLICATE_FILE));
            }
        }
        seen.push_back(std::move(lower));
        if (file.content.size() > MAX_SKILL_FILE_BYTES) return fail(std::string(FILE_TOO_LARGE));
        total += file.content.size();
        if (total > MAX_SKILL_PACKAGE_BYTES) return fail(std::string(PACKAGE_TOO_LARGE));
        if (sha(file.content) != entry.sha256) return fail(std::string(HASH_MISMATCH));
    }
    return {};
}

bool submission_stored_sensitive(const std::string& manifest_json) {
    auto parsed = json::parse_strict(manifest_json);
    if (!parsed || !parsed->is_object()) return false;
    const auto evidence = parsed->find("reviewEvidence");
    return evidence != parsed->end() && claims_sensitive(*evidence);
}

}  // namespace

Result<std::string> validate_skill(const SkillSubmission& submission) {
    const SkillManifest& m = submission.manifest;
    const auto limits = [] { return fail(std::string(FIELDS_OR_LIMITS)); };
    if (m.schema != "talix.skill.v1") return limits();
    if (!ident(m.id)) return limits();
    if (!semantic_version(m.version)) return limits();
    if (!bounded_text(m.title, 160)) return limits();
    if (!bounded_text(m.description, 2000)) return limits();
    if (!bounded_text(m.author, 160)) return limits();
    if (!bounded_text(m.trigger, 1000)) return limits();
    static constexpr std::string_view KINDS[] = {"agent", "github", "native_import", "agent_authored"};
    if (std::find(std::begin(KINDS), std::end(KINDS), m.source_kind) == std::end(KINDS)) return limits();
    if (m.target_runtimes.size() > 16 || m.required_tools.size() > 32 || m.capabilities.size() > 32) return limits();
    if (m.files.empty() || m.files.size() > MAX_SKILL_FILES || m.files.size() != submission.files.size())
        return limits();
    if (m.source_kind == "github") {
        if (!submission_hex40(m.pinned_commit) || !m.source_url || !m.source_url->starts_with(GITHUB_WEB_PREFIX)) {
            return fail(std::string(GITHUB_SOURCE));
        }
    }
    TRY(submission_check_files(submission));
    if (std::none_of(m.files.begin(), m.files.end(), [](const ManifestFile& f) { return f.path == "SKILL.md"; })) {
        return fail(std::string(SKILL_MD_REQUIRED));
    }
    if (TRY(files_digest(m.files)) != m.content_digest) return fail(std::string(CONTENT_DIGEST_MISMATCH));
    if (TRY(write_skill_manifest(m)).size() > 65536) return fail(std::string(SKILL_METADATA_TOO_LARGE));
    return skill_version_digest(m);
}

Result<std::string> submit_skill(storage::Connection& db, std::string_view owner, const SkillSubmission& submission,
                                 std::string_view actor, bool publish) {
    const std::string digest = TRY(validate_skill(submission));
    const SkillManifest& m = submission.manifest;
    if (publish && m.source_kind != "agent_authored" && m.source_kind != "native_import" && m.source_kind != "agent") {
        return fail(std::string(SELF_PUBLISH_REFUSED));
    }
    auto tx = TRY(DeferredTransaction::begin(db));
    struct PackageRow {
        std::string source_kind;
        std::string trust_state;
    };
    const auto package = TRY(db.query_one_cached(
        "SELECT source_kind,trust_state FROM skill_packages WHERE owner_account_ref=?1 AND skill_id=?2",
        [](const storage::Statement& row) { return PackageRow{row.column_text(0), row.column_text(1)}; }, owner,
        m.id));
    if (package && package->source_kind != m.source_kind) return fail(std::string(SOURCE_KIND_COLLISION));
    const bool revoked = package && package->trust_state == "revoked";
    const bool id_sensitive = TRY(id_marked_sensitive(db, owner, m.id));
    const bool published = publish && !revoked && !id_sensitive;
    const std::string state = published ? "approved" : "pending";
    const std::string now = now_rfc3339();
    TRY(db.execute_cached("INSERT OR IGNORE INTO skill_packages VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,NULL,1,?11)",
                          owner, m.id, m.title, m.description, m.source_kind, m.source_url, m.pinned_commit,
                          m.license, m.author, state, now));
    const auto stored = TRY(db.query_one_cached(
        "SELECT manifest_json FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, m.id, digest));
    if (stored) {
        if (claims_sensitive(m.review_evidence) && !submission_stored_sensitive(*stored)) {
            return fail(std::string(SENSITIVITY_CONFLICT));
        }
        TRY(tx.commit());
        return digest;
    }
    const auto reused = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND "
        "semantic_version=?3)",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, m.id, m.version));
    if (reused.value_or(0) == 1) return fail(std::string(IMMUTABLE_VERSION));
    for (const SkillFile& file : submission.files) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.content.data());
        TRY(db.execute_cached("INSERT OR IGNORE INTO skill_blobs VALUES (?1,?2)", sha(file.content),
                              std::span<const std::uint8_t>(bytes, file.content.size())));
    }
    const std::string manifest_json = TRY(write_skill_manifest(m));
    const std::string files_json = TRY(write_manifest_files(m.files));
    TRY(db.execute_cached("INSERT INTO skill_versions VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL)", owner, m.id, digest,
                          m.version, manifest_json, files_json, state, actor, now));
    if (published) {
        TRY(db.execute_cached("UPDATE skill_packages SET active_digest=?3,trust_state='approved',title=?4,"
                              "description=?5,revision=revision+1 WHERE owner_account_ref=?1 AND skill_id=?2",
                              owner, m.id, digest, m.title, m.description));
    }
    TRY(receipt(db, owner, published ? "publish" : "propose", m.id, digest, actor, state));
    TRY(tx.commit());
    return digest;
}

Result<std::string> submit_rule(storage::Connection& db, std::string_view owner, const RuleSubmission& submission,
                                std::string_view actor) {
    const RuleManifest& m = submission.manifest;
    const auto invalid = [] { return fail(std::string(INVALID_RULE)); };
    if (m.schema != "talix.rules.v1") return invalid();
    if (!ident(m.id)) return invalid();
    if (!bounded_text(m.title, 160)) return invalid();
    const bool scoped = (m.scope == "project" && m.project_id && ident(*m.project_id)) ||
                        (m.scope == "global" && !m.project_id);
    if (!scoped) return invalid();
    if (m.classification != "sensitive" && m.classification != "standard") return invalid();
    if (m.source_pointer &&
        (m.source_pointer->size() > 500 || m.source_pointer->find('\0') != std::string::npos))
        return invalid();
    if (!bounded_text(submission.body, 65536)) return invalid();
    if (sha(submission.body) != m.body_digest) return invalid();
    if (m.priority < -1000 || m.priority > 1000) return invalid();
    const std::string manifest_json = TRY(write_rule_manifest(m));
    if (manifest_json.size() > 4096) return fail(std::string(RULE_METADATA_TOO_LARGE));
    const std::string digest = TRY(rule_version_digest(submission));

    auto tx = TRY(DeferredTransaction::begin(db));
    struct SetRow {
        std::string scope;
        std::optional<std::string> project_id;
    };
    const auto set = TRY(db.query_one_cached(
        "SELECT scope,project_id FROM rule_sets WHERE owner_account_ref=?1 AND rule_id=?2",
        [](const storage::Statement& row) { return SetRow{row.column_text(0), row.column_optional_text(1)}; }, owner,
        m.id));
    if (set && (set->scope != m.scope || set->project_id != m.project_id)) return fail(std::string(RULE_COLLISION));
    const auto exists = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM rule_versions WHERE owner_account_ref=?1 AND rule_id=?2 AND digest=?3)",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, m.id, digest));
    if (exists.value_or(0) == 1) {
        TRY(tx.commit());
        return digest;
    }
    const std::string now = now_rfc3339();
    TRY(db.execute_cached("INSERT OR IGNORE INTO rule_sets VALUES (?1,?2,?3,?4,?5,?6,?7,NULL,1)", owner, m.id,
                          m.title, m.scope, m.project_id, m.source_pointer, m.priority));
    TRY(db.execute_cached("INSERT OR IGNORE INTO rule_versions VALUES (?1,?2,?3,?4,?5,?6,'pending',?7,?8)", owner,
                          m.id, digest, manifest_json, submission.body, m.classification, actor, now));
    TRY(receipt(db, owner, "rule.propose", m.id, digest, actor, "pending"));
    TRY(tx.commit());
    return digest;
}

void mark_sensitive(SkillSubmission& submission) {
    json::Value& evidence = submission.manifest.review_evidence;
    if (!evidence.is_object()) evidence = json::Value::object();
    evidence["sensitive"] = true;
}

}  // namespace talix::skills_catalog
