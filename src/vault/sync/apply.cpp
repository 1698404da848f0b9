#include "vault/sync/apply.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/failpoint.h"
#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/vocabulary.h"

namespace talix::vault {

namespace apply_detail {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

constexpr std::array<std::string_view, 2> KEY_KINDS = {"api-key", "oauth-token"};
constexpr std::array<std::string_view, 4> STATUSES = {"active", "expired", "revoked", "deleted"};
constexpr std::array<std::string_view, 3> ROLES = {"default", "standard", "fallback"};
constexpr std::array<std::string_view, 6> HEALTH = {"unknown", "unverified", "healthy",
                                                    "degraded", "revoked", "invalid"};
constexpr std::array<std::string_view, 4> QUOTAS = {"unknown", "available", "limited", "exhausted"};
constexpr std::array<std::string_view, 4> AVAILABILITY = {"this-device", "trusted-desktop", "trusted-mobile",
                                                          "shared-talix-devices"};

Result<void> check_entry_body(const VaultSyncMetadataEntry& e, const ApiVaultSyncProjection& projection,
                              std::string_view owner) {
    if (e.vault_id != "vault." + std::string(owner) || e.metadata_kind != "api-key" || !e.redacted ||
        e.owner_account_ref != owner || e.owner_device_id != projection.source_device_id)
        return fail("vault_sync_metadata_authority_invalid");
    if (e.grant_id) TRY(validate_vault_contract_id(*e.grant_id, "vaultGrantId"));
    if (e.secret_sync_authorized || e.authorization_receipt_id) return fail("vault_sync_secret_transfer_not_authorized");
    const VaultProviderDefinition definition = TRY(provider_definition(e.provider));
    if (definition.id != e.provider) return fail("vault_sync_provider_not_canonical");
    TRY(validate_public_label("provider_label", definition.label, 80));
    TRY(validate_public_label("friendly_label", e.label, REMOTE_LABEL_LIMIT));
    if (!one_of(KEY_KINDS, e.key_kind) || !one_of(STATUSES, e.status) || !one_of(ROLES, e.selection_role) ||
        !one_of(HEALTH, e.health_state) || !one_of(QUOTAS, e.quota_state))
        return fail("vault_sync_metadata_enum_invalid");
    TRY(validate_priority(e.priority));
    if (e.revision < 1) return fail("vault_sync_revision_invalid");
    TRY(validate_timestamp(e.updated_at));
    const std::vector<std::string> normalized = TRY(validate_capabilities(e.capabilities));
    if (normalized.size() != e.capabilities.size()) return fail("vault_sync_provider_capability_mismatch");
    for (const auto& name : normalized) {
        if (std::find(definition.capabilities.begin(), definition.capabilities.end(), name) ==
            definition.capabilities.end())
            return fail("vault_sync_provider_capability_mismatch");
    }
    if (e.availability.empty() || e.availability.size() > AVAILABILITY.size())
        return fail("vault_sync_availability_invalid");
    std::set<std::string_view> seen;
    for (const auto& value : e.availability) {
        if (!one_of(AVAILABILITY, value) || !seen.insert(value).second) return fail("vault_sync_availability_invalid");
    }
    TRY(internal_sync_policy(e.sync_policy));
    if (e.selection_role == "default" && e.status != "active") return fail("vault_sync_default_must_be_active");
    return {};
}

}  // namespace apply_detail

Result<void> validate_vault_contract_id(std::string_view value, std::string_view field) {
    bool ok = value.size() >= 3 && value.size() <= 128 && value.front() >= 'a' && value.front() <= 'z';
    for (std::size_t i = 1; ok && i < value.size(); ++i) {
        const char c = value[i];
        ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    }
    if (!ok) return fail("Continuity " + std::string(field) + " is not a contract identifier");
    return {};
}

Result<void> validate_sync_projection_contents(const ApiVaultSyncProjection& projection,
                                               std::string_view expected_owner) {
    if (projection.account_ref != expected_owner) return fail("vault_sync_account_ref_mismatch");
    TRY(validate_device_id(projection.source_device_id));
    TRY(validate_timestamp(projection.generated_at));
    if (projection.entries.size() > MAX_SYNC_BATCH || projection.tombstones.size() > MAX_SYNC_BATCH)
        return fail("vault_sync_batch_too_large");
    std::set<std::string_view> entry_ids;
    std::size_t defaults = 0;
    for (const auto& entry : projection.entries) {
        TRY(validate_sync_entry_id(entry.entry_id));
        if (!entry_ids.insert(entry.entry_id).second) return fail("vault_sync_duplicate_entry_id");
        TRY(apply_detail::check_entry_body(entry, projection, expected_owner));
        if (entry.selection_role == "default") ++defaults;
    }
    if (defaults > 1) return fail("vault_sync_multiple_defaults");
    std::set<std::string_view> tombstone_ids;
    for (const auto& tombstone : projection.tombstones) {
        TRY(validate_sync_entry_id(tombstone.entry_id));
        if (!tombstone_ids.insert(tombstone.entry_id).second) return fail("vault_sync_duplicate_tombstone_id");
        if (entry_ids.contains(tombstone.entry_id)) return fail("vault_sync_entry_and_tombstone_conflict");
        const VaultProviderDefinition definition = TRY(provider_definition(tombstone.provider_id));
        if (definition.id != tombstone.provider_id || tombstone.revision < 1) return fail("vault_sync_tombstone_invalid");
        TRY(validate_timestamp(tombstone.deleted_at));
    }
    return {};
}

ApiVaultSyncProjection canonical_sync_projection(const ApiVaultSyncProjection& projection) {
    ApiVaultSyncProjection copy = projection;
    for (auto& entry : copy.entries) {
        std::sort(entry.capabilities.begin(), entry.capabilities.end());
        std::sort(entry.availability.begin(), entry.availability.end());
    }
    std::stable_sort(copy.entries.begin(), copy.entries.end(), [](const auto& a, const auto& b) {
        if (a.entry_id != b.entry_id) return a.entry_id < b.entry_id;
        return a.revision < b.revision;
    });
    std::stable_sort(copy.tombstones.begin(), copy.tombstones.end(), [](const auto& a, const auto& b) {
        if (a.entry_id != b.entry_id) return a.entry_id < b.entry_id;
        return a.revision < b.revision;
    });
    return copy;
}

Result<std::string> sync_projection_request_hash(const ApiVaultSyncProjection& projection) {
    json::Value canonical;
    try {
        const json::Ordered ordered = canonical_sync_projection(projection);
        canonical = json::Value::parse(ordered.dump());
    } catch (const std::exception&) {
        return fail("vault_sync_metadata_serialization_failed");
    }
    json::Value request = json::Value::object();
    request["action"] = APPLY_SYNC_ACTION;
    request["projection"] = std::move(canonical);
    return canonical_request_hash(request);
}

Result<bool> authenticated_vault_metadata_source(storage::Connection& db, std::string_view owner,
                                                 std::string_view device_id, std::string_view session_id) {
    TRY(validate_request_id(session_id));
    auto stmt = db.prepare(
        "SELECT trusted.scopes_json, session.scopes_json FROM ondova_trusted_devices AS trusted"
        " JOIN ondova_device_sessions AS session"
        " ON session.owner_account_ref = trusted.owner_account_ref AND session.trust_id = trusted.trust_id"
        " WHERE trusted.owner_account_ref = ?1 AND trusted.device_id = ?2 AND trusted.state = 'trusted'"
        " AND trusted.revoked_at IS NULL AND session.session_id = ?3 AND session.revoked_at IS NULL"
        " AND session.expires_at > ?4");
    if (!stmt) return fail("Unable to verify Vault sync trust: " + stmt.error());
    if (auto bound = stmt->bind_all(owner, device_id, session_id, now()); !bound)
        return fail("Unable to verify Vault sync session: " + bound.error());
    const auto grants_push = [](std::string_view text, std::string_view invalid) -> Result<bool> {
        json::Value scopes;
        try {
            scopes = json::Value::parse(text);
        } catch (const std::exception&) {
            return fail(std::string(invalid));
        }
        if (!scopes.is_array()) return fail(std::string(invalid));
        bool found = false;
        for (const auto& scope : scopes) {
            if (!scope.is_string()) return fail(std::string(invalid));
            found = found || scope.get_ref<const std::string&>() == "sync.push";
        }
        return found;
    };
    for (;;) {
        auto step = stmt->step();
        if (!step) return fail("Unable to verify Vault sync session: " + step.error());
        if (*step == storage::Step::Done) return false;
        const bool trusted = TRY(grants_push(stmt->column_view(0), "vault_sync_trust_scopes_invalid"));
        const bool session = TRY(grants_push(stmt->column_view(1), "vault_sync_session_scopes_invalid"));
        if (trusted && session) return true;
    }
}

namespace apply_detail {

constexpr std::string_view APPLY_SAVEPOINT = "talix_vault_sync_apply";

// The application's transaction: IMMEDIATE, so the write lock is taken
// before the first read (a deferred read-then-write fails at once with
// SQLITE_BUSY when another connection wrote in between); a savepoint when
// the caller already holds a transaction.
class ApplyScope {
public:
    static Result<ApplyScope> begin(storage::Connection& db) {
        const bool nested = !db.is_autocommit();
        auto begun = db.exec(nested ? "SAVEPOINT " + std::string(APPLY_SAVEPOINT) : std::string("BEGIN IMMEDIATE"));
        if (!begun) return fail("Unable to begin Vault metadata sync: " + begun.error());
        return ApplyScope(db, nested);
    }
    ApplyScope(ApplyScope&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)), m_nested(other.m_nested) {}
    ApplyScope& operator=(ApplyScope&&) = delete;
    ~ApplyScope() { abandon(); }

