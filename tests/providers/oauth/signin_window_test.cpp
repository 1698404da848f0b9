// The sign-in window's own decisions: every navigation as a table against one
// pending attempt, the line written about an opened authorization, and the
// browser route switch of the page script.
#include <gtest/gtest.h>

#include "providers/oauth/signin_window.h"

namespace talix::providers::oauth {
namespace signin_window_test {

ProviderOAuthPendingSecret pending_attempt() {
    ProviderOAuthPendingSecret pending;
    pending.provider = "OpenAI";
    pending.owner_account_id = 7;
    pending.redirect_uri = "http://localhost:1455/auth/callback";
    pending.state = "state-123";
    return pending;
}

TEST(ProviderOAuthNavigationDecisionTest, DecidesEachNavigation) {
    using D = ProviderOAuthNavigationDecision;
    const struct {
        const char* url;
        D decision;
    } cases[] = {
        {"talix-oauth://cancel", D::cancel},
        {"talix-oauth://recover", D::recover},
        {"talix-oauth://browser", D::browser},
        {"talix-oauth://cancel/", D::cancel},
        {"talix-oauth://other", D::ignore},
        {"talix-oauth://", D::ignore},
        {"talix-oauth:cancel", D::ignore},
        // The scheme is matched exactly; a look-alike is an ordinary page.
        {"talix-oauthx://cancel", D::allow},
        {"https://auth.example.test/oauth/authorize?state=state-123", D::allow},
        {"http://localhost:1455/auth/callback?code=abc&state=state-123", D::callback},
        {"http://LOCALHOST:1455/auth/callback?state=state-123&code=abc", D::callback},
        // A provider error goes on to the listener, which records it.
        {"http://localhost:1455/auth/callback?error=access_denied&state=state-123", D::allow},
        // Wrong state, port, path or a missing code: loads and is the
        // listener's to refuse.
        {"http://localhost:1455/auth/callback?code=abc&state=other", D::allow},
        {"http://localhost:1456/auth/callback?code=abc&state=state-123", D::allow},
        {"http://localhost:1455/other?code=abc&state=state-123", D::allow},
        {"http://localhost:1455/auth/callback?state=state-123", D::allow},
        {"not a url", D::allow},
    };
    const auto pending = pending_attempt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(provider_oauth_navigation_decision(c.url, pending), c.decision);
    }
}

TEST(ProviderOAuthLogTargetTest, KeepsSchemeHostPortAndPathOnly) {
    const struct {
        const char* url;
        const char* target;
    } cases[] = {
        {"https://auth.openai.com/oauth/authorize?client_id=c&state=s#frag", "https://auth.openai.com/oauth/authorize"},
        {"https://127.0.0.1:8443/oauth2/authorize?state=secret-state&code_challenge=x",
         "https://127.0.0.1:8443/oauth2/authorize"},
        {"https://auth.x.ai?redirect_uri=http%3A%2F%2Flocalhost", "https://auth.x.ai/"},
        {"https://user:pw@auth.x.ai/p?q=1", "https://auth.x.ai/p"},
        {"not a url ?state=secret", "unknown://unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(provider_oauth_log_target(c.url), c.target);
    }
}

TEST(ProviderOAuthPageScriptTest, SubstitutesTheBrowserRoute) {
    for (const bool route : {true, false}) {
        SCOPED_TRACE(route);
        const auto script = provider_oauth_page_script(route);
        EXPECT_EQ(script.find("__TALIX_OAUTH_BROWSER_ROUTE__"), std::string::npos);
        EXPECT_NE(script.find(std::string("var browserRoute = ") + (route ? "true;" : "false;")), std::string::npos);
    }
}

}  // namespace signin_window_test
}  // namespace talix::providers::oauth
