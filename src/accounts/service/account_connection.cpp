#include "accounts/service/account_connection.h"

#include "base/thread.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::accounts::service {
namespace {

AccountConnection answer(std::string_view status, std::string_view message) {
    return AccountConnection{std::string(status), std::string(message), now_rfc3339()};
}

AccountConnection unavailable() { return answer("unavailable", UNAVAILABLE_MESSAGE); }

bool has_white_space(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (unicode::is_white_space(c)) found = true;
    });
    return found;
}

}  // namespace

void to_json(json::Ordered& out, const AccountConnection& connection) {
    out = json::Ordered::object();
    out["status"] = connection.status;
    out["message"] = connection.message;
    out["checkedAt"] = connection.checked_at;
}

AccountConnection response_status(long status) {
    if (status >= 200 && status <= 299) return answer("connected", CONNECTED_MESSAGE);
    if (status == 401) return answer("reconnect_required", SESSION_EXPIRED_MESSAGE);
    return unavailable();
}

Result<AccountConnection> check(const AccountConnectionBindings& bindings) {
    if (!bindings.commands_enabled()) return fail(std::string(COMMANDS_DISABLED));
    const auto authority = TRY(bindings.current_authority());
    if (!authority) return answer("signed_out", SIGNED_OUT_MESSAGE);
    BoundAccessToken bound = bindings.bound_access_token();
    if (bound.keyring_locked) return answer("unavailable", KEYRING_LOCKED_MESSAGE);
    std::optional<SecretString>& token = bound.token;
    if (!token || token->empty()) return answer("reconnect_required", CREDENTIAL_UNAVAILABLE_MESSAGE);

    const ServiceSettings settings = bindings.service_settings();
    if (!corvantis_client(settings)) return fail(std::string(CHECK_UNAVAILABLE));

    // The authority is asserted around every request, so an answer about
    // one account is never returned after another became active.
    auto probe = [&](const SecretString& access_token) -> Result<std::optional<long>> {
        TRY(bindings.assert_unchanged(*authority));
        auto answered = probe_session(settings, access_token);
        TRY(bindings.assert_unchanged(*authority));
        if (!answered) return fail(std::string(CHECK_UNAVAILABLE));
        return answered->status;
    };

    std::optional<long> status = TRY(probe(*token));
    if (!status) return unavailable();
    if (*status == 401) {
        // A renewal the service did not answer says nothing about the
        // session: the service is not answering, it was not revoked.
        auto renewed = bindings.refresh_bound_access_token(*token);
        if (!renewed) return unavailable();
        if (!*renewed || (*renewed)->empty()) return response_status(401);
        status = TRY(probe(**renewed));
        if (!status) return unavailable();
    }
    return response_status(*status);
}

Result<std::optional<std::string>> sign_in_hint_from(storage::Connection& database,
                                                     const SignInHintAccountState& state) {
    if (state.signed_in) return state.email;
    auto statement = database.prepare(
        "SELECT action, target FROM receipts WHERE action IN ('Reconnect Corvantis Account', 'Sign In', "
        "'Sign Out') ORDER BY timestamp DESC, id DESC LIMIT 1");
    if (!statement) return fail(std::string(HINT_UNREADABLE));
    auto step = statement->step();
    if (!step) return fail(std::string(HINT_UNREADABLE));
    if (*step == storage::Step::Done) return std::optional<std::string>();
    const std::string action = statement->column_text(0);
    std::string target = statement->column_text(1);
    if (action != "Reconnect Corvantis Account") return std::optional<std::string>();
    if (target.find('@') == std::string::npos || has_white_space(target)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(target));
}

Result<std::optional<std::string>> read_account_sign_in_hint(const AccountConnectionBindings& bindings) {
    if (!bindings.commands_enabled()) return fail(std::string(COMMANDS_DISABLED));
    storage::Connection database = TRY(bindings.open_database());
    const SignInHintAccountState state = TRY(bindings.load_account_state(database));
    return sign_in_hint_from(database, state);
}

void check_account_connection_command(std::shared_ptr<const AccountConnectionCommands> commands,
                                      dispatcher::Completion done) {
    // A thread that cannot start leaves `done` unfinished, and the call is
    // answered with the internal-failure sentence.
    auto wait = [commands = std::move(commands), done = std::move(done)]() mutable {
        Result<AccountConnection> checked = check(commands->bindings());
        if (!checked) {
            (void)done.reject(std::move(checked).error());
            return;
        }
        json::Ordered out;
        to_json(out, *checked);
        (void)done.resolve(std::move(out));
    };
    start_named_thread(std::string(CHECK_THREAD_NAME), std::move(wait)).detach();
}

Result<std::optional<std::string>> read_account_sign_in_hint_command(const AccountConnectionCommands& commands) {
    return read_account_sign_in_hint(commands.bindings());
}

dispatcher::CommandTable command_table() {
    using dispatcher::command;
    using dispatcher::completion;
    using dispatcher::on_blocking_pool;
    using dispatcher::state;
    dispatcher::CommandTable table;
    // The check waits on the account service over the network; it starts
    // from the blocking pool and answers when the service has.
    table.push_back(command<&check_account_connection_command>("check_account_connection", on_blocking_pool,
                                                               state<AccountConnectionCommands>("accountConnection"),
                                                               completion()));
    table.push_back(command<&read_account_sign_in_hint_command>(
        "read_account_sign_in_hint", state<AccountConnectionCommands>("accountConnection")));
    return table;
}

}  // namespace talix::accounts::service
