// The provider route's identity message, readiness and error sentences.
#include "velmarr/backends/commands/native_provider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmarr/backends/prompt_pieces.h"

namespace talix::velmarr {
namespace native_provider_test {

TEST(NativeProviderRoute, IdentityMessageAndReadiness) {
    const auto message = native_provider_identity_message("a connected native provider", "gpt-4.1");
    EXPECT_EQ(message.role, "system");
    EXPECT_EQ(message.content, velmarr_identity_pin("a connected native provider", "gpt-4.1"));
    EXPECT_TRUE(message.tool_calls.empty());
    EXPECT_EQ(message.tool_call_id, std::nullopt);

    ruvek::types::RuvekProviderState state{true, "OpenAI", "api_key", "legacy_verified", true, "m", std::nullopt};
    EXPECT_TRUE(native_provider_ready(state));
    state.status = "needs_setup";
    EXPECT_FALSE(native_provider_ready(state));
}

TEST(NativeProviderRoute, ErrorSentences) {
    const std::string oauth_gone =
        "Velmarr's connected provider OAuth session is no longer usable. Reconnect it in Settings and try again. No "
        "API-key fallback was attempted.";
    const std::string generic = "Velmarr could not reach the configured AI provider. Check Settings and try again.";
    struct Case {
        std::string text;
        std::optional<std::string> method;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"resource_pressure:  busy ", std::nullopt, "Queued for resources \u2014 busy"},
        {"resource_pressure", std::nullopt, generic},
        {std::string(NATIVE_PROVIDER_NEEDED), "oauth", std::string(NATIVE_PROVIDER_NEEDED)},
        {"provider answered HTTP 401", "oauth", oauth_gone},
        {"provider answered HTTP 401", "api_key", generic},
        {"The configured provider returned an empty reply.", "oauth", generic},
        {"Saved OAuth token payload is not available", "oauth", oauth_gone},
        {"audience returned 'x' with key sk-abcdefghijklmnopqrstuvwx", "oauth",
         "Velmarr reached the connected provider OAuth session, but the provider rejected this turn: audience "
         "returned 'x' with key [REDACTED]"},
        {"audience returned x", std::nullopt, generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string sentence = native_turn_error_message(c.text, c.method);
        if (c.expected.find("[REDACTED]") != std::string::npos) {
            EXPECT_TRUE(sentence.starts_with("Velmarr reached the connected provider OAuth session, but the provider "
                                             "rejected this turn: audience returned"))
                << sentence;
            EXPECT_EQ(sentence.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << sentence;
        } else {
            EXPECT_EQ(sentence, c.expected);
        }
    }
}

}  // namespace native_provider_test
}  // namespace talix::velmarr
