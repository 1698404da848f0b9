#include "vault/schema.h"

#include <string>

#include "common/ids.h"
#include "storage/sqlite.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace schema_detail {

// The owner reference rule of the tables that carry an owner check:
// "account." and 1 to 19 digits, the first 1 to 9.
#define TALIX_VAULT_OWNER_CHECK                                                                              \
    "CHECK (substr(owner_account_ref, 1, 8) = 'account.' AND length(owner_account_ref) BETWEEN 9 AND 27 " \
    "AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*' AND substr(owner_account_ref, 9, 1) BETWEEN '1' AND '9')"

#define TALIX_VAULT_HEALTH_STATES "('unverified', 'verified', 'degraded', 'revoked', 'unavailable', 'error')"
#define TALIX_VAULT_QUOTA_STATES "('unknown', 'available', 'limited', 'exhausted')"
#define TALIX_VAULT_SYNC_POLICIES                                                                       \
    "('local-device-only', 'encrypted-trusted-device-sync-pending-grant', 'desktop-only', 'mobile-only', " \
    "'shared-metadata')"

// Copies the provider setup's credential pointers into the quarantine; the
// two service names are spliced in (literals in the migration, parameters
// when the staging runs again).
#define TALIX_VAULT_LEGACY_STAGING(OAUTH_SERVICE, API_KEY_SERVICE)                                                \
    "INSERT OR IGNORE INTO vault_legacy_quarantine (quarantine_id, provider_id, provider_label, credential_kind, " \
    "secret_service, secret_ref, legacy_owner_account_ref, status, claimed_account_ref, source_revision, "       \
    "created_at, updated_at) "                                                                                    \
    "SELECT 'vault.legacy.' || lower(hex(randomblob(16))), "                                                      \
    "CASE WHEN k IN ('openai', 'openaicodex', 'codex') THEN 'openai' "                                            \
    "WHEN k = 'openrouter' THEN 'openrouter' "                                                                    \
    "WHEN k IN ('grok', 'xai', 'grokxai', 'xaigrok') THEN 'grok' "                                                \
    "WHEN k IN ('anthropic', 'claude') THEN 'anthropic' "                                                         \
    "WHEN k IN ('gemini', 'google', 'googlegemini') THEN 'gemini' "                                               \
    "ELSE replace(lower(trim(provider, ' ')), ' ', '-') END, "                                                    \
    "CASE WHEN k IN ('openai', 'openaicodex', 'codex') THEN 'OpenAI' "                                            \
    "WHEN k = 'openrouter' THEN 'OpenRouter' "                                                                    \
    "WHEN k IN ('grok', 'xai', 'grokxai', 'xaigrok') THEN 'Grok' "                                                \
    "WHEN k IN ('anthropic', 'claude') THEN 'Anthropic' "                                                         \
    "WHEN k IN ('gemini', 'google', 'googlegemini') THEN 'Google Gemini' "                                        \
    "ELSE trim(provider, ' ') END, "                                                                              \
    "CASE WHEN method = 'oauth' THEN 'oauth' ELSE 'api_key' END, "                                                \
    "CASE WHEN method = 'oauth' THEN " OAUTH_SERVICE " ELSE " API_KEY_SERVICE " END, "                            \
    "credential_ref, "                                                                                            \
    "CASE WHEN owner_account_id > 0 THEN 'account.' || owner_account_id ELSE NULL END, "                          \
    "'pending_claim', NULL, "                                                                                     \
    "CASE WHEN state_revision > 0 THEN state_revision ELSE 1 END, "                                               \
    "updated_at, updated_at "                                                                                     \
    "FROM (SELECT provider, method, credential_ref, owner_account_id, state_revision, updated_at, "               \
    "lower(replace(replace(replace(trim(provider, ' '), ' ', ''), '/', ''), '.', '')) AS k "                      \
    "FROM provider_state WHERE credential_ref IS NOT NULL AND trim(credential_ref, ' ') <> '')"

