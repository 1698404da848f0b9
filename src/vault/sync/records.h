// The redacted vault sync projection: one device's vault entries without
// their secrets and its deletions, as shared with the user's trusted devices.
// Written with their keys in declared order ("grantId" and
// "authorizationReceiptId" left out when they have no value); read back
// strictly (every member known, present and of its type). Plain values; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::vault {

struct VaultSyncMetadataEntry {
    std::string vault_id;
    std::string entry_id;
    std::optional<std::string> grant_id;
    std::string metadata_kind;
    std::string label;
    std::string status;
    bool redacted = true;
    std::string provider;
    std::string key_kind;
    std::int64_t priority = 0;
    std::string selection_role;
    std::string health_state;
    std::vector<std::string> capabilities;
    std::string quota_state;
    std::string owner_account_ref;
    std::string owner_device_id;
    std::vector<std::string> availability;
    std::string sync_policy;
    bool secret_sync_authorized = false;
    std::optional<std::string> authorization_receipt_id;
    std::int64_t revision = 0;
    std::string updated_at;

    friend bool operator==(const VaultSyncMetadataEntry&, const VaultSyncMetadataEntry&) = default;
};

struct VaultSyncTombstone {
    std::string entry_id;
    std::string provider_id;
    std::int64_t revision = 0;
    std::string deleted_at;

    friend bool operator==(const VaultSyncTombstone&, const VaultSyncTombstone&) = default;
};

struct ApiVaultSyncProjection {
    std::string account_ref;
    std::string source_device_id;
    std::vector<VaultSyncMetadataEntry> entries;
    std::vector<VaultSyncTombstone> tombstones;
    std::string generated_at;

    friend bool operator==(const ApiVaultSyncProjection&, const ApiVaultSyncProjection&) = default;
};

// A local entry the export holds back: it stays on this device until it is
// repaired or removed, and the phone link says why.
struct VaultSyncHeldBack {
    std::string entry_id;
    std::string friendly_label;
    std::string provider_id;
    std::string provider_label;
    std::int64_t revision = 0;
    std::string code;     // the export's refusal, e.g. "vault_provider_metadata_requires_repair"
    std::string reason;   // the same in plain words
    bool repairable = false;  // repair_api_vault_sync_entry can bring it in line

    friend bool operator==(const VaultSyncHeldBack&, const VaultSyncHeldBack&) = default;
};

void to_json(json::Ordered& out, const VaultSyncHeldBack& held);
void to_json(json::Ordered& out, const VaultSyncMetadataEntry& entry);
void to_json(json::Ordered& out, const VaultSyncTombstone& tombstone);
void to_json(json::Ordered& out, const ApiVaultSyncProjection& projection);

// The same members as a key-sorted value (what hashes and event data use).
[[nodiscard]] json::Value entry_value(const VaultSyncMetadataEntry& entry);
[[nodiscard]] json::Value tombstone_value(const VaultSyncTombstone& tombstone);

// Reads an entry object: every one of the 22 members known, the 20 required
// ones present, texts, booleans, a signed 64-bit integer, arrays of texts;
// the two optional ones a text, null or absent. `shape_error` otherwise.
[[nodiscard]] Result<VaultSyncMetadataEntry> read_sync_entry(const json::Value& value, std::string_view shape_error);

}  // namespace talix::vault
