#include "vault/commands.h"

#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/secret.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "providers/provider_state.h"
#include "providers/provider_verification.h"
#include "vault/vocabulary.h"
#include "workspace/workspace_root.h"

namespace talix::vault {

using dispatcher::field;
using dispatcher::Presence;
using dispatcher::UnknownKeys;

CreateApiVaultEntryCommandInput::~CreateApiVaultEntryCommandInput() { secure_wipe(secret); }

namespace commands_detail {

// Every input record opens with the authority it was issued under; the
// requests that leave a receipt carry their request id next.
template <class R, class... Rows>
constexpr auto authority_rows(Rows... rest) {
    return std::array<dispatcher::FieldRow, 2 + sizeof...(Rows)>{
        field<&R::expected_account_ref>("expectedAccountRef", Presence::required),
        field<&R::expected_authority_revision>("expectedAuthorityRevision", Presence::required), rest...};
}

template <class R, class... Rows>
constexpr auto request_rows(Rows... rest) {
    return authority_rows<R>(field<&R::request_id>("requestId", Presence::required), rest...);
}

}  // namespace commands_detail

const dispatcher::RecordTable& record_table(const VaultAuthorityIntent*) {
    using R = VaultAuthorityIntent;
    static constexpr auto FIELDS = commands_detail::authority_rows<R>();
    static constexpr dispatcher::RecordTable TABLE{"VaultAuthorityIntent", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const CreateApiVaultEntryCommandInput*) {
    using R = CreateApiVaultEntryCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::provider>("provider", Presence::optional),
        field<&R::friendly_label>("friendlyLabel", Presence::required),
        field<&R::secret>("secret", Presence::required),
        field<&R::priority>("priority", Presence::defaulted),
        field<&R::is_default>("isDefault", Presence::defaulted),
        field<&R::sync_policy>("syncPolicy", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"CreateApiVaultEntryCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const UpdateApiVaultEntryCommandInput*) {
    using R = UpdateApiVaultEntryCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::entry_id>("entryId", Presence::required),
        field<&R::expected_revision>("expectedRevision", Presence::required),
        field<&R::friendly_label>("friendlyLabel", Presence::required),
        field<&R::priority>("priority", Presence::required),
        field<&R::is_default>("isDefault", Presence::required),
        field<&R::sync_policy>("syncPolicy", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"UpdateApiVaultEntryCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const EntryRevisionCommandInput*) {
    using R = EntryRevisionCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::entry_id>("entryId", Presence::required),
        field<&R::expected_revision>("expectedRevision", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"EntryRevisionCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RetryApiVaultCleanupCommandInput*) {
    using R = RetryApiVaultCleanupCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::entry_id>("entryId", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"RetryApiVaultCleanupCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ClaimApiVaultLegacyCommandInput*) {
    using R = ClaimApiVaultLegacyCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::quarantine_id>("quarantineId", Presence::required),
        field<&R::user_confirmed>("userConfirmed", Presence::required),
        field<&R::friendly_label>("friendlyLabel", Presence::required),
        field<&R::priority>("priority", Presence::defaulted),
        field<&R::is_default>("isDefault", Presence::defaulted),
        field<&R::sync_policy>("syncPolicy", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"ClaimApiVaultLegacyCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RevealApiVaultEntryCommandInput*) {
    using R = RevealApiVaultEntryCommandInput;
    static constexpr auto FIELDS = commands_detail::authority_rows<R>(
        field<&R::entry_id>("entryId", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"RevealApiVaultEntryCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MintNodeAgentKeyCommandInput*) {
    using R = MintNodeAgentKeyCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::label>("label", Presence::required),
        field<&R::scopes>("scopes", Presence::defaulted));
    static constexpr dispatcher::RecordTable TABLE{"MintNodeAgentKeyCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MutateNodeAgentKeyCommandInput*) {
    using R = MutateNodeAgentKeyCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>(
        field<&R::key_id>("keyId", Presence::required),
        field<&R::expected_revision>("expectedRevision", Presence::required));
    static constexpr dispatcher::RecordTable TABLE{"MutateNodeAgentKeyCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ListNodeAgentKeysCommandInput*) {
    using R = ListNodeAgentKeysCommandInput;
    static constexpr auto FIELDS = commands_detail::request_rows<R>();
    static constexpr dispatcher::RecordTable TABLE{"ListNodeAgentKeysCommandInput", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

void from_json(const json::Value& v, VaultAuthorityIntent& out) { out = dispatcher::read_or_throw<VaultAuthorityIntent>(v); }
void from_json(const json::Value& v, CreateApiVaultEntryCommandInput& out) {
    out = dispatcher::read_or_throw<CreateApiVaultEntryCommandInput>(v);
}
void from_json(const json::Value& v, UpdateApiVaultEntryCommandInput& out) {
    out = dispatcher::read_or_throw<UpdateApiVaultEntryCommandInput>(v);
}
void from_json(const json::Value& v, EntryRevisionCommandInput& out) {
    out = dispatcher::read_or_throw<EntryRevisionCommandInput>(v);
}
void from_json(const json::Value& v, RetryApiVaultCleanupCommandInput& out) {
    out = dispatcher::read_or_throw<RetryApiVaultCleanupCommandInput>(v);
}
void from_json(const json::Value& v, ClaimApiVaultLegacyCommandInput& out) {
    out = dispatcher::read_or_throw<ClaimApiVaultLegacyCommandInput>(v);
}
void from_json(const json::Value& v, RevealApiVaultEntryCommandInput& out) {
    out = dispatcher::read_or_throw<RevealApiVaultEntryCommandInput>(v);
}
void from_json(const json::Value& v, MintNodeAgentKeyCommandInput& out) {
    out = dispatcher::read_or_throw<MintNodeAgentKeyCommandInput>(v);
}
void from_json(const json::Value& v, MutateNodeAgentKeyCommandInput& out) {
    out = dispatcher::read_or_throw<MutateNodeAgentKeyCommandInput>(v);
}
void from_json(const json::Value& v, ListNodeAgentKeysCommandInput& out) {
    out = dispatcher::read_or_throw<ListNodeAgentKeysCommandInput>(v);
}

namespace commands_detail {

VaultAuthorityIntent intent_of(const std::string& ref, std::int64_t revision) { return {ref, revision}; }

Result<void> require_unlocked(const VaultAuthorityIntent& intent, std::string_view locked_error) {
    if (!TRY(vault_owner_is_unlocked(intent.expected_account_ref, intent.expected_authority_revision)))
        return fail(std::string(locked_error));
    return {};
}

// The vault command frame in the current workspace, then `work(store)`.
template <class Work>
auto authorized(const VaultAuthorityIntent& intent, Work&& work) -> decltype(work(std::declval<VaultStore&>())) {
    const auto root = TRY(workspace::workspace_root());
    return with_authorized_vault_command_at(root, intent, std::forward<Work>(work));
}

// The frame of `input`'s authority with the owner unlock required, then
// `work(store)`.
template <class Input, class Work>
auto managed(const Input& input, Work&& work) -> decltype(work(std::declval<VaultStore&>())) {
    const auto intent = intent_of(input.expected_account_ref, input.expected_authority_revision);
    return authorized(intent, [&](VaultStore& store) -> decltype(work(store)) {
        TRY(require_unlocked(intent, LOCKED_TO_MANAGE));
        return work(store);
    });
}

Result<VaultOwnerLockState> set_lock(const VaultAuthorityIntent& intent, bool unlocked) {
    return authorized(intent, [&](VaultStore&) -> Result<VaultOwnerLockState> {
        TRY(set_vault_owner_unlocked(intent.expected_account_ref, intent.expected_authority_revision, unlocked));
        return VaultOwnerLockState{unlocked};
    });
}

// A verification that passed its first frame.
struct ReadyVerification {
    ActiveAccountAuthority authority;
    PreparedVaultVerification prepared;
    SecretString secret;
};

}  // namespace commands_detail

LiveCheckOutcome run_vault_live_check(std::string_view credential_kind, const SecretString& secret,
                                      std::string_view provider_label, std::int64_t account_id) {
    std::optional<ZeroizingJson> document;
    std::string_view checked = secret.reveal();
    if (credential_kind == "oauth") {
        auto parsed = json::parse_strict(secret.reveal());
        if (!parsed) return {false, "unknown"};
        document.emplace(std::move(*parsed));
        const json::Value& grant = document->value();
        if (!grant.is_object() || !grant.contains("access_token") || !grant["access_token"].is_string())
            return {false, "unknown"};
        const std::string& token = grant["access_token"].get_ref<const std::string&>();
        if (unicode::is_blank(token)) return {false, "unknown"};
        checked = token;
    }
    providers::ProviderSetupState state;
    state.configured = true;
    state.provider = std::string(provider_label);
    state.method = std::string(credential_kind);
    state.owner_account_id = account_id;
    state.status = "stored_unverified";
    state.assistant_available = false;
    state.state_revision = 1;
    state.updated_at = now();
    auto result = providers::verify_provider_live(state, "vault-redacted", checked);
    if (!result) return {false, "unknown"};
    LiveCheckOutcome outcome{result->ok, quota_state_from_verification(result->ok, result->message), std::nullopt};
    // The check's sentence names the provider's answer ("… with HTTP 401."):
    // a refused key is told apart from a check that could not finish.
    if (!result->ok && (result->message.find("HTTP 401") != std::string::npos ||
                        result->message.find("HTTP 403") != std::string::npos))
        outcome.reason = std::string(VAULT_PROVIDER_REFUSED_KEY);
    return outcome;
}

Result<VaultOwnerLockState> unlock_api_vault(const VaultAuthorityIntent& intent) {
    return commands_detail::set_lock(intent, true);
}

Result<VaultOwnerLockState> lock_api_vault(const VaultAuthorityIntent& intent) {
    return commands_detail::set_lock(intent, false);
}

Result<VaultOwnerLockState> read_api_vault_lock_state(const VaultAuthorityIntent& intent) {
    return commands_detail::authorized(intent, [&](VaultStore&) -> Result<VaultOwnerLockState> {
        return VaultOwnerLockState{
            TRY(vault_owner_is_unlocked(intent.expected_account_ref, intent.expected_authority_revision))};
    });
}

Result<ApiVaultSnapshot> read_api_vault(const VaultAuthorityIntent& intent) {
    return commands_detail::managed(intent, [](VaultStore& store) { return store.snapshot(); });
}

Result<ApiVaultMutationOutcome> create_api_vault_entry(const CreateApiVaultEntryCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.create_entry(CreateApiVaultEntryInput{input.request_id, input.provider, input.friendly_label,
                                                           SecretString(std::string_view(input.secret)),
                                                           input.priority, input.is_default, input.sync_policy});
    });
}

Result<ApiVaultMutationOutcome> update_api_vault_entry(const UpdateApiVaultEntryCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.update_entry(UpdateApiVaultEntryInput{input.request_id, input.entry_id, input.expected_revision,
                                                           input.friendly_label, input.priority, input.is_default,
                                                           input.sync_policy});
    });
}

Result<ApiVaultMutationOutcome> delete_api_vault_entry(const EntryRevisionCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.delete_entry(DeleteApiVaultEntryInput{input.request_id, input.entry_id, input.expected_revision});
    });
}

Result<ApiVaultMutationOutcome> retry_api_vault_cleanup(const RetryApiVaultCleanupCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.retry_cleanup(RetryApiVaultCleanupInput{input.request_id, input.entry_id});
    });
}

Result<ApiVaultMutationOutcome> select_api_vault_entry(const EntryRevisionCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.select_entry(input.request_id, input.entry_id, input.expected_revision);
    });
}

Result<ApiVaultMutationOutcome> claim_api_vault_legacy_entry(const ClaimApiVaultLegacyCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.claim_legacy(ClaimApiVaultLegacyInput{input.request_id, input.quarantine_id, input.user_confirmed,
                                                           input.friendly_label, input.priority, input.is_default,
                                                           input.sync_policy});
    });
}

