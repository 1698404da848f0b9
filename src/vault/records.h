// The vault's owner-facing records and their JSON forms (keys in declared
// order), the requests its store operations take, and the node agent key
// records. Every record shown to the interface is redacted by construction:
// none has a field for a keyring service name or locator, and only
// RevealedApiVaultSecret and a freshly made node key carry a secret, in a
// buffer wiped on release. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace talix::vault {

// The health reason of a key whose provider refused it on its live check
// (HTTP 401 or 403): it has to be replaced, not checked again.
inline constexpr std::string_view VAULT_PROVIDER_REFUSED_KEY = "provider_refused_key";

struct ApiVaultEntry {
    std::string entry_id;
    std::string provider_id;
    std::string provider_label;
    std::string friendly_label;
    std::string credential_kind;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string health_state;
    std::vector<std::string> capabilities;
    std::string quota_state;
    std::optional<std::string> quota_detail;
    std::string device_id;
    std::string device_availability;
    std::string sync_policy;
    std::string secret_sync_state;
    std::string status;
    std::int64_t revision = 0;
    std::optional<std::string> last_verified_at;
    std::string created_at;
    std::string updated_at;
    std::string source;
    std::string local_secret_state;
    // Why the last live check failed, when the provider said
    // (VAULT_PROVIDER_REFUSED_KEY); none after a check that passed.
    std::optional<std::string> health_reason;

    friend bool operator==(const ApiVaultEntry&, const ApiVaultEntry&) = default;
};

// One row as the vault itself reads it: the entry and where its secret is.
// Never leaves the core.
struct VaultEntryRecord {
    ApiVaultEntry entry;
    std::string secret_service;
    std::string secret_ref;
};

struct ApiVaultReceipt {
    std::string receipt_id;
    std::string request_id;
    std::string action;
    std::optional<std::string> entry_id;
    std::optional<std::string> provider_id;
    std::string result;
    std::string detail_code;
    std::string occurred_at;
};

struct ApiVaultLegacyCandidate {
    std::string quarantine_id;
    std::string provider_id;
    std::string provider_label;
    std::string credential_kind;
    std::string ownership;  // "this-account-unclaimed" or "unowned-needs-confirmation"
    std::string status;
    std::string updated_at;
};

inline constexpr const char* SECRET_SYNC_MESSAGE =
    "Secret transfer is unavailable until a trusted-device encryption grant is explicitly approved; only redacted "
    "metadata and tombstones sync now.";

struct ApiVaultSnapshot {
    std::string account_ref;
    std::string device_id;
    std::vector<ApiVaultEntry> local_entries;
    std::vector<ApiVaultEntry> remote_metadata;
    std::vector<ApiVaultReceipt> receipts;
    std::vector<ApiVaultLegacyCandidate> legacy_candidates;
    std::int64_t cleanup_pending_count = 0;
    bool metadata_sync_supported = true;
    bool secret_sync_supported = false;
    std::string secret_sync_message = SECRET_SYNC_MESSAGE;
    std::string updated_at;
};

struct ApiVaultMutationOutcome {
    ApiVaultSnapshot snapshot;
    std::string receipt_id;
    bool idempotent = false;
};

// What a receipt lookup reads back.
struct StoredOperation {
    std::string receipt_id;
    std::string request_hash;
    std::string action;
};

struct RevealedApiVaultSecret {
    std::string entry_id;
    std::string provider_id;
    SecretString value;
};

struct VaultOwnerLockState {
    bool unlocked = false;
};

// ---- store requests (validated by the store operations themselves)

struct CreateApiVaultEntryInput {
    std::string request_id;
    std::optional<std::string> provider;
    std::string friendly_label;
    SecretString secret;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

struct UpdateApiVaultEntryInput {
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

struct DeleteApiVaultEntryInput {
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
};

struct RetryApiVaultCleanupInput {
    std::string request_id;
    std::string entry_id;
};

struct ClaimApiVaultLegacyInput {
    std::string request_id;
    std::string quarantine_id;
    bool user_confirmed = false;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

// ---- node agent keys

struct NodeAgentKeyEntry {
    std::string key_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
    std::string state;
    std::int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> revoked_at;
    std::optional<std::string> last_used_at;
};

struct NodeAgentKeyReceipt {
    std::string receipt_id;
    std::string request_id;
    std::string action;
    std::optional<std::string> key_id;
    std::string result;
    std::string detail_code;
    std::string occurred_at;
};

struct NodeAgentKeySnapshot {
    std::string account_ref;
    std::vector<NodeAgentKeyEntry> keys;
    std::vector<NodeAgentKeyReceipt> receipts;
    std::string receipt_id;
    bool idempotent = false;
    std::string updated_at;
};

struct NodeAgentKeyMutationOutcome {
    NodeAgentKeyEntry entry;
    std::optional<SecretString> revealed_key;  // left out of the JSON when absent
    std::string receipt_id;
    bool idempotent = false;
};

void to_json(json::Ordered& out, const ApiVaultEntry& entry);
void to_json(json::Ordered& out, const ApiVaultReceipt& receipt);
void to_json(json::Ordered& out, const ApiVaultLegacyCandidate& candidate);
void to_json(json::Ordered& out, const ApiVaultSnapshot& snapshot);
void to_json(json::Ordered& out, const ApiVaultMutationOutcome& outcome);
void to_json(json::Ordered& out, const RevealedApiVaultSecret& revealed);
void to_json(json::Ordered& out, const VaultOwnerLockState& state);
void to_json(json::Ordered& out, const NodeAgentKeyEntry& entry);
void to_json(json::Ordered& out, const NodeAgentKeyReceipt& receipt);
void to_json(json::Ordered& out, const NodeAgentKeySnapshot& snapshot);
void to_json(json::Ordered& out, const NodeAgentKeyMutationOutcome& outcome);

}  // namespace talix::vault
