#include "artifacts/migrations.h"

#include "artifacts/record.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"

namespace talix::artifacts::migrations {

namespace {

// Once a version has been applied anywhere its text is fixed: the stored
// checksum covers every byte of it.
constexpr std::string_view VERSION_1 = R"sql(
CREATE TABLE IF NOT EXISTS artifact_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, applied_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS artifact_records (
  artifact_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0,
  conflict_state TEXT NOT NULL DEFAULT 'clean',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifact_records_project_updated ON artifact_records (project_id, tombstone, updated_at, artifact_id);
CREATE TABLE IF NOT EXISTS artifact_revisions (
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (artifact_id, revision, content_hash)
);
CREATE TABLE IF NOT EXISTS artifact_conflicts (
  conflict_id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (artifact_id, incoming_revision, existing_hash, incoming_hash)
);
CREATE TABLE IF NOT EXISTS artifact_blob_manifests (
  blob_id TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_blob_chunks (
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (blob_id, chunk_index),
  FOREIGN KEY (blob_id) REFERENCES artifact_blob_manifests (blob_id)
);
)sql";

constexpr std::string_view VERSION_2 = R"sql(
ALTER TABLE artifact_conflicts ADD COLUMN incoming_record_json TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN status TEXT NOT NULL DEFAULT 'open';
ALTER TABLE artifact_conflicts ADD COLUMN resolution TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN resolved_at TEXT;
CREATE INDEX IF NOT EXISTS idx_artifact_conflicts_open ON artifact_conflicts (artifact_id, status, created_at);
)sql";

constexpr std::string_view VERSION_3 = R"sql(
ALTER TABLE artifact_records ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_revisions ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_conflicts ADD COLUMN owner_account_ref TEXT;
ALTER TABLE artifact_blob_manifests ADD COLUMN owner_account_ref TEXT;
CREATE INDEX IF NOT EXISTS idx_artifact_records_owner_project_updated ON artifact_records (owner_account_ref, project_id, tombstone, updated_at, artifact_id);
CREATE INDEX IF NOT EXISTS idx_artifact_revisions_owner ON artifact_revisions (owner_account_ref, artifact_id, revision);
CREATE INDEX IF NOT EXISTS idx_artifact_conflicts_owner_open ON artifact_conflicts (owner_account_ref, artifact_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_artifact_blob_manifests_owner ON artifact_blob_manifests (owner_account_ref, updated_at, blob_id);
)sql";

// Rows written before accounts existed, or whose owner is no canonical
// reference, move to quarantine tables and never reach the live tables, so
// no later sign-in can claim them. No stored chunk is trusted: the old
// chunk paths were not under the owner's folder.
constexpr std::string_view VERSION_4 = R"sql(
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_records (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL,
  conflict_state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_revisions (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_conflicts (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  conflict_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  incoming_record_json TEXT,
  status TEXT NOT NULL,
  resolution TEXT,
  resolved_at TEXT,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_blob_manifests (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  blob_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_legacy_quarantine_blob_chunks (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  owner_account_ref TEXT,
  quarantine_reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);

CREATE TEMP TABLE artifact_valid_account_refs_v4 (owner_account_ref TEXT PRIMARY KEY);
INSERT OR IGNORE INTO artifact_valid_account_refs_v4 (owner_account_ref)
SELECT owner_account_ref FROM (
  SELECT owner_account_ref FROM artifact_records
  UNION ALL SELECT owner_account_ref FROM artifact_revisions
  UNION ALL SELECT owner_account_ref FROM artifact_conflicts
  UNION ALL SELECT owner_account_ref FROM artifact_blob_manifests
)
WHERE owner_account_ref IS NOT NULL
  AND substr(owner_account_ref, 1, 8) = 'account.'
  AND length(owner_account_ref) BETWEEN 9 AND 27
  AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'
  AND substr(owner_account_ref, 9, 1) GLOB '[1-9]';

INSERT INTO artifact_legacy_quarantine_records (
  artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json,
  authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state,
  created_at, updated_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json,
  authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state,
  created_at, updated_at, owner_account_ref, 'missing-authenticated-owner', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_records
WHERE owner_account_ref IS NULL OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

INSERT INTO artifact_legacy_quarantine_revisions (
  artifact_id, revision, content_hash, record_json, created_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT v.artifact_id, v.revision, v.content_hash, v.record_json, v.created_at, v.owner_account_ref,
  CASE WHEN v.owner_account_ref IS NULL OR v.owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
    THEN 'missing-authenticated-owner' ELSE 'owner-record-binding-missing' END,
  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_revisions v
WHERE v.owner_account_ref IS NULL
  OR v.owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  OR NOT EXISTS (SELECT 1 FROM artifact_records r
                 WHERE r.owner_account_ref = v.owner_account_ref AND r.artifact_id = v.artifact_id);

INSERT INTO artifact_legacy_quarantine_conflicts (
  conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash, winner_hash, rule, created_at,
  incoming_record_json, status, resolution, resolved_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT c.conflict_id, c.artifact_id, c.incoming_revision, c.existing_hash, c.incoming_hash, c.winner_hash, c.rule,
  c.created_at, c.incoming_record_json, c.status, c.resolution, c.resolved_at, c.owner_account_ref,
  CASE WHEN c.owner_account_ref IS NULL OR c.owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
    THEN 'missing-authenticated-owner' ELSE 'owner-record-binding-missing' END,
  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_conflicts c
WHERE c.owner_account_ref IS NULL
  OR c.owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  OR NOT EXISTS (SELECT 1 FROM artifact_records r
                 WHERE r.owner_account_ref = c.owner_account_ref AND r.artifact_id = c.artifact_id);

INSERT INTO artifact_legacy_quarantine_blob_manifests (
  blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type, manifest_json, status,
  created_at, updated_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type, manifest_json, status,
  created_at, updated_at, owner_account_ref, 'missing-authenticated-owner', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_blob_manifests
WHERE owner_account_ref IS NULL OR owner_account_ref NOT IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

INSERT INTO artifact_legacy_quarantine_blob_chunks (
  blob_id, chunk_index, sha256, byte_length, stored_path, created_at, owner_account_ref, quarantine_reason, quarantined_at)
SELECT c.blob_id, c.chunk_index, c.sha256, c.byte_length, c.stored_path, c.created_at, m.owner_account_ref,
  CASE WHEN m.owner_account_ref IS NOT NULL AND m.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
    THEN 'legacy-unscoped-storage-path' ELSE 'manifest-missing-authenticated-owner' END,
  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM artifact_blob_chunks c LEFT JOIN artifact_blob_manifests m ON m.blob_id = c.blob_id;

CREATE TABLE artifact_blob_manifests_v4 (
  owner_account_ref TEXT NOT NULL CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) GLOB '[1-9]'),
  blob_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  file_name TEXT,
  media_type TEXT,
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, blob_id)
);
INSERT INTO artifact_blob_manifests_v4 (
  owner_account_ref, blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type, manifest_json,
  status, created_at, updated_at)
SELECT owner_account_ref, blob_id, sha256, byte_length, chunk_size, chunk_count, file_name, media_type, manifest_json,
  'pending', created_at, updated_at
FROM artifact_blob_manifests
WHERE owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

CREATE TABLE artifact_blob_chunks_v4 (
  owner_account_ref TEXT NOT NULL CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) GLOB '[1-9]'),
  blob_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, blob_id, chunk_index),
  FOREIGN KEY (owner_account_ref, blob_id) REFERENCES artifact_blob_manifests_v4 (owner_account_ref, blob_id) ON DELETE CASCADE
);

CREATE TABLE artifact_records_v4 (
  owner_account_ref TEXT NOT NULL CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) GLOB '[1-9]'),
  artifact_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT,
  tags_json TEXT NOT NULL,
  document_type TEXT,
  blocks_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  authoring_agent_id TEXT,
  local_path TEXT,
  blob_id TEXT,
  content_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0,
  conflict_state TEXT NOT NULL DEFAULT 'clean',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, artifact_id)
);
INSERT INTO artifact_records_v4 (
  owner_account_ref, artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json,
  authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, updated_at)
SELECT owner_account_ref, artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json,
  authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, updated_at
FROM artifact_records
WHERE owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4);

