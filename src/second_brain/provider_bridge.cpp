#include "second_brain/provider_bridge.h"
#include <algorithm>

#include "base/unicode.h"
#include "dispatcher/state_registry.h"
#include "ruvek/integration.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/provider/client.h"
#include "ruvek/store/store.h"
#include "ruvek/types/provider_chat.h"

namespace talix::second_brain {

namespace {

constexpr std::string_view VERIFIED_STATES[] = {"verified", "oauth_connected", "legacy_verified"};

}  // namespace

ConfiguredProvider::ConfiguredProvider(std::unique_ptr<ruvek::provider::RuvekProviderClient> client,
                                       std::string provider, std::string model)
    : m_client(std::move(client)), m_provider(std::move(provider)), m_model(std::move(model)) {}
ConfiguredProvider::~ConfiguredProvider() = default;
ConfiguredProvider::ConfiguredProvider(ConfiguredProvider&&) noexcept = default;

Result<ConfiguredProvider> ConfiguredProvider::from_app(const dispatcher::StateRegistry& states,
                                                        std::chrono::milliseconds timeout) {
    const auto ruvek_state = states.get<ruvek::integration::RuvekCommandState>();
    if (!ruvek_state) return fail("TALIX Core is not running in this session, so no provider was asked.");
    auto read = ruvek_state->with_active_store(
        [&](ruvek::store::RuvekStore& store, const ruvek::integration::ActiveAccountAuthority&) {
            return ruvek_state->provider_state(store);
        });
    if (!read) return fail("The connected provider could not be read: " + read.error());
    const ruvek::types::RuvekProviderState state = std::move(*read);
    if (!state.configured)
        return fail("No provider is connected, so nothing was asked. Connect one in Settings \u203a Providers \u203a "
                    "TALIX Core.");
    const bool verified = std::find(std::begin(VERIFIED_STATES), std::end(VERIFIED_STATES), state.status) !=
                          std::end(VERIFIED_STATES);
    if (!state.assistant_available || !verified)
        return fail("The connected provider (" + state.provider +
                    ") has not passed verification, so nothing was asked. Reconnect it in Settings \u203a Providers "
                    "\u203a TALIX Core.");
    const std::string selected(unicode::trim_whitespace(state.model));
    if (selected.empty())
        return fail("No model is selected for TALIX Core, so nothing was asked. Choose one in Settings \u203a "
                    "Providers \u203a TALIX Core.");
    auto client = ruvek::provider::TalixProviderClient::from_state_with_credentials(
        state, ruvek_state->credentials(), ruvek_state->provider_endpoints_for(state.provider, state.method));
    if (!client) return fail("The connected provider could not be opened: " + client.error());
    client->request_timeout = timeout;
    const std::string model = state.method == "api_key"
                                  ? ruvek::model_catalog::economy_model(state.provider, "api_key", selected)
                                  : selected;
    return ConfiguredProvider(std::make_unique<ruvek::provider::TalixProviderClient>(std::move(*client)),
                              state.provider, model);
}

std::string ConfiguredProvider::label() const { return m_provider + " \u00b7 " + m_model; }

Result<std::string> ConfiguredProvider::ask(std::string_view system, std::string_view user) {
    ruvek::types::ProviderChatRequest request;
    request.model = m_model;
    request.messages.push_back(provider_bridge::message("system", std::string(system)));
    request.messages.push_back(provider_bridge::message("user", std::string(user)));
    auto response = TRY(m_client->complete(request));
    return response.content.value_or("");
}

}  // namespace talix::second_brain

namespace talix::second_brain::provider_bridge {

ruvek::types::ProviderMessage message(std::string role, std::string content) {
    ruvek::types::ProviderMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

}  // namespace talix::second_brain::provider_bridge
