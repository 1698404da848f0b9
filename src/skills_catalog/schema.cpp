#include "skills_catalog/schema.h"

#include <uuid/uuid.h>

#include <utility>

#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {
namespace {

constexpr std::string_view SCHEMA_MAIN = R"sql(
CREATE TABLE IF NOT EXISTS skill_packages (
  owner_account_ref TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_url TEXT,
  pinned_commit TEXT,
  license TEXT,
  publisher TEXT NOT NULL,
  trust_state TEXT NOT NULL CHECK(trust_state IN ('pending','approved','revoked','collision')),
  active_digest TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, skill_id)
);
CREATE TABLE IF NOT EXISTS skill_blobs (
  digest TEXT PRIMARY KEY,
  bytes BLOB NOT NULL CHECK(length(bytes) <= 262144)
);
CREATE TABLE IF NOT EXISTS skill_versions (
  owner_account_ref TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  semantic_version TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  files_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','approved','denied','revoked')),
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  reviewed_at TEXT,
  PRIMARY KEY (owner_account_ref, skill_id, digest),
  FOREIGN KEY (owner_account_ref, skill_id) REFERENCES skill_packages(owner_account_ref, skill_id)
);
CREATE TABLE IF NOT EXISTS skill_installations (
  owner_account_ref TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  runtime TEXT NOT NULL,
  machine TEXT NOT NULL,
  target_path TEXT NOT NULL,
  installed_digest TEXT NOT NULL,
  files_json TEXT NOT NULL,
  state TEXT NOT NULL,
  last_verified_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, skill_id, runtime, machine, target_path)
);
CREATE TABLE IF NOT EXISTS skill_local_publishers (
  owner_account_ref TEXT NOT NULL,
  key_id TEXT NOT NULL,
  runtime TEXT NOT NULL,
  machine TEXT NOT NULL,
  granted_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, key_id)
);
CREATE TABLE IF NOT EXISTS rule_sets (
  owner_account_ref TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  title TEXT NOT NULL,
  scope TEXT NOT NULL CHECK(scope IN ('global','project')),
  project_id TEXT,
  source_pointer TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  active_digest TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (owner_account_ref, rule_id)
);
CREATE TABLE IF NOT EXISTS rule_versions (
  owner_account_ref TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  body TEXT NOT NULL,
  classification TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','approved','denied','revoked')),
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, rule_id, digest),
  FOREIGN KEY (owner_account_ref, rule_id) REFERENCES rule_sets(owner_account_ref, rule_id)
);
CREATE TABLE IF NOT EXISTS skills_catalog_receipts (
  receipt_id TEXT PRIMARY KEY,
  owner_account_ref TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  digest TEXT,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skill_versions_review ON skill_versions(owner_account_ref, state);
CREATE INDEX IF NOT EXISTS idx_rule_versions_review ON rule_versions(owner_account_ref, state);
CREATE TRIGGER IF NOT EXISTS skill_blob_no_update BEFORE UPDATE ON skill_blobs
BEGIN SELECT RAISE(ABORT, 'immutable skill blob'); END;
CREATE TRIGGER IF NOT EXISTS skill_blob_no_delete BEFORE DELETE ON skill_blobs
BEGIN SELECT RAISE(ABORT, 'immutable skill blob'); END;
CREATE TRIGGER IF NOT EXISTS skill_version_content_immutable
BEFORE UPDATE OF digest, semantic_version, manifest_json, files_json, created_by, created_at ON skill_versions
BEGIN SELECT RAISE(ABORT, 'immutable skill version'); END;
CREATE TRIGGER IF NOT EXISTS rule_version_content_immutable
BEFORE UPDATE OF digest, manifest_json, body, classification, created_by, created_at ON rule_versions
BEGIN SELECT RAISE(ABORT, 'immutable rule version'); END;
CREATE TRIGGER IF NOT EXISTS catalog_receipt_no_update BEFORE UPDATE ON skills_catalog_receipts
BEGIN SELECT RAISE(ABORT, 'append-only receipt'); END;
CREATE TRIGGER IF NOT EXISTS catalog_receipt_no_delete BEFORE DELETE ON skills_catalog_receipts
BEGIN SELECT RAISE(ABORT, 'append-only receipt'); END;
)sql";

#define SCHEMA_SENSITIVITY_COLUMNS                                                                               \
    " skill_sensitivity (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, digest TEXT NOT NULL, "       \
    "sensitive INTEGER NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (owner_account_ref, skill_id, digest))"
#define SCHEMA_ID_SENSITIVITY_COLUMNS                                                                            \
    " skill_id_sensitivity (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, sensitive INTEGER NOT NULL, " \
    "updated_at TEXT NOT NULL, PRIMARY KEY (owner_account_ref, skill_id))"