    Result<void> commit() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        auto done = db->exec(m_nested ? "RELEASE " + std::string(APPLY_SAVEPOINT) : std::string("COMMIT"));
        if (done) return {};
        m_db = db;
        abandon();
        return fail("Unable to commit Vault metadata sync: " + done.error());
    }
    void abandon() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        if (db == nullptr || db->is_autocommit()) return;
        const std::string name(APPLY_SAVEPOINT);
        static_cast<void>(db->exec(m_nested ? "ROLLBACK TO " + name + "; RELEASE " + name : std::string("ROLLBACK")));
    }

private:
    ApplyScope(storage::Connection& db, bool nested) : m_db(&db), m_nested(nested) {}
    storage::Connection* m_db;
    bool m_nested;
};

Result<void> apply_entry(storage::Connection& db, std::string_view owner, std::string_view source,
                         const VaultSyncMetadataEntry& e) {
    auto tombstone = db.query_one(
        "SELECT revision FROM vault_tombstones WHERE owner_account_ref = ?1 AND entry_id = ?2",
        [](const storage::Statement& s) { return s.column_int64(0); }, owner, e.entry_id);
    if (!tombstone) return fail("Unable to inspect Vault tombstone: " + tombstone.error());
    if (*tombstone && **tombstone >= e.revision) return {};
    const VaultProviderDefinition definition = TRY(provider_definition(e.provider));
    const std::string policy = TRY(internal_sync_policy(e.sync_policy));
    const std::string health = TRY(internal_health_state(e.health_state));
    const std::string status = TRY(internal_remote_status(e.status));
    std::string capabilities;
    try {
        capabilities = json::Value(e.capabilities).dump();
    } catch (const std::exception&) {
        return fail("vault_capabilities_serialization_failed");
    }
    const bool is_default = e.selection_role == "default";
    auto written = db.execute(
        "INSERT INTO vault_remote_metadata_projection (owner_account_ref, source_device_id, entry_id, provider_id,"
        " provider_label, friendly_label, credential_kind, priority, is_default, health_state, capabilities_json,"
        " quota_state, device_availability, sync_policy, status, revision, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'remote_metadata_only', ?13, ?14, ?15, ?16)"
        " ON CONFLICT (owner_account_ref, source_device_id, entry_id) DO UPDATE SET"
        " provider_id = excluded.provider_id, provider_label = excluded.provider_label,"
        " friendly_label = excluded.friendly_label, credential_kind = excluded.credential_kind,"
        " priority = excluded.priority, is_default = excluded.is_default, health_state = excluded.health_state,"
        " capabilities_json = excluded.capabilities_json, quota_state = excluded.quota_state,"
        " device_availability = excluded.device_availability, sync_policy = excluded.sync_policy,"
        " status = excluded.status, revision = excluded.revision, updated_at = excluded.updated_at"
        " WHERE excluded.revision > vault_remote_metadata_projection.revision",
        owner, source, e.entry_id, e.provider, definition.label, e.label,
        std::string_view(e.key_kind == "oauth-token" ? "oauth" : "api_key"), e.priority,
        std::int64_t{is_default ? 1 : 0}, health, capabilities, e.quota_state, policy, status, e.revision,
        e.updated_at);
    if (!written) return fail("Unable to apply remote Vault metadata: " + written.error());
    if (is_default && db.changes() == 1) {
        auto cleared = db.execute(
            "UPDATE vault_remote_metadata_projection SET is_default = 0 WHERE owner_account_ref = ?1"
            " AND source_device_id = ?2 AND entry_id <> ?3 AND is_default = 1",
            owner, source, e.entry_id);
        if (!cleared) return fail("Unable to reconcile remote Vault default selection: " + cleared.error());
    }
    return {};
}

