#include "providers/oauth/commands.h"

#include "providers/oauth/completion.h"

namespace talix::providers::oauth {

const dispatcher::RecordTable& record_table(const OAuthCompleteInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&OAuthCompleteInput::code_or_callback>("codeOrCallback", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"OAuthCompleteInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, OAuthCompleteInput& out) {
    out = dispatcher::read_or_throw<OAuthCompleteInput>(value);
}

Result<workspace::AppState> complete_provider_oauth_command(const OAuthCompleteInput& input) {
    return complete_provider_oauth(input.code_or_callback);
}

Result<workspace::AppState> refresh_provider_recovery_state_command() { return refresh_provider_recovery_state(); }

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_serial_worker;
    dispatcher::CommandTable table;
    table.push_back(command<&complete_provider_oauth_command>("complete_provider_oauth", on_serial_worker,
                                                              arg<OAuthCompleteInput>("input")));
    table.push_back(command<&refresh_provider_recovery_state_command>("refresh_provider_recovery_state",
                                                                       on_serial_worker));
    return table;
}

}  // namespace talix::providers::oauth
