// The vault store of one owner on one connection: opened per command (the
// opening re-runs the schema step, so migrations are re-checked and new
// provider-setup pointers staged), it reads the snapshot and single entries,
// records idempotent receipts, and carries out every entry and node-key
// operation in the order of its two stores: the database and the keyring
// (through the VaultSecretStore it borrows). It borrows the connection and
// the secret store; used by one thread, for one operation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "vault/records.h"
#include "vault/secret_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

// Ties a verification to the exact secret it checked: SHA-256 of the nonce
// followed by the secret. Both arrays are wiped on release.
struct VerificationSecretBinding {
    std::array<std::uint8_t, 32> nonce{};
    std::array<std::uint8_t, 32> digest{};
    VerificationSecretBinding() = default;
    VerificationSecretBinding(const VerificationSecretBinding&) = default;
    VerificationSecretBinding& operator=(const VerificationSecretBinding&) = default;
    ~VerificationSecretBinding();
};

[[nodiscard]] std::array<std::uint8_t, 32> verification_secret_digest(std::string_view secret,
                                                                      const std::array<std::uint8_t, 32>& nonce);
// A fresh nonce from the secure random source and the digest under it.
[[nodiscard]] VerificationSecretBinding verification_secret_binding(std::string_view secret);

// "available" when ok; otherwise from the provider's message: "exhausted"
// for quota with exhaust or exceed, "limited" for a rate limit or too many
// requests, else "unknown".
[[nodiscard]] std::string quota_state_from_verification(bool ok, std::string_view message);

struct PreparedVaultVerification {
    std::string entry_id;
    std::string provider_id;
    std::string provider_label;
    std::string credential_kind;
    std::string secret_service;
    std::string secret_ref;
    std::int64_t expected_revision = 0;
    std::string request_id;
    std::string request_hash;
    std::optional<VerificationSecretBinding> binding;
};

class VaultStore {
public:
    // Checks the owner reference, runs the schema step and reads the device
    // id; the first failure is returned unchanged.
    [[nodiscard]] static Result<VaultStore> open(storage::Connection& db, std::string_view owner_account_ref,
                                                 VaultSecretStore& secrets);

    const std::string& owner_account_ref() const { return m_owner; }
    const std::string& device_id() const { return m_device_id; }
    storage::Connection& connection() { return *m_db; }
    VaultSecretStore& secrets() { return *m_secrets; }

    // ---- reads
    [[nodiscard]] Result<ApiVaultSnapshot> snapshot();
    [[nodiscard]] Result<VaultEntryRecord> entry_record(std::string_view entry_id);
    [[nodiscard]] Result<std::vector<ApiVaultReceipt>> load_receipts();
    [[nodiscard]] Result<std::vector<ApiVaultLegacyCandidate>> load_legacy_candidates();
    [[nodiscard]] Result<std::vector<ApiVaultEntry>> load_remote_metadata();

    // ---- receipts
    [[nodiscard]] Result<std::optional<StoredOperation>> existing_operation(std::string_view request_id,
                                                                            std::string_view request_hash,
                                                                            std::string_view action);
    [[nodiscard]] static Result<void> insert_receipt(storage::Connection& db, std::string_view owner,
                                                     std::string_view receipt_id, std::string_view request_id,
                                                     std::string_view request_hash, std::string_view action,
                                                     const std::optional<std::string>& entry_id,
                                                     const std::optional<std::string>& provider_id,
                                                     std::string_view result, std::string_view detail_code,
                                                     std::string_view occurred_at);
    [[nodiscard]] Result<ApiVaultMutationOutcome> idempotent_outcome(const StoredOperation& stored);

