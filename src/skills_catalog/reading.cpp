#include "skills_catalog/reading.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <functional>

#include "base/unicode.h"
#include "skills_catalog/content.h"
#include "skills_catalog/records.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {
namespace {

enum class Column { text, optional_text, integer };

// Reads a column of exactly the declared kind: a value of another storage
// class (NULL included, unless optional) ends the read with an error.
Result<json::Value> reading_column(const storage::Statement& row, int index, Column kind) {
    const int type = sqlite3_column_type(row.handle(), index);
    if (kind == Column::optional_text && type == SQLITE_NULL) return json::Value(nullptr);
    if ((kind == Column::integer && type == SQLITE_INTEGER) ||
        (kind != Column::integer && type == SQLITE_TEXT)) {
        if (kind == Column::integer) return json::Value(row.column_int64(index));
        return json::Value(row.column_text(index));
    }
    static constexpr const char* NAMES[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", NAMES[type], index,
                            row.column_name(index)));
}

template <std::size_t N>
Result<json::Value> reading_row(const storage::Statement& row, const std::string_view (&keys)[N],
                                const Column (&kinds)[N]) {
    json::Value out = json::Value::object();
    for (std::size_t i = 0; i < N; ++i) out[std::string(keys[i])] = TRY(reading_column(row, static_cast<int>(i), kinds[i]));
    return out;
}

Result<json::Value> reading_all(storage::Connection& db, std::string_view sql, std::string_view owner,
                                const auto& keys, const auto& kinds,
                                const std::function<void(json::Value&)>& finish = {}) {
    auto rows = TRY(db.query_all_cached(
        sql,
        [&](const storage::Statement& row) -> Result<json::Value> {
            auto value = TRY(reading_row(row, keys, kinds));
            if (finish) finish(value);
            return value;
        },
        owner));
    json::Value out = json::Value::array();
    for (auto& row : rows) out.push_back(std::move(row));
    return out;
}

// Fetches and checks one stored file: its bytes must hash to the recorded
// digest (compared byte for byte) and be UTF-8.
Result<std::string> reading_blob(storage::Connection& db, const std::string& digest) {
    auto bytes = TRY(db.query_one_cached("SELECT bytes FROM skill_blobs WHERE digest=?1",
                                         [](const storage::Statement& row) { return row.column_blob(0); }, digest));
    if (!bytes) return fail("Query returned no rows");
    std::string text(bytes->begin(), bytes->end());
    if (sha(text) != digest) return fail("skill_blob_corrupt");
    if (!unicode::is_valid_utf8(text)) return fail("skill_file_not_utf8");
    return text;
}

}  // namespace

Result<json::Value> list(storage::Connection& db, std::string_view owner) {
    static constexpr std::string_view SKILL_KEYS[] = {
        "id",      "title", "description", "sourceKind", "trustState", "activeDigest", "revision", "digest",
        "version", "state", "createdBy",   "createdAt",  "author",     "fileCount",    "sensitive"};
    static constexpr Column SKILL_KINDS[] = {Column::text,    Column::text, Column::text, Column::text,
                                             Column::text,    Column::optional_text, Column::integer,
                                             Column::text,    Column::text, Column::text, Column::text,
                                             Column::text,    Column::text, Column::integer, Column::integer};
    auto skills = TRY(reading_all(
        db,
        "SELECT p.skill_id,json_extract(v.manifest_json,'$.title'),json_extract(v.manifest_json,'$.description'),"
        "p.source_kind,p.trust_state,p.active_digest,p.revision,v.digest,v.semantic_version,v.state,v.created_by,"
        "v.created_at,json_extract(v.manifest_json,'$.author'),json_array_length(json_extract(v.manifest_json,'$."
        "files')),COALESCE(s.sensitive,idl.sensitive,json_extract(v.manifest_json,'$.reviewEvidence.sensitive'),0) "
        "FROM skill_packages p JOIN skill_versions v ON v.owner_account_ref=p.owner_account_ref AND "
        "v.skill_id=p.skill_id LEFT JOIN skill_sensitivity s ON s.owner_account_ref=p.owner_account_ref AND "
        "s.skill_id=p.skill_id AND s.digest=v.digest LEFT JOIN skill_id_sensitivity idl ON "
        "idl.owner_account_ref=p.owner_account_ref AND idl.skill_id=p.skill_id WHERE p.owner_account_ref=?1 ORDER BY "
        "p.title,v.created_at DESC",
        owner, SKILL_KEYS, SKILL_KINDS,
        [](json::Value& row) { row["sensitive"] = row["sensitive"].get<std::int64_t>() == 1; }));
    static constexpr std::string_view RULE_KEYS[] = {"id",           "title",    "scope",  "projectId", "priority",
                                                     "activeDigest", "revision", "digest", "state",     "classification"};
    static constexpr Column RULE_KINDS[] = {Column::text, Column::text,    Column::text,          Column::optional_text,
                                            Column::integer, Column::optional_text, Column::integer,
                                            Column::text, Column::text,    Column::text};
    auto rules = TRY(reading_all(
        db,
        "SELECT s.rule_id,s.title,s.scope,s.project_id,s.priority,s.active_digest,s.revision,v.digest,v.state,"
        "v.classification FROM rule_sets s JOIN rule_versions v ON v.owner_account_ref=s.owner_account_ref AND "
        "v.rule_id=s.rule_id WHERE s.owner_account_ref=?1 ORDER BY s.priority DESC,s.title",
        owner, RULE_KEYS, RULE_KINDS));
    static constexpr std::string_view INSTALL_KEYS[] = {"skillId", "runtime", "machine", "targetPath", "digest", "state"};
    static constexpr Column INSTALL_KINDS[] = {Column::text, Column::text, Column::text,
                                               Column::text, Column::text, Column::text};
    auto installations = TRY(reading_all(
        db,
        "SELECT skill_id,runtime,machine,target_path,installed_digest,state FROM skill_installations WHERE "
        "owner_account_ref=?1",
        owner, INSTALL_KEYS, INSTALL_KINDS));
    static constexpr std::string_view RECEIPT_KEYS[] = {"kind", "id", "digest", "detail", "createdAt"};
    static constexpr Column RECEIPT_KINDS[] = {Column::text, Column::text, Column::optional_text, Column::text,
                                               Column::text};
    auto receipts = TRY(reading_all(db,
                                    "SELECT kind,item_id,digest,detail,created_at FROM skills_catalog_receipts WHERE "
                                    "owner_account_ref=?1 ORDER BY created_at DESC LIMIT 100",
                                    owner, RECEIPT_KEYS, RECEIPT_KINDS));
    json::Value out = json::Value::object();
    out["skills"] = std::move(skills);
    out["rules"] = std::move(rules);
    out["installations"] = std::move(installations);
    out["receipts"] = std::move(receipts);
    out["precedence"] = std::string(PRECEDENCE);
    return out;
}