Result<ApiVaultMutationOutcome> verify_api_vault_entry(const EntryRevisionCommandInput& input) {
    using commands_detail::ReadyVerification;
    const auto intent = commands_detail::intent_of(input.expected_account_ref, input.expected_authority_revision);
    const auto root = TRY(workspace::workspace_root());
    // First frame: unlock, prepare (a replay ends here), load the secret.
    auto first = with_authorized_vault_command_at_with_authority(
        root, intent,
        [&](VaultStore& store, const ActiveAccountAuthority& authority)
            -> Result<std::variant<ApiVaultMutationOutcome, ReadyVerification>> {
            using State = std::variant<ApiVaultMutationOutcome, ReadyVerification>;
            TRY(commands_detail::require_unlocked(intent, LOCKED_TO_MANAGE));
            auto prepared = TRY(store.prepare_verification(input.request_id, input.entry_id, input.expected_revision));
            if (auto* replayed = std::get_if<ApiVaultMutationOutcome>(&prepared)) return State(std::move(*replayed));
            auto& ready = std::get<PreparedVaultVerification>(prepared);
            SecretString secret = TRY(store.load_verification_secret(ready));
            return State(ReadyVerification{authority, std::move(ready), std::move(secret)});
        });
    if (!first) return fail(first.error());
    if (auto* replayed = std::get_if<ApiVaultMutationOutcome>(&*first)) return std::move(*replayed);
    ReadyVerification& ready = std::get<ReadyVerification>(*first);

    // The provider check: no lock, no connection.
    LiveCheckOutcome outcome = run_vault_live_check(ready.prepared.credential_kind, ready.secret,
                                                    ready.prepared.provider_label, ready.authority.account_id);
    ready.secret.clear();

    // Second frame: the authority must still be the captured one.
    return with_authorized_vault_command_at_with_authority(
        root, intent,
        [&](VaultStore& store, const ActiveAccountAuthority& authority) -> Result<ApiVaultMutationOutcome> {
            if (!(authority == ready.authority)) return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
            return store.complete_verification(ready.prepared, outcome.ok, outcome.quota_state, outcome.reason);
        });
}

