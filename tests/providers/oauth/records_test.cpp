// The sign-in records over the sealed storage: pending attempts bound to
// their reference, callbacks bound to their attempt, token binding per
// route, store-and-verify, and the refresh path of Ruvek's credential source.
#include <gtest/gtest.h>

#include "common/ids.h"
#include "oauth_fixture.h"
#include "providers/oauth/records.h"

namespace talix::providers::oauth {
namespace records_test {

using test::OAuthStorageTest;

ProviderOAuthPendingSecret pending_for(std::string provider, std::int64_t owner, std::string state) {
    ProviderOAuthPendingSecret p;
    p.provider = std::move(provider);
    p.owner_account_id = owner;
    p.token_url = "https://auth.example.test/oauth/token";
    p.client_id = "client-1";
    p.redirect_uri = "http://localhost:1455/auth/callback";
    p.code_verifier = "verifier";
    p.code_challenge = oauth_code_challenge("verifier");
    p.state = std::move(state);
    p.scopes = {"openid"};
    p.extra_token_params = {{"audience", "x"}};
    p.created_at_epoch_ms = 1;
    p.expires_at_epoch_ms = 600001;
    p.oauth_flow = "authorization_code";
    return p;
}

TEST_F(OAuthStorageTest, PendingRoundTripsUnderItsSlugReference) {
    const auto pending = pending_for("OpenAI", 42, "s1");
    const std::string ref = provider_oauth_pending_id(42, "OpenAI", "s1");
    EXPECT_EQ(ref, "account:42:provider:openai:oauth-pending:s1");
    ASSERT_TRUE(store_provider_oauth_pending(ref, pending));
    auto loaded = load_provider_oauth_pending(ref);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, pending);

    auto other_owner = store_provider_oauth_pending(provider_oauth_pending_id(43, "OpenAI", "s1"), pending);
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error(), "Pending OAuth secret did not match its account-bound reference.");
    auto other_provider = store_provider_oauth_pending(provider_oauth_pending_id(42, "grok", "s1"), pending);
    ASSERT_FALSE(other_provider);
    EXPECT_EQ(other_provider.error(), "Pending OAuth secret did not match its account-bound reference.");

    ASSERT_TRUE(delete_provider_oauth_pending(ref));
    auto gone = load_provider_oauth_pending(ref);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Pending OAuth secret is not available.");
}

TEST(PendingDocumentTest, DefaultsAndRequiredFields) {
    const std::string base =
        R"({"provider":"openai","tokenUrl":"t","clientId":"c","redirectUri":"r","codeVerifier":"v",)"
        R"("codeChallenge":"ch","scopes":[],"extraTokenParams":[["k","v"]])";
    auto without_owner = dispatcher::read_text<ProviderOAuthPendingSecret>(
        base + R"(,"state":"s","includeCodeChallengeInToken":false,"extra":1})");
    ASSERT_TRUE(without_owner) << without_owner.error();
    EXPECT_EQ(without_owner->owner_account_id, 0);
    EXPECT_EQ(without_owner->extra_token_params, (std::vector<OAuthParam>{{"k", "v"}}));
    EXPECT_FALSE(dispatcher::read_text<ProviderOAuthPendingSecret>(base + R"(,"includeCodeChallengeInToken":false})"));
    EXPECT_FALSE(dispatcher::read_text<ProviderOAuthPendingSecret>(base + R"(,"state":"s"})"));
    // Written with every field, absent values as null, in the listed order.
    auto written = dispatcher::write_text(*without_owner);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->starts_with(R"({"provider":"openai","ownerAccountId":0,"tokenUrl":"t")")) << *written;
    EXPECT_NE(written->find(R"("deviceIntervalSeconds":null})"), std::string::npos) << *written;
}

