#include "ondova/vault_continuity.h"

#include <algorithm>
#include <optional>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/json.h"
#include "common/ids.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"
#include "vault/secret_store.h"
#include "vault/store.h"
#include "vault/sync/apply.h"
#include "vault/sync/events.h"
#include "vault/sync/projection.h"
#include "vault/vocabulary.h"
#include "workspace/workspace_root.h"

namespace talix::vault {

namespace {

using accounts::authority::ActiveAccountAuthority;
namespace ledger = ondova::ledger;

constexpr std::string_view EXPORT_SAVEPOINT = "talix_vault_continuity_export";

// One entry or tombstone of the projection on its way to an event; its data
// is built only once the event is known to be new (a pass with nothing new
// builds none).
struct ExportItem {
    std::string entry_id;
    std::string provider_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string time;
    const VaultSyncMetadataEntry* entry = nullptr;
    const VaultSyncTombstone* deletion = nullptr;
};

// The export's transaction. IMMEDIATE, so the write lock is held from the
// first read of the stream's end (a deferred read-then-write fails at once
// with SQLITE_BUSY when another connection wrote in between); a savepoint
// when the caller already holds a transaction (the served pull).
class ExportScope {
public:
    static Result<ExportScope> begin(storage::Connection& db) {
        const bool nested = !db.is_autocommit();
        auto begun = db.exec(nested ? "SAVEPOINT " + std::string(EXPORT_SAVEPOINT) : std::string("BEGIN IMMEDIATE"));
        if (!begun) return fail("Unable to begin Vault continuity export: " + begun.error());
        return ExportScope(db, nested);
    }
    ExportScope(ExportScope&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)), m_nested(other.m_nested) {}
    ExportScope& operator=(ExportScope&&) = delete;
    ~ExportScope() { abandon(); }

    Result<void> commit() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        auto done = db->exec(m_nested ? "RELEASE " + std::string(EXPORT_SAVEPOINT) : std::string("COMMIT"));
        if (done) return {};
        m_db = db;
        abandon();
        return fail("Unable to commit Vault continuity export: " + done.error());
    }
    void abandon() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        if (db == nullptr || db->is_autocommit()) return;
        const std::string name(EXPORT_SAVEPOINT);
        static_cast<void>(db->exec(m_nested ? "ROLLBACK TO " + name + "; RELEASE " + name : std::string("ROLLBACK")));
    }

private:
    ExportScope(storage::Connection& db, bool nested) : m_db(&db), m_nested(nested) {}
    storage::Connection* m_db;
    bool m_nested;
};

std::vector<ExportItem> export_items(const ApiVaultSyncProjection& projection) {
    std::vector<ExportItem> items;
    items.reserve(projection.entries.size() + projection.tombstones.size());
    for (const auto& entry : projection.entries)
        items.push_back({entry.entry_id, entry.provider, entry.revision, false, entry.updated_at, &entry, nullptr});
    for (const auto& tombstone : projection.tombstones)
        items.push_back({tombstone.entry_id, tombstone.provider_id, tombstone.revision, true, tombstone.deleted_at,
                         nullptr, &tombstone});
    std::stable_sort(items.begin(), items.end(), [](const ExportItem& a, const ExportItem& b) {
        if (a.revision != b.revision) return a.revision < b.revision;
        if (a.entry_id != b.entry_id) return a.entry_id < b.entry_id;
        return !a.tombstone && b.tombstone;
    });
    return items;
}

struct ExportRun {
    storage::Connection& db;
    ondova::crypto::ContinuityKeyStore& keys;
    const ondova::identity::OndovaInstallationIdentity& installation;
    const ondova::identity::OndovaSigningKey& key;
    const std::string& account_ref;
    const std::string& stream_id;
};

