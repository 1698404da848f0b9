// The return path's rules: redirect URIs in the order of their checks,
// callback URLs against a pending attempt (origin, path, fragment, then the
// state before code and error), and the sanitiser of provider text.
#include <gtest/gtest.h>

#include "providers/oauth/callback_url.h"

namespace talix::providers::oauth {
namespace callback_url_test {

TEST(ValidateLoopbackRedirectUriTest, RulesApplyInOrder) {
    const struct {
        const char* uri;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"http://localhost/cb", "OAuth redirect URI must include an explicit loopback port."},
        {"http://localhost:80/cb", "OAuth redirect URI must include an explicit loopback port."},
        {"http://localhost:0/cb", "OAuth redirect URI must include an explicit loopback port."},
        {"http://localhost:1455/", "OAuth redirect URI must include an exact callback path."},
        {"http://localhost:1455", "OAuth redirect URI must include an exact callback path."},
        {"http://localhost:1455/cb?x=1", "OAuth redirect URI must not include query parameters or a fragment."},
        {"http://localhost:1455/cb#f", "OAuth redirect URI must not include query parameters or a fragment."},
        {"https://localhost:1455/cb", "OAuth redirect URI must use http on the local loopback interface."},
        {"http://[::1]:1455/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
        {"http://127.0.0.2:1455/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
        {"http://example.test:1455/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
        {"http://LocalHost:8123/auth/callback", nullptr},
        {"http://127.0.0.1:56121/callback", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto validated = validate_loopback_redirect_uri(c.uri);
        if (c.error == nullptr) {
            ASSERT_TRUE(validated) << validated.error();
        } else {
            ASSERT_FALSE(validated);
            EXPECT_EQ(validated.error(), c.error);
        }
    }
    auto accepted = validate_loopback_redirect_uri("http://LocalHost:8123/auth/callback");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->url.host, "localhost");
    EXPECT_EQ(accepted->port, 8123);
    auto invalid = validate_loopback_redirect_uri("not a url");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("OAuth redirect URI is invalid: "));
}

TEST(ParseValidatedOAuthCallbackUrlTest, TableOfCallbacks) {
    const std::string redirect = "http://localhost:1455/auth/callback";
    const std::string state = "oauth-abc";
    using Kind = OAuthCallbackOutcome::Kind;
    const std::string mismatch(OAUTH_STATE_MISMATCH);
    const std::string one_code = "OAuth callback did not include exactly one authorization code.";
    const std::string origin = "OAuth callback origin did not match the pending loopback transaction.";
    const struct {
        const char* name;
        std::string url;
        Kind kind;
        std::string text;
    } cases[] = {
        {"code", "http://localhost:1455/auth/callback?code=abc&state=oauth-abc", Kind::code, "abc"},
        {"padded paste", "  http://localhost:1455/auth/callback?code=a%2Fb+c&state=oauth-abc \n", Kind::code, "a/b c"},
        {"host in capitals", "http://LOCALHOST:1455/auth/callback?code=x&state=oauth-abc", Kind::code, "x"},
        {"127.0.0.1 for localhost", "http://127.0.0.1:1455/auth/callback?code=x&state=oauth-abc", Kind::rejected,
         origin},
        {"other port", "http://localhost:1456/auth/callback?code=x&state=oauth-abc", Kind::rejected, origin},
        {"https", "https://localhost:1455/auth/callback?code=x&state=oauth-abc", Kind::rejected, origin},
        {"trailing slash", "http://localhost:1455/auth/callback/?code=x&state=oauth-abc", Kind::rejected,
         "OAuth callback path mismatch. Expected /auth/callback."},
        {"capital letter", "http://localhost:1455/Auth/callback?code=x&state=oauth-abc", Kind::rejected,
         "OAuth callback path mismatch. Expected /auth/callback."},
        {"fragment", "http://localhost:1455/auth/callback?code=x&state=oauth-abc#f", Kind::rejected,
         "OAuth callback must not include a fragment."},
        {"state twice", "http://localhost:1455/auth/callback?code=x&state=oauth-abc&state=oauth-abc", Kind::rejected,
         mismatch},
        {"wrong state", "http://localhost:1455/auth/callback?code=x&state=other", Kind::rejected, mismatch},
        {"error with wrong state", "http://localhost:1455/auth/callback?error=access_denied&state=x", Kind::rejected,
         mismatch},
        {"error without state", "http://localhost:1455/auth/callback?error=access_denied", Kind::rejected, mismatch},
        {"code twice", "http://localhost:1455/auth/callback?code=a&code=b&state=oauth-abc", Kind::rejected, one_code},
        {"blank code", "http://localhost:1455/auth/callback?code=%20%20&state=oauth-abc", Kind::rejected, one_code},
        {"no code", "http://localhost:1455/auth/callback?state=oauth-abc", Kind::rejected, one_code},
        {"code and error", "http://localhost:1455/auth/callback?code=a&error=denied&state=oauth-abc",
         Kind::provider_error, "OAuth provider returned denied: The provider did not authorize this request."},
        {"error with description",
         "http://localhost:1455/auth/callback?error=e1&error=access_denied&error_description=User+said%0Ano&state=oauth-abc",
         Kind::provider_error, "OAuth provider returned access_denied: User saidno"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = parse_validated_oauth_callback_url(c.url, redirect, state);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.text, c.text);
    }
    const auto bad_redirect = parse_validated_oauth_callback_url("http://localhost:1455/cb?code=x&state=s",
                                                                 "http://localhost/cb", "s");
    EXPECT_EQ(bad_redirect.kind, Kind::rejected);
    EXPECT_EQ(bad_redirect.text, "OAuth redirect URI must include an explicit loopback port.");
    const auto unparsable = parse_validated_oauth_callback_url("nonsense", redirect, state);
    EXPECT_EQ(unparsable.kind, Kind::rejected);
    EXPECT_TRUE(unparsable.text.starts_with("OAuth callback URL is invalid: "));
}

TEST(SanitizeOAuthErrorTextTest, DropsControlsCutsAt240CharactersAndTrims) {
    EXPECT_EQ(sanitize_oauth_error_text(""), "");
    EXPECT_EQ(sanitize_oauth_error_text("\x01\x7f\n"), "");
    EXPECT_EQ(sanitize_oauth_error_text("  bad\x1b[31m\xC2\x85 thing \t"), "bad[31m thing");
    const std::string long_text(500, 'x');
    EXPECT_EQ(sanitize_oauth_error_text(long_text), std::string(240, 'x'));
    // Characters, not bytes: 300 two-byte letters keep 240 letters.
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(sanitize_oauth_error_text(wide).size(), 480u);
    // Trimming comes after the cut: leading blanks count toward the 240.
    EXPECT_EQ(sanitize_oauth_error_text(std::string(239, ' ') + "ab"), "a");
}

}  // namespace callback_url_test
}  // namespace talix::providers::oauth
