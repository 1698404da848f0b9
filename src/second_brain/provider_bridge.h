// The one way the second brain asks a language model: AskProvider, built per
// use from the signed-in account's connected assistant provider
// (ConfiguredProvider) or standing in with the reason none can be asked
// (NoProvider). Building reads the provider state under the account fence
// and releases it before any request. A provider belongs to one caller; ask
// blocks that caller's thread for at most the request time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::dispatcher {
class StateRegistry;
}
namespace talix::ruvek::provider {
class RuvekProviderClient;
}
namespace talix::ruvek::types {
struct ProviderMessage;
}

namespace talix::second_brain {

class AskProvider {
public:
    virtual ~AskProvider() = default;
    virtual std::string label() const = 0;
    [[nodiscard]] virtual Result<std::string> ask(std::string_view system, std::string_view user) = 0;
};

inline constexpr std::chrono::seconds PROVIDER_TIMEOUT{60};

class ConfiguredProvider final : public AskProvider {
public:
    ConfiguredProvider(std::unique_ptr<ruvek::provider::RuvekProviderClient> client, std::string provider,
                       std::string model);
    ~ConfiguredProvider() override;
    ConfiguredProvider(ConfiguredProvider&&) noexcept;

    // The account's provider, its client limited to `timeout` per request.
    [[nodiscard]] static Result<ConfiguredProvider> from_app(const dispatcher::StateRegistry& states,
                                                             std::chrono::milliseconds timeout = PROVIDER_TIMEOUT);

    std::string label() const override;
    Result<std::string> ask(std::string_view system, std::string_view user) override;
    const std::string& model() const { return m_model; }

private:
    std::unique_ptr<ruvek::provider::RuvekProviderClient> m_client;
    std::string m_provider;
    std::string m_model;
};

class NoProvider final : public AskProvider {
public:
    explicit NoProvider(std::string reason) : m_reason(std::move(reason)) {}
    std::string label() const override { return "no provider"; }
    Result<std::string> ask(std::string_view, std::string_view) override { return fail(m_reason); }

private:
    std::string m_reason;
};

}  // namespace talix::second_brain

namespace talix::second_brain::provider_bridge {

[[nodiscard]] ruvek::types::ProviderMessage message(std::string role, std::string content);

}  // namespace talix::second_brain::provider_bridge
