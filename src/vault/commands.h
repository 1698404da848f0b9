// The vault's and the node agent keys' commands on the command bridge: their
// strict input records (unknown or repeated keys refused; object or array
// form), the thin wrappers that resolve the workspace, enter the vault
// command frame, require the owner unlock where the command needs it, and
// call the store, and the one command table. The mutations and lock
// changes share the dispatcher's "api-vault" lane; the reads, reveal and
// the verification (whose provider check holds no lock) run on the
// blocking pool. Any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"
#include "vault/authority.h"
#include "vault/records.h"

namespace talix::vault {

// Input records; a field holding a secret is wiped when the record goes.
struct CreateApiVaultEntryCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::optional<std::string> provider;
    std::string friendly_label;
    std::string secret;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;

    CreateApiVaultEntryCommandInput() = default;
    CreateApiVaultEntryCommandInput(const CreateApiVaultEntryCommandInput&) = default;
    CreateApiVaultEntryCommandInput(CreateApiVaultEntryCommandInput&&) = default;
    CreateApiVaultEntryCommandInput& operator=(const CreateApiVaultEntryCommandInput&) = default;
    CreateApiVaultEntryCommandInput& operator=(CreateApiVaultEntryCommandInput&&) = default;
    ~CreateApiVaultEntryCommandInput();
};

struct UpdateApiVaultEntryCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

struct EntryRevisionCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
};

struct RetryApiVaultCleanupCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string entry_id;
};

struct ClaimApiVaultLegacyCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string quarantine_id;
    bool user_confirmed = false;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

struct RevealApiVaultEntryCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string entry_id;
};

struct MintNodeAgentKeyCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
};

struct MutateNodeAgentKeyCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
    std::string key_id;
    std::int64_t expected_revision = 0;
};

struct ListNodeAgentKeysCommandInput {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
    std::string request_id;
};

// The field tables of the input records (all refuse unknown keys).
const dispatcher::RecordTable& record_table(const VaultAuthorityIntent*);
const dispatcher::RecordTable& record_table(const CreateApiVaultEntryCommandInput*);
const dispatcher::RecordTable& record_table(const UpdateApiVaultEntryCommandInput*);
const dispatcher::RecordTable& record_table(const EntryRevisionCommandInput*);
const dispatcher::RecordTable& record_table(const RetryApiVaultCleanupCommandInput*);
const dispatcher::RecordTable& record_table(const ClaimApiVaultLegacyCommandInput*);
const dispatcher::RecordTable& record_table(const RevealApiVaultEntryCommandInput*);
const dispatcher::RecordTable& record_table(const MintNodeAgentKeyCommandInput*);
const dispatcher::RecordTable& record_table(const MutateNodeAgentKeyCommandInput*);
const dispatcher::RecordTable& record_table(const ListNodeAgentKeysCommandInput*);

void from_json(const json::Value& value, VaultAuthorityIntent& out);
void from_json(const json::Value& value, CreateApiVaultEntryCommandInput& out);
void from_json(const json::Value& value, UpdateApiVaultEntryCommandInput& out);
void from_json(const json::Value& value, EntryRevisionCommandInput& out);
void from_json(const json::Value& value, RetryApiVaultCleanupCommandInput& out);
void from_json(const json::Value& value, ClaimApiVaultLegacyCommandInput& out);
void from_json(const json::Value& value, RevealApiVaultEntryCommandInput& out);
void from_json(const json::Value& value, MintNodeAgentKeyCommandInput& out);
void from_json(const json::Value& value, MutateNodeAgentKeyCommandInput& out);
void from_json(const json::Value& value, ListNodeAgentKeysCommandInput& out);

// The live check of a verification: (ok, quota state). Blocking; called
// with no lock and no connection held.
struct LiveCheckOutcome {
    bool ok = false;
    std::string quota_state;
    std::optional<std::string> reason = std::nullopt;  // VAULT_PROVIDER_REFUSED_KEY: the provider refused the key
};
[[nodiscard]] LiveCheckOutcome run_vault_live_check(std::string_view credential_kind, const SecretString& secret,
                                                    std::string_view provider_label, std::int64_t account_id);

[[nodiscard]] Result<VaultOwnerLockState> unlock_api_vault(const VaultAuthorityIntent& intent);
[[nodiscard]] Result<VaultOwnerLockState> lock_api_vault(const VaultAuthorityIntent& intent);
[[nodiscard]] Result<VaultOwnerLockState> read_api_vault_lock_state(const VaultAuthorityIntent& intent);
[[nodiscard]] Result<ApiVaultSnapshot> read_api_vault(const VaultAuthorityIntent& intent);
[[nodiscard]] Result<ApiVaultMutationOutcome> create_api_vault_entry(const CreateApiVaultEntryCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> update_api_vault_entry(const UpdateApiVaultEntryCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> delete_api_vault_entry(const EntryRevisionCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> retry_api_vault_cleanup(const RetryApiVaultCleanupCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> select_api_vault_entry(const EntryRevisionCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> claim_api_vault_legacy_entry(const ClaimApiVaultLegacyCommandInput& input);
[[nodiscard]] Result<ApiVaultMutationOutcome> verify_api_vault_entry(const EntryRevisionCommandInput& input);
[[nodiscard]] Result<RevealedApiVaultSecret> reveal_api_vault_entry(const RevealApiVaultEntryCommandInput& input);
[[nodiscard]] Result<NodeAgentKeyMutationOutcome> mint_node_agent_key(const MintNodeAgentKeyCommandInput& input);
[[nodiscard]] Result<NodeAgentKeySnapshot> list_node_agent_keys(const ListNodeAgentKeysCommandInput& input);
[[nodiscard]] Result<NodeAgentKeyMutationOutcome> revoke_node_agent_key(const MutateNodeAgentKeyCommandInput& input);
[[nodiscard]] Result<NodeAgentKeyMutationOutcome> regenerate_node_agent_key(
    const MutateNodeAgentKeyCommandInput& input);

[[nodiscard]] dispatcher::CommandTable command_table();

// Run after a mint or a regeneration has made a key active, on the
// command's thread before it answers: the application starts the node-agent
// listener there, so an outside agent can use the new key at once. One hook
// for the process; setting it again replaces it. Any thread.
void set_active_node_key_hook(std::function<void()> hook);

}  // namespace talix::vault
