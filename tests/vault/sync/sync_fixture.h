// The base of the vault metadata sync suites: the vault suite's workspace
// (account 7, the private gnome-keyring, the vault's commands on the real
// dispatcher) with the sync command added, a trusted phone with a live
// session that may push, and builders of a valid remote projection that a
// case then breaks one member at a time. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../vault_fixture.h"
#include "vault/sync/apply.h"
#include "vault/sync/commands.h"
#include "vault/sync/records.h"

namespace talix::vault::sync_fixture {

inline constexpr const char* PHONE = "ondova.phone.0001";
inline constexpr const char* PHONE_SESSION = "session.phone.0001";
inline constexpr const char* PHONE_TRUST = "trust.phone.0001";
inline constexpr const char* T0 = "2026-03-01T10:00:00.000Z";

inline std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "" : r.error();
}

// A remote entry of account 7 from PHONE that passes every check.
inline VaultSyncMetadataEntry remote_entry(std::string entry_id, std::int64_t revision = 1) {
    VaultSyncMetadataEntry e;
    e.vault_id = "vault.account.7";
    e.entry_id = std::move(entry_id);
    e.metadata_kind = "api-key";
    e.label = "Phone key";
    e.status = "active";
    e.redacted = true;
    e.provider = "openai";
    e.key_kind = "api-key";
    e.priority = 0;
    e.selection_role = "standard";
    e.health_state = "healthy";
    e.capabilities = {"chat", "tools"};
    e.quota_state = "available";
    e.owner_account_ref = "account.7";
    e.owner_device_id = PHONE;
    e.availability = {"this-device", "trusted-mobile"};
    e.sync_policy = "shared-talix-devices";
    e.secret_sync_authorized = false;
    e.revision = revision;
    e.updated_at = T0;
    return e;
}

inline ApiVaultSyncProjection remote_projection(std::vector<VaultSyncMetadataEntry> entries = {},
                                                std::vector<VaultSyncTombstone> tombstones = {}) {
    return ApiVaultSyncProjection{"account.7", PHONE, std::move(entries), std::move(tombstones), T0};
}

class SyncSuite : public vault_fixture::VaultSuite {
protected:
    std::vector<dispatcher::CommandTable> extra_command_tables() override { return {sync_command_table()}; }

    // A trust of `device` for account 7 and one session of it.
    void trust(const std::string& device, const std::string& trust_id, const std::string& session,
               const std::string& trust_scopes = R"(["sync.push","sync.pull"])",
               const std::string& session_scopes = R"(["sync.push","sync.pull"])",
               const std::string& expires_at = "2999-01-01T00:00:00.000Z", const char* state = "trusted") {
        exec("INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind,"
             " platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id,"
             " runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at,"
             " trusted_by_device_id) VALUES ('account.7', '" + trust_id + "', '" + device +
             "', 'Phone', 'ondova', 'phone', 'android', 'Ed25519', 'key." + trust_id + "', 'AAAA', '" + trust_id + "', 'runtime.phone',"
             " 'app', '1', '[]', '" + trust_scopes + "', '" + state + "', 1, '" + T0 + "', 'talix.desktop')");
        exec("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id,"
             " scopes_json, issued_at, expires_at) VALUES ('account.7', '" + session + "', '" + trust_id +
             "', 'binding.phone', '" + session_scopes + "', '" + T0 + "', '" + expires_at + "')");
    }
    void trust_phone() { trust(PHONE, PHONE_TRUST, PHONE_SESSION); }

    static VaultPushSource phone_source() { return VaultPushSource{PHONE, PHONE_SESSION, "request.push.0001"}; }

    Result<ApiVaultMutationOutcome> apply(OpenStore& s, const std::string& request_id,
                                          const ApiVaultSyncProjection& projection,
                                          const VaultPushSource& source = phone_source()) {
        return apply_sync_projection_from_authenticated_push(
            *s.store, ApplyApiVaultSyncProjectionInput{request_id, projection}, source);
    }

    // The rows sync writes, summed: a refused application must leave them.
    std::int64_t sync_rows() {
        return count("SELECT (SELECT COUNT(*) FROM vault_remote_metadata_projection) +"
                     " (SELECT COUNT(*) FROM vault_tombstones) + (SELECT COUNT(*) FROM vault_operation_receipts)");
    }
};

}  // namespace talix::vault::sync_fixture