Result<json::Value> read_skill(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                               const std::optional<std::string>& digest) {
    if (!ident(skill_id)) return fail("invalid_skill_id");
    struct Version {
        std::string digest, manifest_json, files_json, state;
    };
    const auto found = TRY(db.query_one_cached(
        "SELECT v.digest,v.manifest_json,v.files_json,v.state FROM skill_versions v JOIN skill_packages p ON "
        "p.owner_account_ref=v.owner_account_ref AND p.skill_id=v.skill_id WHERE v.owner_account_ref=?1 AND "
        "v.skill_id=?2 AND p.trust_state='approved' AND v.digest=COALESCE(?3,p.active_digest)",
        [](const storage::Statement& row) {
            return Version{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)};
        },
        owner, skill_id, digest));
    if (!found) return fail("skill_not_found");
    if (found->state != "approved") return fail("skill_not_approved");
    const auto entries = TRY(read_manifest_files(found->files_json));
    json::Value files = json::Value::array();
    for (const auto& entry : entries) {
        json::Value file = json::Value::object();
        file["path"] = entry.path;
        file["content"] = TRY(reading_blob(db, entry.sha256));
        files.push_back(std::move(file));
    }
    auto manifest = TRY(json::parse_strict(found->manifest_json));
    json::Value out = json::Value::object();
    out["digest"] = found->digest;
    out["manifest"] = std::move(manifest);
    out["files"] = std::move(files);
    return out;
}

Result<json::Value> read_rule(storage::Connection& db, std::string_view owner, std::string_view rule_id,
                              const std::optional<std::string>& project_id) {
    if (!ident(rule_id)) return fail("invalid_rule_id");
    struct Active {
        std::string digest, manifest_json, body, scope;
        std::optional<std::string> project_id;
    };
    const auto found = TRY(db.query_one_cached(
        "SELECT v.digest,v.manifest_json,v.body,s.scope,s.project_id FROM rule_sets s JOIN rule_versions v ON "
        "v.owner_account_ref=s.owner_account_ref AND v.rule_id=s.rule_id AND v.digest=s.active_digest WHERE "
        "s.owner_account_ref=?1 AND s.rule_id=?2 AND v.state='approved' AND v.classification='standard'",
        [](const storage::Statement& row) {
            return Active{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                          row.column_optional_text(4)};
        },
        owner, rule_id));
    if (!found) return fail("rule_not_found");
    if (found->scope == "project" && found->project_id != project_id) return fail("project_identity_required");
    auto manifest = TRY(json::parse_strict(found->manifest_json));
    json::Value out = json::Value::object();
    out["digest"] = found->digest;
    out["manifest"] = std::move(manifest);
    out["body"] = found->body;
    return out;
}

Result<json::Value> preview(storage::Connection& db, std::string_view owner, std::string_view kind,
                            std::string_view id, std::string_view digest) {
    if (!ident(id) || digest.size() != 64) return fail("invalid_preview_target");
    json::Value out = json::Value::object();
    if (kind == "rule") {
        struct Stored {
            std::string manifest_json, body;
        };
        auto found = db.query_one_cached(
            "SELECT manifest_json,body FROM rule_versions WHERE owner_account_ref=?1 AND rule_id=?2 AND digest=?3",
            [](const storage::Statement& row) { return Stored{row.column_text(0), row.column_text(1)}; }, owner, id,
            digest);
        if (!found || !*found) return fail("rule_version_not_found");
        out["manifest"] = TRY(json::parse_strict((*found)->manifest_json));
        out["digest"] = std::string(digest);
        out["body"] = (*found)->body;
        return out;
    }
    if (kind == "skill") {
        auto found = db.query_one_cached(
            "SELECT manifest_json FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3",
            [](const storage::Statement& row) { return row.column_text(0); }, owner, id, digest);
        if (!found || !*found) return fail("skill_version_not_found");
        const SkillManifest manifest = TRY(read_skill_manifest(**found));
        json::Value files = json::Value::array();
        for (const auto& entry : manifest.files) {
            json::Value file = json::Value::object();
            file["path"] = entry.path;
            file["sha256"] = entry.sha256;
            file["content"] = TRY(reading_blob(db, entry.sha256));
            files.push_back(std::move(file));
        }
        out["manifest"] = skill_manifest_value(manifest);
        out["digest"] = std::string(digest);
        out["files"] = std::move(files);
        return out;
    }
    return fail("invalid_preview_kind");
}

}  // namespace talix::skills_catalog
