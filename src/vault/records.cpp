#include "vault/records.h"

#include <nlohmann/json.hpp>

namespace talix::vault {
namespace records_detail {

json::Ordered optional_text(const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

template <class T>
json::Ordered array_of(const std::vector<T>& items) {
    json::Ordered out = json::Ordered::array();
    for (const T& item : items) {
        json::Ordered one;
        to_json(one, item);
        out.push_back(std::move(one));
    }
    return out;
}

json::Ordered text_array(const std::vector<std::string>& items) {
    json::Ordered out = json::Ordered::array();
    for (const std::string& item : items) out.push_back(item);
    return out;
}

}  // namespace records_detail

void to_json(json::Ordered& out, const ApiVaultEntry& e) {
    out = json::Ordered::object();
    out["entryId"] = e.entry_id;
    out["providerId"] = e.provider_id;
    out["providerLabel"] = e.provider_label;
    out["friendlyLabel"] = e.friendly_label;
    out["credentialKind"] = e.credential_kind;
    out["priority"] = e.priority;
    out["isDefault"] = e.is_default;
    out["healthState"] = e.health_state;
    out["capabilities"] = records_detail::text_array(e.capabilities);
    out["quotaState"] = e.quota_state;
    out["quotaDetail"] = records_detail::optional_text(e.quota_detail);
    out["deviceId"] = e.device_id;
    out["deviceAvailability"] = e.device_availability;
    out["syncPolicy"] = e.sync_policy;
    out["secretSyncState"] = e.secret_sync_state;
    out["status"] = e.status;
    out["revision"] = e.revision;
    out["lastVerifiedAt"] = records_detail::optional_text(e.last_verified_at);
    out["createdAt"] = e.created_at;
    out["updatedAt"] = e.updated_at;
    out["source"] = e.source;
    out["localSecretState"] = e.local_secret_state;
    out["healthReason"] = records_detail::optional_text(e.health_reason);
}

void to_json(json::Ordered& out, const ApiVaultReceipt& r) {
    out = json::Ordered::object();
    out["receiptId"] = r.receipt_id;
    out["requestId"] = r.request_id;
    out["action"] = r.action;
    out["entryId"] = records_detail::optional_text(r.entry_id);
    out["providerId"] = records_detail::optional_text(r.provider_id);
    out["result"] = r.result;
    out["detailCode"] = r.detail_code;
    out["occurredAt"] = r.occurred_at;
}

void to_json(json::Ordered& out, const ApiVaultLegacyCandidate& c) {
    out = json::Ordered::object();
    out["quarantineId"] = c.quarantine_id;
    out["providerId"] = c.provider_id;
    out["providerLabel"] = c.provider_label;
    out["credentialKind"] = c.credential_kind;
    out["ownership"] = c.ownership;
    out["status"] = c.status;
    out["updatedAt"] = c.updated_at;
}

void to_json(json::Ordered& out, const ApiVaultSnapshot& s) {
    out = json::Ordered::object();
    out["accountRef"] = s.account_ref;
    out["deviceId"] = s.device_id;
    out["localEntries"] = records_detail::array_of(s.local_entries);
    out["remoteMetadata"] = records_detail::array_of(s.remote_metadata);
    out["receipts"] = records_detail::array_of(s.receipts);
    out["legacyCandidates"] = records_detail::array_of(s.legacy_candidates);
    out["cleanupPendingCount"] = s.cleanup_pending_count;
    out["metadataSyncSupported"] = s.metadata_sync_supported;
    out["secretSyncSupported"] = s.secret_sync_supported;
    out["secretSyncMessage"] = s.secret_sync_message;
    out["updatedAt"] = s.updated_at;
}

void to_json(json::Ordered& out, const ApiVaultMutationOutcome& o) {
    out = json::Ordered::object();
    json::Ordered snapshot;
    to_json(snapshot, o.snapshot);
    out["snapshot"] = std::move(snapshot);
    out["receiptId"] = o.receipt_id;
    out["idempotent"] = o.idempotent;
}

void to_json(json::Ordered& out, const RevealedApiVaultSecret& r) {
    out = json::Ordered::object();
    out["entryId"] = r.entry_id;
    out["providerId"] = r.provider_id;
    out["value"] = std::string(r.value.reveal());
}

void to_json(json::Ordered& out, const VaultOwnerLockState& s) {
    out = json::Ordered::object();
    out["unlocked"] = s.unlocked;
}

void to_json(json::Ordered& out, const NodeAgentKeyEntry& e) {
    out = json::Ordered::object();
    out["keyId"] = e.key_id;
    out["agentId"] = e.agent_id;
    out["label"] = e.label;
    out["scopes"] = records_detail::text_array(e.scopes);
    out["state"] = e.state;
    out["revision"] = e.revision;
    out["createdAt"] = e.created_at;
    out["updatedAt"] = e.updated_at;
    out["revokedAt"] = records_detail::optional_text(e.revoked_at);
    out["lastUsedAt"] = records_detail::optional_text(e.last_used_at);
}

void to_json(json::Ordered& out, const NodeAgentKeyReceipt& r) {
    out = json::Ordered::object();
    out["receiptId"] = r.receipt_id;
    out["requestId"] = r.request_id;
    out["action"] = r.action;
    out["keyId"] = records_detail::optional_text(r.key_id);
    out["result"] = r.result;
    out["detailCode"] = r.detail_code;
    out["occurredAt"] = r.occurred_at;
}

void to_json(json::Ordered& out, const NodeAgentKeySnapshot& s) {
    out = json::Ordered::object();
    out["accountRef"] = s.account_ref;
    out["keys"] = records_detail::array_of(s.keys);
    out["receipts"] = records_detail::array_of(s.receipts);
    out["receiptId"] = s.receipt_id;
    out["idempotent"] = s.idempotent;
    out["updatedAt"] = s.updated_at;
}

void to_json(json::Ordered& out, const NodeAgentKeyMutationOutcome& o) {
    out = json::Ordered::object();
    json::Ordered entry;
    to_json(entry, o.entry);
    out["entry"] = std::move(entry);
    if (o.revealed_key) out["revealedKey"] = std::string(o.revealed_key->reveal());
    out["receiptId"] = o.receipt_id;
    out["idempotent"] = o.idempotent;
}

}  // namespace talix::vault