constexpr std::string_view MIGRATION_1 =
    "-- API-key vault: entries, receipts, tombstones, keyring clean-ups, remote metadata, legacy quarantine.\n"
    "CREATE TABLE IF NOT EXISTS vault_device_identity ("
    "id TEXT PRIMARY KEY CHECK (id = 'default'), "
    "device_id TEXT NOT NULL UNIQUE, "
    "created_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS vault_entries ("
    "owner_account_ref TEXT NOT NULL " TALIX_VAULT_OWNER_CHECK ", "
    "entry_id TEXT NOT NULL CHECK (entry_id GLOB 'vault.entry.*'), "
    "provider_id TEXT NOT NULL, "
    "provider_label TEXT NOT NULL, "
    "friendly_label TEXT NOT NULL, "
    "credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')), "
    "secret_service TEXT NOT NULL, "
    "secret_ref TEXT NOT NULL, "
    "priority INTEGER NOT NULL CHECK (priority BETWEEN 0 AND 10000), "
    "is_default INTEGER NOT NULL CHECK (is_default IN (0, 1)), "
    "health_state TEXT NOT NULL CHECK (health_state IN " TALIX_VAULT_HEALTH_STATES "), "
    "capabilities_json TEXT NOT NULL, "
    "quota_state TEXT NOT NULL CHECK (quota_state IN " TALIX_VAULT_QUOTA_STATES "), "
    "quota_detail TEXT, "
    "device_id TEXT NOT NULL, "
    "device_availability TEXT NOT NULL CHECK (device_availability IN ('local', 'remote_metadata_only', "
    "'unavailable')), "
    "sync_policy TEXT NOT NULL CHECK (sync_policy IN " TALIX_VAULT_SYNC_POLICIES "), "
    "secret_sync_state TEXT NOT NULL CHECK (secret_sync_state IN ('local-only', 'pending-grant', 'not-applicable', "
    "'unavailable')), "
    "status TEXT NOT NULL CHECK (status IN ('active', 'disabled', 'revoked', 'cleanup_pending', 'tombstoned')), "
    "revision INTEGER NOT NULL CHECK (revision > 0), "
    "last_verified_at TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "deleted_at TEXT, "
    "PRIMARY KEY (owner_account_ref, entry_id), "
    "UNIQUE (owner_account_ref, secret_service, secret_ref));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS vault_entries_one_default_per_owner ON vault_entries (owner_account_ref) "
    "WHERE is_default = 1 AND status = 'active';\n"
    "CREATE INDEX IF NOT EXISTS vault_entries_resolution_order ON vault_entries (owner_account_ref, status, "
    "health_state, is_default DESC, priority, provider_id, entry_id);\n"
    "CREATE TABLE IF NOT EXISTS vault_operation_receipts ("
    "owner_account_ref TEXT NOT NULL, "
    "receipt_id TEXT NOT NULL, "
    "request_id TEXT NOT NULL, "
    "request_hash TEXT NOT NULL, "
    "action TEXT NOT NULL, "
    "entry_id TEXT, "
    "provider_id TEXT, "
    "result TEXT NOT NULL, "
    "detail_code TEXT NOT NULL, "
    "occurred_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, receipt_id), "
    "UNIQUE (owner_account_ref, request_id), "
    "FOREIGN KEY (owner_account_ref, entry_id) REFERENCES vault_entries (owner_account_ref, entry_id) "
    "DEFERRABLE INITIALLY DEFERRED);\n"
    "CREATE INDEX IF NOT EXISTS vault_receipts_recent ON vault_operation_receipts (owner_account_ref, "
    "occurred_at DESC, receipt_id DESC);\n"
    "CREATE TABLE IF NOT EXISTS vault_tombstones ("
    "owner_account_ref TEXT NOT NULL, "
    "entry_id TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, "
    "source_device_id TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK (revision > 0), "
    "deleted_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, entry_id));\n"
    "CREATE TABLE IF NOT EXISTS vault_cleanup_queue ("
    "owner_account_ref TEXT NOT NULL, "
    "entry_id TEXT NOT NULL, "
    "secret_service TEXT NOT NULL, "
    "secret_ref TEXT NOT NULL, "
    "state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'failed')), "
    "attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0), "
    "last_error_code TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, entry_id), "
    "FOREIGN KEY (owner_account_ref, entry_id) REFERENCES vault_entries (owner_account_ref, entry_id));\n"
    "CREATE TABLE IF NOT EXISTS vault_remote_metadata_projection ("
    "owner_account_ref TEXT NOT NULL, "
    "source_device_id TEXT NOT NULL, "
    "entry_id TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, "
    "provider_label TEXT NOT NULL, "
    "friendly_label TEXT NOT NULL, "
    "credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')), "
    "priority INTEGER NOT NULL CHECK (priority BETWEEN 0 AND 10000), "
    "is_default INTEGER NOT NULL CHECK (is_default IN (0, 1)), "
    "health_state TEXT NOT NULL CHECK (health_state IN " TALIX_VAULT_HEALTH_STATES "), "
    "capabilities_json TEXT NOT NULL, "
    "quota_state TEXT NOT NULL CHECK (quota_state IN " TALIX_VAULT_QUOTA_STATES "), "
    "device_availability TEXT NOT NULL CHECK (device_availability IN ('remote_metadata_only', 'unavailable')), "
    "sync_policy TEXT NOT NULL CHECK (sync_policy IN " TALIX_VAULT_SYNC_POLICIES "), "
    "status TEXT NOT NULL CHECK (status IN ('active', 'disabled', 'revoked', 'tombstoned')), "
    "revision INTEGER NOT NULL CHECK (revision > 0), "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, source_device_id, entry_id));\n"
    "CREATE TABLE IF NOT EXISTS vault_legacy_quarantine ("
    "quarantine_id TEXT PRIMARY KEY CHECK (quarantine_id GLOB 'vault.legacy.*'), "
    "provider_id TEXT NOT NULL, "
    "provider_label TEXT NOT NULL, "
    "credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')), "
    "secret_service TEXT NOT NULL, "
    "secret_ref TEXT NOT NULL, "
    "legacy_owner_account_ref TEXT, "
    "status TEXT NOT NULL CHECK (status IN ('pending_claim', 'claimed', 'ignored', 'repair_required')), "
    "claimed_account_ref TEXT, "
    "source_revision INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "UNIQUE (secret_service, secret_ref));\n" TALIX_VAULT_LEGACY_STAGING(
        "'TALIX_OS_PROVIDER_OAUTH_TOKEN'", "'TALIX_OS_PROVIDER_SECRET'") ";\n";

