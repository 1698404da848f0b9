#include <cstdlib>
#include <memory>
#include <utility>

#include "accounts/sign_in/account_transitions.h"
#include "dispatcher/state_registry.h"
#include "kelda/connect.h"
#include "knowledge/watch/folder_keeper.h"
#include "memory/commands/state.h"
#include "ondova/pairing/expiry.h"
#include "ondova/velmarr_bridge.h"
#include "ruvek/commands/run_memory.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "velmarr/runtime.h"

namespace talix::accounts::sign_in {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const AccountInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&AccountInput::handle>("handle", Presence::required),
        field<&AccountInput::password>("password", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"AccountInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, AccountInput& out) { out = dispatcher::read_or_throw<AccountInput>(value); }

Result<workspace::AppState> sign_in_account_command(const AccountInput& input, const AccountTransitionCommands& commands) {
    return sign_in_account(commands.bindings(), input);
}

Result<workspace::AppState> sign_out_account_command(const AccountTransitionCommands& commands) {
    return sign_out_account(commands.bindings());
}

Result<workspace::AppState> reconnect_account_command(const AccountTransitionCommands& commands) {
    return reconnect_account(commands.bindings());
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::state;
    dispatcher::CommandTable table;
    // All three wait on the keyring, the database and subsystem clean-up;
    // the sign-in also on the account service.
    table.push_back(command<&sign_in_account_command>("sign_in_account", on_lane(lanes::ACCOUNT),
                                                      arg<AccountInput>("input"),
                                                      state<AccountTransitionCommands>("accountTransitions")));
    table.push_back(command<&sign_out_account_command>("sign_out_account", on_lane(lanes::ACCOUNT),
                                                       state<AccountTransitionCommands>("accountTransitions")));
    table.push_back(command<&reconnect_account_command>("reconnect_account", on_lane(lanes::ACCOUNT),
                                                        state<AccountTransitionCommands>("accountTransitions")));
    return table;
}

AccountRuntimes production_account_runtimes(std::weak_ptr<dispatcher::StateRegistry> states) {
    auto find = [states]<class T>(T*) -> std::shared_ptr<T> {
        const auto registry = states.lock();
        return registry ? registry->get<T>() : nullptr;
    };
    auto velmarr = [find] { return find(static_cast<velmarr::VelmarrRuntime*>(nullptr)); };
    auto memory = [find] { return find(static_cast<memory::commands::MemoryCommandState*>(nullptr)); };
    auto ruvek = [find] { return find(static_cast<ruvek::integration::RuvekCommandState*>(nullptr)); };
    AccountRuntimes runtimes;
    runtimes.retire_velmarr_account = [velmarr](const authority::ActiveAccountAuthority& account) -> Result<void> {
        const auto runtime = velmarr();
        return runtime ? runtime->retire_account_under_transition(account.owner_account_ref) : Result<void>();
    };
    // The account's runs are cancelled through its store, opened without the
    // memory-session check: an expired or refused session must not keep the
    // user from signing out or reconnecting.
    runtimes.cancel_ruvek_runs = [ruvek](const authority::ActiveAccountAuthority& account) -> Result<void> {
        const auto state = ruvek();
        if (!state) return {};
        ruvek::store::RuvekStore store = TRY(state->open_store_for_retirement(account));
        TRY(store.cancel_active_runs());
        return {};
    };
    runtimes.retire_pairing_authority = [](storage::Connection& db,
                                           const authority::ActiveAccountAuthority& account) -> Result<void> {
        return ondova::pairing::retire_pairing_authority(db, account);
    };
    // The knowledge folders watched follow the account memory is bound to;
    // the keeper looks again on its own thread.
    auto folder_keeper = [find] { return find(static_cast<knowledge::watch::FolderKeeper*>(nullptr)); };
    runtimes.clear_memory_account = [memory, folder_keeper]() -> Result<void> {
        const auto state = memory();
        TRY(state ? state->clear_account() : Result<void>());
        if (const auto keeper = folder_keeper()) keeper->refresh();
        return {};
    };
    runtimes.activate_memory_account = [memory, folder_keeper](std::int64_t account_id) -> Result<void> {
        const auto state = memory();
        TRY(state ? state->activate_account(account_id) : Result<void>());
        if (const auto keeper = folder_keeper()) keeper->refresh();
        return {};
    };
    runtimes.ensure_project_front_door = [velmarr]() -> Result<void> {
        const auto runtime = velmarr();
        return runtime ? runtime->ensure_kelda_project_front_door() : Result<void>();
    };
    runtimes.publish_tool_address = [] {
        // The start after a sign-in would otherwise write it first; a
        // failure is that start's to report again.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
            (void)vault::publish_kelda_listener_url(home);
    };
    runtimes.claim_legacy_memory = [memory](std::string_view owner_account_ref) -> Result<void> {
        const auto state = memory();
        return state ? state->claim_legacy_for_active_account_under_authority(owner_account_ref) : Result<void>();
    };
    runtimes.open_ruvek_store = [ruvek](const authority::ActiveAccountAuthority& account) -> Result<void> {
        const auto state = ruvek();
        return state ? ruvek::commands::open_store_following_marks(*state, account) : Result<void>();
    };
    runtimes.repair_velmarr_remote_turns = [velmarr](storage::Connection& db) -> Result<void> {
        return ondova::velmarr_bridge::repair_velmarr_remote_turns_on_startup(&db, velmarr());
    };
    return runtimes;
}

bool manage_production_state(const std::shared_ptr<dispatcher::StateRegistry>& states,
                             std::function<bool()> commands_enabled) {
    AccountTransitionBindings bindings{
        .commands_enabled = std::move(commands_enabled),
        .service_settings = [] { return service::service_settings_from_environment(); },
        .runtimes = production_account_runtimes(states),
    };
    return states->manage(std::make_shared<AccountTransitionCommands>(std::move(bindings)));
}

}  // namespace talix::accounts::sign_in
