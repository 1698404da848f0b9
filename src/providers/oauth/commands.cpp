#include "providers/oauth/commands.h"

#include "background/companion.h"
#include "providers/oauth/authorization_window.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/poll.h"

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

Result<json::Ordered> poll_provider_oauth_callback_command() {
    const auto result = TRY(poll_provider_oauth_callback());
    json::Ordered out;
    to_json(out, result);
    return out;
}

Result<workspace::AppState> finalize_provider_oauth_callback_command() {
    auto result = TRY(poll_provider_oauth_callback());
    return std::move(result.state);
}

Result<workspace::AppState> cancel_provider_oauth(dispatcher::AppHandle& app) {
    auto outcome = cancel_provider_oauth_attempt();
    background::close_provider_oauth_window(app);
    return outcome;
}

Result<json::Ordered> open_provider_oauth_authorization_command(std::shared_ptr<dispatcher::AppHandle> app) {
    const auto result = TRY(open_provider_oauth_authorization(app));
    json::Ordered out;
    to_json(out, result);
    return out;
}

Result<json::Ordered> open_provider_oauth_in_browser_command(std::shared_ptr<dispatcher::AppHandle> app) {
    const auto result = TRY(open_provider_oauth_in_browser(app));
    json::Ordered out;
    to_json(out, result);
    return out;
}

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    dispatcher::CommandTable table;
    table.push_back(command<&complete_provider_oauth_command>("complete_provider_oauth", on_lane(lanes::PROVIDER_SETUP),
                                                              arg<OAuthCompleteInput>("input")));
    table.push_back(command<&refresh_provider_recovery_state_command>("refresh_provider_recovery_state",
                                                                       on_blocking_pool));
    table.push_back(command<&poll_provider_oauth_callback_command>("poll_provider_oauth_callback", on_blocking_pool));
    table.push_back(
        command<&finalize_provider_oauth_callback_command>("finalize_provider_oauth_callback", on_blocking_pool));
    table.push_back(command<&cancel_provider_oauth>("cancel_provider_oauth", on_blocking_pool, app()));
    table.push_back(command<&open_provider_oauth_authorization_command>("open_provider_oauth_authorization",
                                                                        on_lane(lanes::PROVIDER_SETUP), app()));
    table.push_back(command<&open_provider_oauth_in_browser_command>("open_provider_oauth_in_browser",
                                                                     on_lane(lanes::PROVIDER_SETUP), app()));
    return table;
}

}  // namespace talix::providers::oauth