constexpr std::string_view MIGRATION_2 =
    "-- Node agent keys: per-agent bearer keys of the node HTTP API (digest and keyring locator only).\n"
    "CREATE TABLE IF NOT EXISTS vault_agent_keys ("
    "owner_account_ref TEXT NOT NULL " TALIX_VAULT_OWNER_CHECK ", "
    "key_id TEXT NOT NULL CHECK (key_id GLOB 'vault.agent.key.*'), "
    "agent_id TEXT NOT NULL, "
    "label TEXT NOT NULL, "
    "scopes_json TEXT NOT NULL, "
    "key_hash TEXT NOT NULL CHECK (length(key_hash) = 64 AND key_hash NOT GLOB '*[^0-9a-f]*'), "
    "secret_service TEXT NOT NULL, "
    "secret_ref TEXT NOT NULL, "
    "state TEXT NOT NULL CHECK (state IN ('active', 'revoked')), "
    "revision INTEGER NOT NULL CHECK (revision > 0), "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "revoked_at TEXT, "
    "last_used_at TEXT, "
    "PRIMARY KEY (owner_account_ref, key_id), "
    "UNIQUE (owner_account_ref, agent_id), "
    "UNIQUE (owner_account_ref, secret_service, secret_ref));\n"
    "CREATE INDEX IF NOT EXISTS vault_agent_keys_auth_scan ON vault_agent_keys (owner_account_ref, key_id, state);\n"
    "CREATE TABLE IF NOT EXISTS vault_agent_key_receipts ("
    "owner_account_ref TEXT NOT NULL, "
    "receipt_id TEXT NOT NULL, "
    "request_id TEXT NOT NULL, "
    "request_hash TEXT NOT NULL, "
    "action TEXT NOT NULL, "
    "key_id TEXT, "
    "result TEXT NOT NULL, "
    "detail_code TEXT NOT NULL, "
    "occurred_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, receipt_id), "
    "UNIQUE (owner_account_ref, request_id), "
    "FOREIGN KEY (owner_account_ref, key_id) REFERENCES vault_agent_keys (owner_account_ref, key_id));\n"
    "CREATE INDEX IF NOT EXISTS vault_agent_key_receipts_recent ON vault_agent_key_receipts (owner_account_ref, "
    "occurred_at DESC, receipt_id DESC);\n";

constexpr std::string_view RESTAGING = TALIX_VAULT_LEGACY_STAGING("?1", "?2");

// The same staging made by the provider setup's own write, so a setup saved
// in a session is in the quarantine when it ends and the next start stages
// nothing. A write of provider_state with OR REPLACE would hand its conflict
// rule to the trigger's INSERT, so the trigger skips, rather than ignores,
// the pointers already staged: a claimed row is never replaced.
#define TALIX_VAULT_LEGACY_STAGING_TRIGGER(NAME, EVENT)                                                       \
    "CREATE TRIGGER IF NOT EXISTS " NAME " AFTER " EVENT " ON provider_state BEGIN " TALIX_VAULT_LEGACY_STAGING( \
        "'TALIX_OS_PROVIDER_OAUTH_TOKEN'", "'TALIX_OS_PROVIDER_SECRET'")                                         \
    " WHERE NOT EXISTS (SELECT 1 FROM vault_legacy_quarantine AS staged WHERE staged.secret_ref = credential_ref " \
    "AND staged.secret_service = CASE WHEN method = 'oauth' THEN 'TALIX_OS_PROVIDER_OAUTH_TOKEN' "               \
    "ELSE 'TALIX_OS_PROVIDER_SECRET' END); END;\n"