Result<ledger::ContinuityEventEnvelope> signed_event(const ExportRun& run, const ExportItem& item, std::string event_id,
                                                     std::int64_t sequence,
                                                     const std::optional<std::string>& previous) {
    const auto& installation = run.installation;
    ledger::ContinuityEventEnvelope envelope;
    envelope.event_id = event_id;
    envelope.stream_id = run.stream_id;
    envelope.stream_sequence = sequence;
    envelope.hlc = ledger::ContinuityHlc{item.time, 0, installation.device_id};
    envelope.occurred_at = item.time;
    envelope.entity_id = item.entry_id;
    envelope.revision = item.revision;
    envelope.tombstone = item.tombstone;
    envelope.origin = ledger::ContinuityOrigin{run.account_ref, "talix", installation.device_id,
                                               installation.runtime_id};
    envelope.correlation_id = item.entry_id;
    envelope.causation_id = std::move(event_id);
    envelope.payload.domain = std::string(VAULT_DOMAIN);
    envelope.payload.event_type = std::string(item.tombstone ? VAULT_TOMBSTONED : VAULT_UPSERTED);
    envelope.payload.entity_id = item.entry_id;
    envelope.payload.data = item.entry ? vault_upsert_data(*item.entry, installation.device_id)
                                       : vault_tombstone_data(*item.deletion, run.account_ref, installation.device_id);
    envelope.integrity.hash_algorithm = std::string(ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.previous_event_hash = previous;
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = installation.public_key.key_id;
    envelope.integrity.content_hash = TRY(ledger::continuity_content_hash(envelope));
    const std::string unsigned_text = TRY(ledger::canonical_signed_envelope(envelope));
    const json::Value unsigned_value = TRY(json::parse_strict(unsigned_text));
    const json::Value signature =
        TRY(ondova::identity::sign_ondova_value(unsigned_value, run.key, installation.public_key.key_id));
    envelope.signature = TRY(ledger::decode_signature_metadata_tree(signature));
    TRY(ondova::bridge::check_event_bounds(envelope));
    return envelope;
}

Result<std::int64_t> write_events(const ExportRun& run, const std::vector<ExportItem>& items) {
    auto& db = run.db;
    std::int64_t last = TRY(ledger::highest_stream_sequence(db, run.stream_id));
    std::optional<std::string> previous;
    if (last > 0) {
        previous = TRY(db.query_one_cached(
            "SELECT content_hash FROM ondova_continuity_ledger"
            " WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence = ?3",
            [](const storage::Statement& row) { return row.column_text(0); }, run.account_ref, run.stream_id, last));
    }
    const std::string& device_id = run.installation.device_id;
    std::int64_t count = 0;
    for (const auto& item : items) {
        std::string event_id = vault_continuity_event_id(run.account_ref, device_id, item.entry_id, item.revision,
                                                         item.tombstone ? "tombstone" : "upsert");
        // A published event is skipped without taking a sequence number, so
        // the stream stays contiguous; its stored hash is not compared.
        const auto known = TRY(db.query_one_cached(
            "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
            [](const storage::Statement&) { return true; }, run.account_ref, event_id));
        if (known) continue;
        ++last;
        const std::string& entry_id = item.entry_id;
        const std::string& provider_id = item.provider_id;
        const std::string& item_time = item.time;
        const auto envelope = TRY(signed_event(run, item, event_id, last, previous));
        const std::string received_at = now_rfc3339();
        TRY(ledger::insert_continuity_event(db, run.keys, envelope, received_at));
        const auto conflict = TRY(ondova::communications::apply_continuity_projection(db, run.keys, envelope));
        if (conflict) TRY(ledger::store_continuity_conflict(db, run.keys, *conflict, now_rfc3339()));
        const std::string request_id = vault_continuity_request_id("export", event_id);
        json::Value request = json::Value::object();
        request["action"] = EXPORT_SYNC_ACTION;
        request["eventId"] = event_id;
        request["contentHash"] = envelope.integrity.content_hash;
        const std::string request_hash = TRY(canonical_request_hash(request));
        TRY(VaultStore::insert_receipt(db, run.account_ref, "vault.receipt." + hex_sha256(request_id).substr(0, 32),
                                       request_id, request_hash, EXPORT_SYNC_ACTION, entry_id, provider_id, "queued",
                                       "vault_redacted_metadata_queued_for_authenticated_pull", item_time));
        previous = envelope.integrity.content_hash;
        ++count;
        if (count == 3) TALIX_FAILPOINT("vault.export.third_event");
    }
    return count;
}

}  // namespace

Result<std::int64_t> materialize_vault_continuity_events_for_authority(storage::Connection& db,
                                                                      const ActiveAccountAuthority& authority) {
    // The export reads no secret; the keyring store only opens the vault.
    OsVaultSecretStore secrets(TRY(workspace::workspace_root()));
    ondova::identity::OsOndovaSigningKeyStore signing_keys;
    return materialize_vault_continuity_events_for_authority_with_stores(db, authority, secrets, signing_keys);
}

Result<std::int64_t> materialize_vault_continuity_events_for_authority_with_stores(
    storage::Connection& db, const ActiveAccountAuthority& authority, VaultSecretStore& secrets,
    ondova::identity::OndovaSigningKeyStore& signing_keys) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string& account_ref = authority.owner_account_ref;
    auto store = TRY(VaultStore::open(db, account_ref, secrets));
    const ApiVaultSyncProjection projection = TRY(export_sync_projection(store));
    if (projection.entries.empty() && projection.tombstones.empty()) return 0;
    const auto installation = TRY(ondova::identity::ensure_ondova_installation_identity_with_store(db, signing_keys));
    const auto key = TRY(ondova::identity::ondova_signing_key(installation, signing_keys));
    const std::string stream_id = TRY(vault_continuity_stream_id(account_ref, installation.device_id));
    std::vector<ExportItem> items = export_items(projection);

    ondova::crypto::OsContinuityKeyStore keyring;
    ondova::crypto::OperationKeyCache keys(keyring);
    const ExportRun run{db, keys, installation, key, account_ref, stream_id};
    auto scope = TRY(ExportScope::begin(db));
    auto count = write_events(run, items);
    if (!count) {
        scope.abandon();
        return count;
    }
    TRY(scope.commit());
    // Reported after the commit: the events stay for the next pull.
    TRY(accounts::authority::assert_unchanged(db, authority));
    return count;
}

Result<std::int64_t> ingest_authenticated_vault_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
    const ActiveAccountAuthority& authority, const ondova::ledger::ContinuityAuthContext& auth,
    std::string_view request_id) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(validate_request_id(request_id));
    OsVaultSecretStore secrets(TRY(workspace::workspace_root()));
    auto store = TRY(VaultStore::open(db, authority.owner_account_ref, secrets));
    const VaultPushSource source{auth.trusted_device_id, auth.session_id, std::string(request_id)};
    std::int64_t count = 0;
    for (const auto& event : events) {
        auto projection =
            TRY(vault_projection_from_continuity_event(event, authority.owner_account_ref, auth.trusted_device_id));
        if (!projection) continue;
        ApplyApiVaultSyncProjectionInput input{vault_continuity_request_id("import", event.event_id),
                                               std::move(*projection)};
        TRY(apply_sync_projection_from_authenticated_push(store, input, source));
        ++count;
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return count;
}

}  // namespace talix::vault