CREATE TABLE artifact_revisions_v4 (
  owner_account_ref TEXT NOT NULL CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) GLOB '[1-9]'),
  artifact_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, artifact_id, revision, content_hash),
  FOREIGN KEY (owner_account_ref, artifact_id) REFERENCES artifact_records_v4 (owner_account_ref, artifact_id) ON DELETE CASCADE
);
INSERT INTO artifact_revisions_v4 (owner_account_ref, artifact_id, revision, content_hash, record_json, created_at)
SELECT v.owner_account_ref, v.artifact_id, v.revision, v.content_hash, v.record_json, v.created_at
FROM artifact_revisions v
WHERE v.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND EXISTS (SELECT 1 FROM artifact_records_v4 r
              WHERE r.owner_account_ref = v.owner_account_ref AND r.artifact_id = v.artifact_id);

CREATE TABLE artifact_conflicts_v4 (
  owner_account_ref TEXT NOT NULL CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) GLOB '[1-9]'),
  conflict_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  winner_hash TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  incoming_record_json TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  resolution TEXT,
  resolved_at TEXT,
  PRIMARY KEY (owner_account_ref, conflict_id),
  UNIQUE (owner_account_ref, artifact_id, incoming_revision, existing_hash, incoming_hash),
  FOREIGN KEY (owner_account_ref, artifact_id) REFERENCES artifact_records_v4 (owner_account_ref, artifact_id) ON DELETE CASCADE
);
INSERT INTO artifact_conflicts_v4 (
  owner_account_ref, conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash, winner_hash, rule,
  created_at, incoming_record_json, status, resolution, resolved_at)