TEST_F(OAuthStorageTest, CallbackIsBoundToItsAttempt) {
    const auto pending = pending_for("OpenAI", 42, "s1");
    auto none = load_provider_oauth_callback(pending);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    ProviderOAuthCallbackRecord record{.provider = "OpenAI", .owner_account_id = 42, .state = "s1",
                                       .callback_url = "http://localhost:1455/auth/callback?code=c&state=s1",
                                       .error = std::nullopt, .received_at = now_rfc3339()};
    ASSERT_TRUE(store_provider_oauth_callback(record));
    auto loaded = load_provider_oauth_callback(pending);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, record);

    // Same slug, other spelling of the provider: the row is found but not
    // handed to an attempt it was not recorded for.
    auto mismatched = load_provider_oauth_callback(pending_for("openai", 42, "s1"));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), "Stored OAuth callback ownership did not match the pending transaction.");

    ASSERT_TRUE(delete_provider_oauth_callback(pending));
    auto deleted = load_provider_oauth_callback(pending);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted);
}

TEST(BindProviderOAuthTokenTest, RoutesAndRefusals) {
    const struct {
        const char* name;
        const char* provider;
        const char* response;
        const char* error;  // nullptr: bound
    } cases[] = {
        {"grok access only", "grok", R"({"access_token":"at"})", nullptr},
        {"openai complete", "openai", R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"_talix":1})",
         nullptr},
        {"blank access", "grok", R"({"access_token":"  "})", "OAuth token payload did not include an access token."},
        {"array", "grok", R"(["access_token"])", "OAuth token payload did not include an access token."},
        {"openai no refresh", "openai", R"({"access_token":"at","expires_in":3600})",
         "OpenAI Codex token exchange did not include a refresh token."},
        {"openai fractional expiry", "openai", R"({"access_token":"at","refresh_token":"rt","expires_in":3600.5})",
         "OpenAI Codex token exchange did not include a positive expiry."},
        {"openai zero expiry", "openai", R"({"access_token":"at","refresh_token":"rt","expires_in":0})",
         "OpenAI Codex token exchange did not include a positive expiry."},
        {"unsupported", "acme", R"({"access_token":"at"})", "Unsupported TALIX Core provider: acme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = pending_for(c.provider, 42, "s");
        pending.client_secret = " ";
        auto bound = bind_provider_oauth_token(pending, *json::parse_strict(c.response));
        if (c.error != nullptr) {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), c.error);
            continue;
        }
        ASSERT_TRUE(bound) << bound.error();
        const auto& talix = (*bound)["_talix"];
        ASSERT_TRUE(talix.is_object());
        EXPECT_EQ(talix["provider"], c.provider);
        EXPECT_EQ(talix["tokenUrl"], pending.token_url);
        EXPECT_EQ(talix["clientId"], "client-1");
        EXPECT_FALSE(talix.contains("clientSecret"));
        EXPECT_EQ(talix["obtainedAt"].get<std::string>().size(), 24u);
        EXPECT_EQ(talix.contains("expiresAt"), std::string(c.provider) == "openai");
    }
}

TEST_F(OAuthStorageTest, TokenStoreVerifyLoadAndRefresh) {
    const std::string ref = provider_oauth_token_id(42, "openai", "s1");
    auto blank = store_and_verify_provider_oauth_token(ref, *json::parse_strict(R"({"access_token":" \t"})"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "OAuth token payload did not include an access token.");
    EXPECT_EQ(row_count(), 0);

    const auto payload = *json::parse_strict(R"({"access_token":"at-1","n":1.5,"_talix":{"provider":"openai"}})");
    ASSERT_TRUE(store_and_verify_provider_oauth_token(ref, payload));
    auto loaded = load_and_validate_provider_oauth_token(ref);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, payload);
    EXPECT_EQ(validated_oauth_access_token(*loaded).value_or(""), "at-1");

    auto not_json = store_provider_oauth_token_for_ruvek(root(), ref, "{nope");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error(), "Refreshed OAuth token payload is invalid.");
    auto array = store_provider_oauth_token_for_ruvek(root(), ref, "[1]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "OAuth token payload did not include an access token.");
    ASSERT_TRUE(store_provider_oauth_token_for_ruvek(root(), ref, R"({"access_token":"at-2","b":1,"a":2})"));
    auto text = load_provider_oauth_token_for_ruvek(root(), ref);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({"a":2,"access_token":"at-2","b":1})");
    EXPECT_EQ(revision_of(ref), 2);

    ASSERT_TRUE(delete_provider_oauth_token(ref));
    auto gone = load_provider_oauth_token(ref);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Saved OAuth token payload is not available.");
}

}  // namespace records_test
}  // namespace talix::providers::oauth
