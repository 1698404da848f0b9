// The authorization request: provider families, the fixed settings of the
// known families, custom-provider refusals, the state and verifier shapes,
// the challenge and the URL as sent.
#include <gtest/gtest.h>

#include <set>

#include "crypto/uuid.h"
#include "providers/oauth/config.h"
#include "support/scoped_env.h"

namespace talix::providers::oauth {
namespace config_test {

TEST(OAuthProviderFamilyTest, NamesResolveToTheirFamilyInOrder) {
    const struct {
        const char* provider;
        OAuthProviderFamily family;
    } cases[] = {
        {"OpenAI Codex", OAuthProviderFamily::openai}, {"OPENAI", OAuthProviderFamily::openai},
        {"openai grok", OAuthProviderFamily::openai},  {"My xAI", OAuthProviderFamily::xai},
        {"Grok", OAuthProviderFamily::xai},            {"console.x.ai", OAuthProviderFamily::xai},
        {"Anthropic", OAuthProviderFamily::custom},    {"gemini", OAuthProviderFamily::custom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        EXPECT_EQ(oauth_provider_family(c.provider), c.family);
    }
}

TEST(ResolveOAuthProviderConfigTest, OpenAiIgnoresEverySetupInput) {
    talix::test::ScopedEnv host;
    host.set("TALIX_OPENAI_OAUTH_URL", "https://auth.example.test");
    const OAuthSetupInput input{.oauth_auth_url = "https://evil.test/a", .oauth_token_url = "https://evil.test/t",
                                .oauth_client_id = "mine", .oauth_client_secret = "s", .oauth_scopes = "x y",
                                .oauth_redirect_uri = "http://localhost:9/cb"};
    auto config = resolve_oauth_provider_config("OpenAI", input);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->authorization_url, "https://auth.example.test/oauth/authorize");
    EXPECT_EQ(config->token_url, "https://auth.example.test/oauth/token");
    EXPECT_EQ(config->client_id.size(), 28u);
    EXPECT_FALSE(config->client_secret);
    EXPECT_EQ(config->redirect_uri, "http://localhost:1455/auth/callback");
    EXPECT_EQ(config->scopes, (std::vector<std::string>{"openid", "profile", "email", "offline_access"}));
    EXPECT_EQ(config->authorization_params,
              (std::vector<OAuthParam>{{"id_token_add_organizations", "true"}, {"codex_cli_simplified_flow", "true"},
                                       {"originator", "ondova-summit"}, {"prompt", "login"}, {"max_age", "0"}}));
    EXPECT_TRUE(config->token_params.empty());
    EXPECT_FALSE(config->include_code_challenge_in_token);
}

TEST(ResolveOAuthProviderConfigTest, XaiScopesDefaultWhenBlankAndNonceIsFresh) {
    talix::test::ScopedEnv host;
    host.set("TALIX_XAI_OAUTH_URL", "https://auth.grok.test/");
    OAuthSetupInput blank_scopes;
    blank_scopes.oauth_scopes = "   ";
    auto blank = resolve_oauth_provider_config("Grok", blank_scopes);
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->authorization_url, "https://auth.grok.test/oauth2/authorize");
    EXPECT_EQ(blank->token_url, "https://auth.grok.test/oauth2/token");
    EXPECT_EQ(blank->redirect_uri, "http://127.0.0.1:56121/callback");
    EXPECT_EQ(blank->scopes.size(), 6u);
    EXPECT_TRUE(blank->include_code_challenge_in_token);
    ASSERT_EQ(blank->authorization_params.size(), 3u);
    EXPECT_EQ(blank->authorization_params[0].key, "nonce");
    EXPECT_EQ(blank->authorization_params[0].value.size(), 32u);
    EXPECT_EQ(blank->authorization_params[1], (OAuthParam{"plan", "generic"}));
    EXPECT_EQ(blank->authorization_params[2], (OAuthParam{"referrer", "talix-os"}));

    OAuthSetupInput two_scopes;
    two_scopes.oauth_scopes = "openid,api:access";
    auto chosen = resolve_oauth_provider_config("xai", two_scopes);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->scopes, (std::vector<std::string>{"openid", "api:access"}));
    EXPECT_NE(chosen->authorization_params[0].value, blank->authorization_params[0].value);
}

TEST(ResolveOAuthProviderConfigTest, CustomRefusesTheFirstMissingInput) {
    const OAuthSetupInput full{.oauth_auth_url = " https://idp.test/authorize ",
                               .oauth_token_url = "https://idp.test/token",
                               .oauth_client_id = "client",
                               .oauth_client_secret = "  ",
                               .oauth_scopes = std::nullopt,
                               .oauth_redirect_uri = "http://127.0.0.1:8765/cb"};
    const struct {
        const char* name;
        std::optional<std::string> OAuthSetupInput::*member;
        const char* error;
    } cases[] = {
        {"auth url", &OAuthSetupInput::oauth_auth_url, "OAuth setup requires an authorization URL."},
        {"token url", &OAuthSetupInput::oauth_token_url, "OAuth setup requires a token URL."},
        {"client id", &OAuthSetupInput::oauth_client_id, "OAuth setup requires a client ID."},
        {"redirect", &OAuthSetupInput::oauth_redirect_uri, "OAuth setup requires a redirect URI."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthSetupInput missing = full;
        missing.*c.member = std::nullopt;
        auto refused = resolve_oauth_provider_config("Anthropic", missing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        OAuthSetupInput blank = full;
        blank.*c.member = " \t";
        refused = resolve_oauth_provider_config("Anthropic", blank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    // Regression: a plain-http token URL to another host was accepted here
    // and refused only after the user had signed in at the provider.
    const struct {
        const char* url;
        const char* error;
    } token_urls[] = {
        {"http://idp.test/token", "OAuth token URL must use https unless it is on the local loopback interface."},
        {"http://10.0.0.7/token", "OAuth token URL must use https unless it is on the local loopback interface."},
        {"ftp://127.0.0.1/token", "OAuth token URL must use https unless it is on the local loopback interface."},
        {"http://127.0.0.1:9000/token", ""},
        {"https://idp.test/token", ""},
    };
    for (const auto& c : token_urls) {
        SCOPED_TRACE(c.url);
        OAuthSetupInput changed = full;
        changed.oauth_token_url = c.url;
        auto resolved = resolve_oauth_provider_config("Anthropic", changed);
        if (*c.error) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), c.error);
        } else {
            EXPECT_TRUE(resolved) << resolved.error();
        }
    }
    auto config = resolve_oauth_provider_config("Anthropic", full);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->authorization_url, "https://idp.test/authorize");
    EXPECT_FALSE(config->client_secret);
    EXPECT_TRUE(config->scopes.empty());
    auto url = build_oauth_authorization_url(config->authorization_url, config->client_id, config->redirect_uri,
                                             config->scopes, "st", "ch", config->authorization_params);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->find("scope="), std::string::npos);
}