constexpr std::string_view SCHEMA_SENSITIVITY =
    "CREATE TABLE IF NOT EXISTS" SCHEMA_SENSITIVITY_COLUMNS ";CREATE TABLE IF NOT EXISTS" SCHEMA_ID_SENSITIVITY_COLUMNS;

constexpr std::string_view SCHEMA_RENAME_OLD =
    "ALTER TABLE skill_sensitivity RENAME TO skill_sensitivity_pre_digest;CREATE TABLE" SCHEMA_SENSITIVITY_COLUMNS;

constexpr std::string_view SCHEMA_MOVE_OLD =
    "INSERT OR IGNORE INTO skill_sensitivity (owner_account_ref,skill_id,digest,sensitive,updated_at) "
    "SELECT o.owner_account_ref,o.skill_id,"
    "COALESCE(p.active_digest,(SELECT v.digest FROM skill_versions v WHERE v.owner_account_ref=o.owner_account_ref "
    "AND v.skill_id=o.skill_id ORDER BY v.created_at DESC LIMIT 1)) AS bound,o.sensitive,o.updated_at "
    "FROM skill_sensitivity_pre_digest o JOIN skill_packages p ON p.owner_account_ref=o.owner_account_ref "
    "AND p.skill_id=o.skill_id WHERE bound IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS" SCHEMA_ID_SENSITIVITY_COLUMNS ";"
    "INSERT OR IGNORE INTO skill_id_sensitivity (owner_account_ref,skill_id,sensitive,updated_at) "
    "SELECT o.owner_account_ref,o.skill_id,o.sensitive,o.updated_at FROM skill_sensitivity_pre_digest o "
    "JOIN skill_packages p ON p.owner_account_ref=o.owner_account_ref AND p.skill_id=o.skill_id "
    "WHERE o.sensitive=1 AND p.active_digest IS NULL AND NOT EXISTS (SELECT 1 FROM skill_versions v "
    "WHERE v.owner_account_ref=o.owner_account_ref AND v.skill_id=o.skill_id);"
    "DROP TABLE skill_sensitivity_pre_digest;";

#undef SCHEMA_SENSITIVITY_COLUMNS
#undef SCHEMA_ID_SENSITIVITY_COLUMNS

Result<std::int64_t> schema_count(storage::Connection& db, std::string_view sql) {
    auto count = TRY(db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }));
    return count.value_or(0);
}

std::string schema_receipt_id() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

}  // namespace

Result<DeferredTransaction> DeferredTransaction::begin(storage::Connection& db) {
    TRY(db.exec("BEGIN"));
    return DeferredTransaction(db);
}

DeferredTransaction::DeferredTransaction(DeferredTransaction&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)) {}

DeferredTransaction::~DeferredTransaction() {
    if (m_db != nullptr && !m_db->is_autocommit()) (void)m_db->exec("ROLLBACK");
}

Result<void> DeferredTransaction::commit() {
    storage::Connection* db = std::exchange(m_db, nullptr);
    auto committed = db->exec("COMMIT");
    if (!committed) {
        if (!db->is_autocommit()) (void)db->exec("ROLLBACK");
        return committed;
    }
    return {};
}

Result<void> initialize_schema(::talix::storage::Connection& db) {
    TRY(db.exec(SCHEMA_MAIN));
    TRY(db.exec(SCHEMA_SENSITIVITY));
    auto tx = TRY(DeferredTransaction::begin(db));
    const auto digest_columns =
        TRY(schema_count(db, "SELECT COUNT(*) FROM pragma_table_info('skill_sensitivity') WHERE name='digest'"));
    if (digest_columns != 1) TRY(db.exec(SCHEMA_RENAME_OLD));
    const auto old_tables = TRY(schema_count(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='skill_sensitivity_pre_digest'"));
    if (old_tables == 1) TRY(db.exec(SCHEMA_MOVE_OLD));
    return tx.commit();
}

Result<void> receipt(storage::Connection& db, std::string_view owner, std::string_view kind, std::string_view item_id,
                     const std::optional<std::string>& digest, std::string_view actor, std::string_view detail) {
    return db.execute_cached("INSERT INTO skills_catalog_receipts VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                             schema_receipt_id(), owner, kind, item_id, digest, actor, detail, now_rfc3339());
}

Result<void> import_receipt_once(storage::Connection& db, std::string_view owner, std::string_view kind,
                                 std::string_view item_id, const std::optional<std::string>& digest,
                                 std::string_view detail) {
    const auto exists = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM skills_catalog_receipts WHERE owner_account_ref=?1 AND kind=?2 AND item_id=?3 "
        "AND detail=?4 AND COALESCE(digest,'')=COALESCE(?5,''))",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, kind, item_id, detail, digest));
    if (exists.value_or(0) == 1) return {};
    return receipt(db, owner, kind, item_id, digest, "talix", detail);
}

}  // namespace talix::skills_catalog