    // ---- entries
    [[nodiscard]] Result<ApiVaultMutationOutcome> create_entry(CreateApiVaultEntryInput input);
    [[nodiscard]] Result<ApiVaultMutationOutcome> update_entry(const UpdateApiVaultEntryInput& input);
    // Clears the default mark of every other entry of the owner, raising each
    // one's revision; inside the caller's transaction.
    [[nodiscard]] static Result<void> unset_default(storage::Connection& db, std::string_view owner,
                                                    std::string_view keep_entry_id, std::string_view time);
    [[nodiscard]] Result<ApiVaultMutationOutcome> select_entry(std::string_view request_id, std::string_view entry_id,
                                                               std::int64_t expected_revision);
    [[nodiscard]] Result<ApiVaultMutationOutcome> delete_entry(const DeleteApiVaultEntryInput& input);
    // Writes the catalog's provider id and label over stale stored names
    // (found by the stored id, else the stored label); no secret is touched.
    [[nodiscard]] Result<ApiVaultMutationOutcome> repair_provider_metadata(std::string_view request_id,
                                                                           std::string_view entry_id,
                                                                           std::int64_t expected_revision);
    [[nodiscard]] Result<ApiVaultMutationOutcome> retry_cleanup(const RetryApiVaultCleanupInput& input);
    [[nodiscard]] Result<ApiVaultMutationOutcome> claim_legacy(const ClaimApiVaultLegacyInput& input);
    [[nodiscard]] Result<RevealedApiVaultSecret> reveal_entry(std::string_view entry_id);

    // ---- live verification (prepare and load in one frame, complete in another)
    [[nodiscard]] Result<std::variant<ApiVaultMutationOutcome, PreparedVaultVerification>> prepare_verification(
        std::string_view request_id, std::string_view entry_id, std::int64_t expected_revision);
    [[nodiscard]] Result<SecretString> load_verification_secret(PreparedVaultVerification& prepared);
    // `reason`: why a failed check failed, when the provider said
    // (VAULT_PROVIDER_REFUSED_KEY); kept with the entry until a check passes.
    [[nodiscard]] Result<ApiVaultMutationOutcome> complete_verification(
        const PreparedVaultVerification& prepared, bool ok, std::string_view quota_state,
        std::optional<std::string> reason = std::nullopt);

    // ---- node agent keys
    [[nodiscard]] Result<NodeAgentKeyMutationOutcome> mint_node_agent_key(std::string_view request_id,
                                                                          std::string_view agent_id,
                                                                          std::string_view label,
                                                                          const std::vector<std::string>& scopes);
    [[nodiscard]] Result<NodeAgentKeySnapshot> list_node_agent_keys(std::string_view request_id);
    [[nodiscard]] Result<NodeAgentKeyMutationOutcome> revoke_node_agent_key(std::string_view request_id,
                                                                            std::string_view key_id,
                                                                            std::int64_t expected_revision);
    [[nodiscard]] Result<NodeAgentKeyMutationOutcome> regenerate_node_agent_key(std::string_view request_id,
                                                                                std::string_view key_id,
                                                                                std::int64_t expected_revision);
    [[nodiscard]] Result<NodeAgentKeyEntry> node_agent_key_entry(std::string_view key_id);
    [[nodiscard]] Result<std::vector<NodeAgentKeyEntry>> node_agent_key_entries();
    [[nodiscard]] Result<std::vector<NodeAgentKeyReceipt>> node_agent_key_receipts();
    [[nodiscard]] static Result<void> insert_node_agent_key_receipt(
        storage::Connection& db, std::string_view owner, std::string_view receipt_id, std::string_view request_id,
        std::string_view request_hash, std::string_view action, const std::optional<std::string>& key_id,
        std::string_view result, std::string_view detail_code, std::string_view occurred_at);
    struct StoredNodeKeyOperation {
        std::string receipt_id;
        std::optional<std::string> key_id;
    };
    [[nodiscard]] Result<std::optional<StoredNodeKeyOperation>> stored_node_agent_key_operation(
        std::string_view request_id, std::string_view request_hash, std::string_view action);

private:
    VaultStore(storage::Connection& db, std::string owner, std::string device_id, VaultSecretStore& secrets)
        : m_db(&db), m_owner(std::move(owner)), m_device_id(std::move(device_id)), m_secrets(&secrets) {}

    // Whether the owner has an entry with status 'active'.
    [[nodiscard]] Result<bool> has_active_entry();
    [[nodiscard]] Result<ApiVaultMutationOutcome> fresh_outcome(std::string receipt_id);
    [[nodiscard]] Result<NodeAgentKeyMutationOutcome> replayed_key_outcome(const StoredNodeKeyOperation& stored);

    storage::Connection* m_db;
    std::string m_owner;
    std::string m_device_id;
    VaultSecretStore* m_secrets;
};

}  // namespace talix::vault
