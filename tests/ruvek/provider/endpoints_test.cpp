// Where a run reaches its provider: each route's origin from its setting, and
// only the authority of the service the run's provider and method speak to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvek/provider/client.h"
#include "support/scoped_env.h"

namespace talix::ruvek::provider {
namespace endpoints_test {

constexpr const char* SETTINGS[] = {
    "TALIX_OPENAI_API_URL",      "TALIX_OPENAI_API_CA_FILE",      "TALIX_OPENROUTER_API_URL",
    "TALIX_OPENROUTER_API_CA_FILE", "TALIX_XAI_API_URL",          "TALIX_XAI_API_CA_FILE",
    "TALIX_ANTHROPIC_API_URL",   "TALIX_ANTHROPIC_API_CA_FILE",   "TALIX_GEMINI_API_URL",
    "TALIX_GEMINI_API_CA_FILE",  "TALIX_CHATGPT_BACKEND_URL",     "TALIX_CHATGPT_BACKEND_CA_FILE",
};

class ProviderEndpointsFromSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : SETTINGS) m_env.unset(name);
    }
    talix::test::ScopedEnv m_env;
};

TEST_F(ProviderEndpointsFromSettingsTest, WithoutSettingsEveryRouteIsTheRealHostAndNoAuthorityIsAdded) {
    const ProviderEndpoints defaults;
    const ProviderEndpoints read = provider_endpoints_from_settings("openai", "api_key");
    EXPECT_EQ(read.openai, defaults.openai);
    EXPECT_EQ(read.openrouter, defaults.openrouter);
    EXPECT_EQ(read.grok, defaults.grok);
    EXPECT_EQ(read.anthropic, defaults.anthropic);
    EXPECT_EQ(read.gemini, defaults.gemini);
    EXPECT_EQ(read.chatgpt_backend, defaults.chatgpt_backend);
    EXPECT_TRUE(read.extra_ca_file.empty());
}

TEST_F(ProviderEndpointsFromSettingsTest, EachOriginSettingGivesItsRouteWithTheRoutesPath) {
    m_env.set("TALIX_OPENAI_API_URL", "https://127.0.0.1:8443/");
    m_env.set("TALIX_OPENROUTER_API_URL", "https://127.0.0.1:8444");
    m_env.set("TALIX_XAI_API_URL", "https://127.0.0.1:8445");
    m_env.set("TALIX_ANTHROPIC_API_URL", "https://127.0.0.1:8446");
    m_env.set("TALIX_GEMINI_API_URL", "https://127.0.0.1:8447");
    m_env.set("TALIX_CHATGPT_BACKEND_URL", "https://127.0.0.1:8448//");
    const ProviderEndpoints read = provider_endpoints_from_settings("anthropic", "api_key");
    EXPECT_EQ(read.openai, "https://127.0.0.1:8443/v1");
    EXPECT_EQ(read.openrouter, "https://127.0.0.1:8444/api/v1");
    EXPECT_EQ(read.grok, "https://127.0.0.1:8445/v1");
    EXPECT_EQ(read.anthropic, "https://127.0.0.1:8446/v1");
    EXPECT_EQ(read.gemini, "https://127.0.0.1:8447/v1beta");
    EXPECT_EQ(read.chatgpt_backend, "https://127.0.0.1:8448/backend-api/codex");
}

TEST_F(ProviderEndpointsFromSettingsTest, OnlyTheAuthorityOfTheServiceTheRunSpeaksToIsTrusted) {
    for (const char* name : SETTINGS) {
        const std::string setting(name);
        if (setting.ends_with("_CA_FILE")) m_env.set(setting, "/ca/" + setting);
    }
    struct Case {
        const char* provider;
        const char* method;
        const char* authority;
    };
    const std::vector<Case> cases = {
        {"openai", "api_key", "/ca/TALIX_OPENAI_API_CA_FILE"},
        {"openai", "oauth", "/ca/TALIX_CHATGPT_BACKEND_CA_FILE"},
        {"openrouter", "api_key", "/ca/TALIX_OPENROUTER_API_CA_FILE"},
        {"xai", "oauth", "/ca/TALIX_XAI_API_CA_FILE"},
        {"anthropic", "api_key", "/ca/TALIX_ANTHROPIC_API_CA_FILE"},
        {"gemini", "api_key", "/ca/TALIX_GEMINI_API_CA_FILE"},
        // A provider no route speaks to trusts nothing extra.
        {"local", "local", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.method);
        EXPECT_EQ(provider_endpoints_from_settings(c.provider, c.method).extra_ca_file.string(), c.authority);
    }
}

}  // namespace endpoints_test
}  // namespace talix::ruvek::provider