Result<void> apply_tombstone(storage::Connection& db, std::string_view owner, std::string_view source,
                             const VaultSyncTombstone& t) {
    auto removed = db.execute(
        "DELETE FROM vault_remote_metadata_projection WHERE owner_account_ref = ?1 AND source_device_id = ?2"
        " AND entry_id = ?3 AND revision <= ?4",
        owner, source, t.entry_id, t.revision);
    if (!removed) return fail("Unable to apply remote Vault tombstone: " + removed.error());
    auto kept = db.execute(
        "INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, revision,"
        " deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, entry_id) DO UPDATE SET"
        " provider_id = excluded.provider_id, source_device_id = excluded.source_device_id,"
        " revision = excluded.revision, deleted_at = excluded.deleted_at"
        " WHERE excluded.revision > vault_tombstones.revision",
        owner, t.entry_id, t.provider_id, source, t.revision, t.deleted_at);
    if (!kept) return fail("Unable to retain remote Vault tombstone: " + kept.error());
    return {};
}

}  // namespace apply_detail

Result<ApiVaultMutationOutcome> apply_sync_projection_from_authenticated_push(
    VaultStore& store, const ApplyApiVaultSyncProjectionInput& input, const VaultPushSource& source) {
    const ApiVaultSyncProjection& projection = input.projection;
    const std::string& owner = store.owner_account_ref();
    TRY(validate_request_id(input.request_id));
    TRY(validate_sync_projection_contents(projection, owner));
    if (projection.source_device_id == store.device_id()) return fail("vault_sync_source_must_be_remote");
    TRY(validate_request_id(source.request_id));
    if (source.device_id != projection.source_device_id) return fail("vault_sync_authenticated_device_mismatch");
    storage::Connection& db = store.connection();
    if (!TRY(authenticated_vault_metadata_source(db, owner, source.device_id, source.session_id)))
        return fail("vault_sync_authenticated_session_not_authorized");
    const std::string request_hash = TRY(sync_projection_request_hash(projection));
    const auto existing = TRY(store.existing_operation(input.request_id, request_hash, APPLY_SYNC_ACTION));
    if (existing) return store.idempotent_outcome(*existing);
    const std::string occurred_at = now();
    std::string receipt_id = new_receipt_id();

    auto scope = TRY(apply_detail::ApplyScope::begin(db));
    for (const auto& entry : projection.entries)
        TRY(apply_detail::apply_entry(db, owner, projection.source_device_id, entry));
    TALIX_FAILPOINT("vault.sync_apply.entries_written");
    for (const auto& tombstone : projection.tombstones)
        TRY(apply_detail::apply_tombstone(db, owner, projection.source_device_id, tombstone));
    TRY(VaultStore::insert_receipt(db, owner, receipt_id, input.request_id, request_hash, APPLY_SYNC_ACTION,
                                   std::nullopt, std::nullopt, "applied",
                                   "vault_redacted_metadata_and_tombstones_applied", occurred_at));
    TRY(scope.commit());
    // Reported after the commit: the application and its receipt stay, and a
    // repeat of the request answers idempotently.
    ApiVaultSnapshot snapshot = TRY(store.snapshot());
    return ApiVaultMutationOutcome{std::move(snapshot), std::move(receipt_id), false};
}

}  // namespace talix::vault