constexpr std::string_view STAGING_TRIGGERS =
    TALIX_VAULT_LEGACY_STAGING_TRIGGER("vault_legacy_staging_after_provider_insert", "INSERT")
        TALIX_VAULT_LEGACY_STAGING_TRIGGER("vault_legacy_staging_after_provider_update",
                                           "UPDATE OF provider, method, credential_ref");

#undef TALIX_VAULT_LEGACY_STAGING_TRIGGER

#undef TALIX_VAULT_LEGACY_STAGING
#undef TALIX_VAULT_SYNC_POLICIES
#undef TALIX_VAULT_QUOTA_STATES
#undef TALIX_VAULT_HEALTH_STATES
#undef TALIX_VAULT_OWNER_CHECK

}  // namespace schema_detail

// Why the last live check of an entry failed, when the provider said: its
// health stays "degraded" as every failed check leaves it, and the window
// words the reason ("provider_refused_key": the provider refused the key).
constexpr std::string_view MIGRATION_3 =
    "-- The reason of an entry's last failed live check.\n"
    "ALTER TABLE vault_entries ADD COLUMN health_reason TEXT;\n";

std::string_view migration_1_text() { return schema_detail::MIGRATION_1; }
std::string_view migration_2_text() { return schema_detail::MIGRATION_2; }

Result<void> apply_vault_migration(storage::Connection& db, std::int64_t version, std::string_view text) {
    const std::string checksum = hex_sha256(text);
    auto recorded = db.query_one("SELECT checksum FROM vault_schema_migrations WHERE version = ?1",
                                 [](const storage::Statement& s) { return s.column_text(0); }, version);
    if (!recorded) return fail("Unable to inspect Vault migration ledger: " + recorded.error());
    if (*recorded) {
        if (**recorded == checksum) return {};
        return fail("vault migration checksum drift for version " + std::to_string(version));
    }
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail("Unable to begin Vault migration: " + begun.error());
    const auto roll_back = [&] { (void)db.exec("ROLLBACK"); };
    if (auto applied = db.exec(text); !applied) {
        roll_back();
        return fail("Unable to apply Vault migration: " + applied.error());
    }
    if (auto recorded_now = db.execute(
            "INSERT INTO vault_schema_migrations (version, checksum, applied_at) VALUES (?1, ?2, ?3)", version,
            checksum, now_rfc3339());
        !recorded_now) {
        roll_back();
        return fail("Unable to record Vault migration: " + recorded_now.error());
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        // The transaction stays open on a failed COMMIT; end it so the
        // connection is usable again (no other rollback is issued).
        if (!db.is_autocommit()) roll_back();
        return fail("Unable to commit Vault migration: " + committed.error());
    }
    return {};
}

Result<std::string> ensure_device_identity(storage::Connection& db) {
    auto stored = db.query_one("SELECT device_id FROM vault_device_identity WHERE id = 'default'",
                               [](const storage::Statement& s) { return s.column_text(0); });
    if (!stored) return fail("Unable to read Vault device identity: " + stored.error());
    if (*stored) {
        TRY(validate_device_id(**stored));
        return std::move(**stored);
    }
    std::string device_id = new_device_id();
    if (auto inserted = db.execute(
            "INSERT INTO vault_device_identity (id, device_id, created_at) VALUES ('default', ?1, ?2)", device_id,
            now_rfc3339());
        !inserted)
        return fail("Unable to persist Vault device identity: " + inserted.error());
    return device_id;
}

Result<void> initialize_schema(storage::Connection& db) {
    if (auto ledger = db.exec(
            "CREATE TABLE IF NOT EXISTS vault_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, "
            "applied_at TEXT NOT NULL)");
        !ledger)
        return fail("Unable to initialize Vault migration ledger: " + ledger.error());
    TRY(apply_vault_migration(db, 1, schema_detail::MIGRATION_1));
    TRY(apply_vault_migration(db, 2, schema_detail::MIGRATION_2));
    TRY(apply_vault_migration(db, 3, MIGRATION_3));
    TRY(ensure_device_identity(db));
    // Made once; every later run finds them and writes nothing.
    if (auto triggers = db.exec(schema_detail::STAGING_TRIGGERS); !triggers)
        return fail("Unable to stage legacy provider metadata: " + triggers.error());
    if (auto staged = db.execute(schema_detail::RESTAGING, PROVIDER_OAUTH_TOKEN_SERVICE, PROVIDER_SECRET_SERVICE);
        !staged)
        return fail("Unable to stage legacy provider metadata: " + staged.error());
    return {};
}

}  // namespace talix::vault