Result<RevealedApiVaultSecret> reveal_api_vault_entry(const RevealApiVaultEntryCommandInput& input) {
    const auto intent = commands_detail::intent_of(input.expected_account_ref, input.expected_authority_revision);
    // Tested first, with the intent as received: nothing is opened or locked
    // for a locked vault.
    TRY(commands_detail::require_unlocked(intent, LOCKED_TO_REVEAL));
    return commands_detail::authorized(intent, [&](VaultStore& store) { return store.reveal_entry(input.entry_id); });
}

namespace {

std::mutex g_active_node_key_hook_mutex;
std::function<void()> g_active_node_key_hook;

void after_active_node_key(const Result<NodeAgentKeyMutationOutcome>& outcome) {
    if (!outcome || outcome->entry.state != "active") return;
    std::function<void()> hook;
    {
        std::lock_guard lock(g_active_node_key_hook_mutex);
        hook = g_active_node_key_hook;
    }
    if (hook) hook();
}

}  // namespace

void set_active_node_key_hook(std::function<void()> hook) {
    std::lock_guard lock(g_active_node_key_hook_mutex);
    g_active_node_key_hook = std::move(hook);
}

Result<NodeAgentKeyMutationOutcome> mint_node_agent_key(const MintNodeAgentKeyCommandInput& input) {
    auto outcome = commands_detail::managed(input, [&](VaultStore& store) {
        return store.mint_node_agent_key(input.request_id, input.agent_id, input.label, input.scopes);
    });
    after_active_node_key(outcome);
    return outcome;
}