TEST(SplitScopesTest, SplitsAtWhiteSpaceAndCommas) {
    EXPECT_EQ(split_scopes("openid,  profile  email"), (std::vector<std::string>{"openid", "profile", "email"}));
    EXPECT_TRUE(split_scopes(" , \t,,").empty());
    EXPECT_EQ(split_scopes("a a\xE2\x80\x83" "b"), (std::vector<std::string>{"a", "a", "b"}));
}

TEST(OAuthGeneratorsTest, StatesAndVerifiersHaveTheirShapes) {
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const std::string lower_alphabet = "abcdefghjklmnpqrstuvwxyz23456789";
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round) {
        const std::string state = openai_oauth_state();
        ASSERT_EQ(state.size(), 26u);
        ASSERT_EQ(state.substr(0, 6), "oauth-");
        for (std::size_t i = 6; i < state.size(); ++i) {
            if (i == 12 || i == 19) {
                ASSERT_EQ(state[i], '-') << state;
            } else {
                ASSERT_NE(lower_alphabet.find(state[i]), std::string::npos) << state;
            }
        }
        const std::string verifier = openai_oauth_code_verifier();
        ASSERT_EQ(verifier.size(), 48u);
        ASSERT_EQ(verifier.find_first_not_of(alphabet), std::string::npos) << verifier;
        const std::string generic = oauth_code_verifier();
        ASSERT_EQ(generic.size(), 64u);
        ASSERT_EQ(generic.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_EQ(oauth_state().size(), 32u);
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(OAuthGeneratorsTest, CodeSegmentsReplaceZeroAndOneByPosition) {
    // "0" at index 0 becomes alphabet[(48 + 1) % 32] = 'T'; "1" at index 1
    // becomes alphabet[(49 + 2) % 32] = 'V'. Past 32 characters the raw bytes
    // index the alphabet directly.
    const std::string hex = "01ABCDEF23456789ABCDEF2345678923";
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 32);
    EXPECT_EQ(code_segments_from(hex, raw, 16),
              "TVABCDEF23456789-ABCDEF2345678923-ABCDEFGHJKLMNPQR");
}

TEST(OAuthGeneratorsTest, ChallengeIsTheRfc7636Vector) {
    EXPECT_EQ(oauth_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(BuildOAuthAuthorizationUrlTest, EncodesPairsInOrder) {
    auto url = build_oauth_authorization_url(
        "https://Auth.Example.TEST:443/oauth/authorize?old=1#frag", "cid", "http://localhost:1455/auth/callback",
        {"openid", "profile"}, "st+ate", "challenge",
        {{"  ", "dropped"}, {" lead", "a b"}, {"client_id", "again"}});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url,
              "https://auth.example.test/oauth/authorize?client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth"
              "%2Fcallback&response_type=code&scope=openid%20profile&state=st%2Bate&code_challenge=challenge"
              "&code_challenge_method=S256&%20lead=a%20b&client_id=again#frag");
    auto bad = build_oauth_authorization_url("not a url", "c", "r", {}, "s", "c", {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("OAuth authorization URL is invalid: "));
}

TEST(VerifiedAuthorizationUrlTest, OnlyTheFamilyEndpointOpens) {
    talix::test::ScopedEnv openai;
    openai.set("TALIX_OPENAI_OAUTH_URL", "https://auth.openai.test");
    talix::test::ScopedEnv xai;
    xai.set("TALIX_XAI_OAUTH_URL", "https://auth.xai.test");
    const char* window = "TALIX only opens an app-owned OAuth window for the provider's verified authorization endpoint.";
    const struct {
        const char* provider;
        const char* url;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"openai", "HTTPS://AUTH.OPENAI.TEST/any/path?q=1", nullptr},
        {"openai", "http://auth.openai.test/oauth/authorize", window},
        {"openai", "https://auth.xai.test/oauth2/authorize", window},
        {"grok", "https://auth.xai.test:8443/oauth2/authorize", nullptr},
        {"gemini", "https://auth.openai.test/oauth/authorize",
         "The selected provider does not support an app-owned sign-in window."},
        {"openai", "   ", "Pending OAuth authorization URL is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.url);
        auto verified = verified_provider_oauth_authorization_url(c.provider, c.url);
        if (c.error == nullptr) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), c.error);
        }
    }
    auto invalid = verified_provider_oauth_authorization_url("openai", "::nope");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("OAuth authorization URL is invalid: "));
}

}  // namespace config_test
}  // namespace talix::providers::oauth