SELECT c.owner_account_ref, c.conflict_id, c.artifact_id, c.incoming_revision, c.existing_hash, c.incoming_hash,
  c.winner_hash, c.rule, c.created_at, c.incoming_record_json, c.status, c.resolution, c.resolved_at
FROM artifact_conflicts c
WHERE c.owner_account_ref IN (SELECT owner_account_ref FROM artifact_valid_account_refs_v4)
  AND EXISTS (SELECT 1 FROM artifact_records_v4 r
              WHERE r.owner_account_ref = c.owner_account_ref AND r.artifact_id = c.artifact_id);

DROP TABLE artifact_blob_chunks;
DROP TABLE artifact_blob_manifests;
DROP TABLE artifact_revisions;
DROP TABLE artifact_conflicts;
DROP TABLE artifact_records;
ALTER TABLE artifact_blob_manifests_v4 RENAME TO artifact_blob_manifests;
ALTER TABLE artifact_blob_chunks_v4 RENAME TO artifact_blob_chunks;
ALTER TABLE artifact_records_v4 RENAME TO artifact_records;
ALTER TABLE artifact_revisions_v4 RENAME TO artifact_revisions;
ALTER TABLE artifact_conflicts_v4 RENAME TO artifact_conflicts;
CREATE INDEX IF NOT EXISTS idx_artifact_records_owner_project_updated ON artifact_records (owner_account_ref, project_id, tombstone, updated_at, artifact_id);
CREATE INDEX IF NOT EXISTS idx_artifact_revisions_owner ON artifact_revisions (owner_account_ref, artifact_id, revision);
CREATE INDEX IF NOT EXISTS idx_artifact_conflicts_owner_open ON artifact_conflicts (owner_account_ref, artifact_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_artifact_blob_manifests_owner ON artifact_blob_manifests (owner_account_ref, updated_at, blob_id);
CREATE INDEX IF NOT EXISTS idx_artifact_blob_chunks_owner ON artifact_blob_chunks (owner_account_ref, blob_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_artifact_legacy_quarantine_records_identity ON artifact_legacy_quarantine_records (artifact_id, quarantined_at);
CREATE INDEX IF NOT EXISTS idx_artifact_legacy_quarantine_blobs_identity ON artifact_legacy_quarantine_blob_manifests (blob_id, quarantined_at);
DROP TABLE artifact_valid_account_refs_v4;
)sql";

// The records newest first by creation, for the paged read.
constexpr std::string_view VERSION_5 = R"sql(
CREATE INDEX IF NOT EXISTS idx_artifact_records_owner_created ON artifact_records (owner_account_ref, created_at, artifact_id);
)sql";

}  // namespace

std::string_view script(int version) {
    switch (version) {
        case 1: return VERSION_1;
        case 2: return VERSION_2;
        case 3: return VERSION_3;
        case 4: return VERSION_4;
        case 5: return VERSION_5;
        default: return {};
    }
}

std::string hex_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<void> apply_version(storage::Connection& db, int version, std::string_view script_text) {
    const std::string checksum = hex_sha256(script_text);
    // Every store opening asks this for each version: kept prepared.
    const auto stored = TRY(db.query_one_cached(
        "SELECT checksum FROM artifact_schema_migrations WHERE version = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, version));
    if (stored) {
        if (*stored == checksum) return {};
        return fail("artifact migration checksum drift for version " + std::to_string(version));
    }
    TRY(db.exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<void> {
        TRY(db.exec(script_text));
        TRY(db.execute("INSERT INTO artifact_schema_migrations (version, checksum, applied_at) VALUES (?1, ?2, ?3)",
                       version, checksum, now_rfc3339()));
        return {};
    }();
    if (!body) {
        (void)db.exec("ROLLBACK");
        return body;
    }
    return db.exec("COMMIT");
}

Result<void> apply(storage::Connection& db) {
    TRY(db.exec("CREATE TABLE IF NOT EXISTS artifact_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT "
                "NOT NULL, applied_at TEXT NOT NULL)"));
    for (int version = 1; version <= LATEST_VERSION; ++version) TRY(apply_version(db, version, script(version)));
    return {};
}

}  // namespace talix::artifacts::migrations