Result<NodeAgentKeySnapshot> list_node_agent_keys(const ListNodeAgentKeysCommandInput& input) {
    return commands_detail::managed(input,
                                    [&](VaultStore& store) { return store.list_node_agent_keys(input.request_id); });
}

Result<NodeAgentKeyMutationOutcome> revoke_node_agent_key(const MutateNodeAgentKeyCommandInput& input) {
    return commands_detail::managed(input, [&](VaultStore& store) {
        return store.revoke_node_agent_key(input.request_id, input.key_id, input.expected_revision);
    });
}

Result<NodeAgentKeyMutationOutcome> regenerate_node_agent_key(const MutateNodeAgentKeyCommandInput& input) {
    auto outcome = commands_detail::managed(input, [&](VaultStore& store) {
        return store.regenerate_node_agent_key(input.request_id, input.key_id, input.expected_revision);
    });
    after_active_node_key(outcome);
    return outcome;
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    dispatcher::CommandTable table;
    table.push_back(command<&create_api_vault_entry>("create_api_vault_entry", on_lane(lanes::API_VAULT),
                                                     arg<CreateApiVaultEntryCommandInput>("input")));
    table.push_back(command<&update_api_vault_entry>("update_api_vault_entry", on_lane(lanes::API_VAULT),
                                                     arg<UpdateApiVaultEntryCommandInput>("input")));
    table.push_back(command<&delete_api_vault_entry>("delete_api_vault_entry", on_lane(lanes::API_VAULT),
                                                     arg<EntryRevisionCommandInput>("input")));
    table.push_back(command<&retry_api_vault_cleanup>("retry_api_vault_cleanup", on_lane(lanes::API_VAULT),
                                                      arg<RetryApiVaultCleanupCommandInput>("input")));
    table.push_back(command<&select_api_vault_entry>("select_api_vault_entry", on_lane(lanes::API_VAULT),
                                                     arg<EntryRevisionCommandInput>("input")));
    table.push_back(command<&claim_api_vault_legacy_entry>("claim_api_vault_legacy_entry", on_lane(lanes::API_VAULT),
                                                           arg<ClaimApiVaultLegacyCommandInput>("input")));
    table.push_back(command<&lock_api_vault>("lock_api_vault", on_lane(lanes::API_VAULT),
                                             arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&unlock_api_vault>("unlock_api_vault", on_lane(lanes::API_VAULT),
                                               arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&mint_node_agent_key>("mint_node_agent_key", on_lane(lanes::API_VAULT),
                                                  arg<MintNodeAgentKeyCommandInput>("input")));
    table.push_back(command<&revoke_node_agent_key>("revoke_node_agent_key", on_lane(lanes::API_VAULT),
                                                    arg<MutateNodeAgentKeyCommandInput>("input")));
    table.push_back(command<&regenerate_node_agent_key>("regenerate_node_agent_key", on_lane(lanes::API_VAULT),
                                                        arg<MutateNodeAgentKeyCommandInput>("input")));
    table.push_back(command<&read_api_vault>("read_api_vault", on_blocking_pool, arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&read_api_vault_lock_state>("read_api_vault_lock_state", on_blocking_pool,
                                                        arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&reveal_api_vault_entry>("reveal_api_vault_entry", on_blocking_pool,
                                                     arg<RevealApiVaultEntryCommandInput>("input")));
    table.push_back(command<&list_node_agent_keys>("list_node_agent_keys", on_blocking_pool,
                                                   arg<ListNodeAgentKeysCommandInput>("input")));
    table.push_back(command<&verify_api_vault_entry>("verify_api_vault_entry", on_blocking_pool,
                                                     arg<EntryRevisionCommandInput>("input")));
    return table;
}

}  // namespace talix::vault
