#include "linux_updates/manifest_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::linux_updates {
namespace manifest_check_test {

const UpdateChannel PUBLIC_CHANNEL{"www.corvantis.com", {}};

TEST(UpdateVersions, OnlyTheFirstThreeNumbersCount) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    for (const Case& c : {Case{"0.2.51", "0.2.50", true}, Case{"0.3", "0.2.50", true},
                          Case{"0.2.50.1", "0.2.50", false}, Case{"v1.0.0", "0.2.50", false},
                          Case{"0.2.50", "0.2.50", false}, Case{"+1.0.0", "0.2.50", true},
                          Case{"1.0.0-beta", "0.2.50", true}, Case{"0.2.51-beta", "0.2.50", false},
                          Case{"99999999999999999999.0.0", "0.2.50", false}, Case{"", "0.0.0", false},
                          Case{"0.2.49", "0.2.50", false}}) {
        SCOPED_TRACE(std::string(c.candidate) + " against " + c.current);
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer);
    }
}

TEST(UpdateChannelRule, AddressesOutsideTheChannelAreRefusedInOrder) {
    struct Case {
        const char* url;
        const char* error;  // null: accepted
    };
    for (const Case& c : {
             Case{"https://www.corvantis.com/talix-os-downloads/latest.json", nullptr},
             Case{"https://corvantis.com/talix-os-downloads/linux/latest.json", nullptr},
             Case{"https://www.corvantis.com:8443/talix-os-downloads/x?y#z", nullptr},
             Case{"not a url", "Invalid update URL: "},
             Case{"http://www.corvantis.com/talix-os-downloads/latest.json", "Updates must be served over HTTPS."},
             Case{"https://cdn.corvantis.com/talix-os-downloads/latest.json",
                  "Updates must be served from corvantis.com."},
             Case{"https://www.corvantis.com.evil.test/talix-os-downloads/latest.json",
                  "Updates must be served from corvantis.com."},
             Case{"https://www.corvantis.com/talix-os-downloads", "Update path is outside the TALIX OS release channel."},
             Case{"https://www.corvantis.com/other/latest.json", "Update path is outside the TALIX OS release channel."},
         }) {
        SCOPED_TRACE(c.url);
        auto checked = validate_update_url(c.url, PUBLIC_CHANNEL);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
        }
    }
}

TEST(UpdateChannelRule, TheBearerGoesOnlyWithAWellFormedTokenToTheChannel) {
    const std::string inside = "https://www.corvantis.com/talix-os-downloads/latest.json";
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string url;
        std::optional<std::string> header;
    };
    for (const auto& c : {Case{"trimmed", "  tok-1\n", inside, "Bearer tok-1"}, Case{"none", std::nullopt, inside, std::nullopt},
                          Case{"blank", "  ", inside, std::nullopt}, Case{"inner space", "tok 1", inside, std::nullopt},
                          Case{"double quote", "tok\"1", inside, std::nullopt},
                          Case{"backslash", "tok\\1", inside, std::nullopt},
                          Case{"outside the channel", "tok-1", "https://evil.test/talix-os-downloads/x", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        std::optional<SecretString> token;
        if (c.token) token.emplace(*c.token);
        EXPECT_EQ(update_authorization_header(c.url, token, PUBLIC_CHANNEL), c.header);
    }
}

TEST(UpdateChannelRule, SignInDemandsAreRecognisedInToolOutput) {
    for (const char* text : {"talix_os_auth_required", "curl: (22) The requested URL returned error: 401",
                             "HTTP 401 Unauthorized", "Status Code 401", "failed (401)"})
        EXPECT_TRUE(output_signals_update_auth_required(text)) << text;
    for (const char* text : {"TALIX_OS_AUTH_REQUIRED", "error: 404", "4011 items"})
        EXPECT_FALSE(output_signals_update_auth_required(text)) << text;
}

// A release stand-in on loopback HTTPS whose answers depend on the bearer
// token it is sent; the channel's release host is the loopback address.
class ManifestFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("manifest-check");
        ASSERT_TRUE(dir.has_value());
        m_dir.emplace(std::move(*dir));
        auto server = test::HttpServer::start_https(test::respond_with([this](const test::HttpRequest& r) {
            return m_answer(r);
        }));
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_channel = UpdateChannel{"127.0.0.1", m_server->ca_file()};
        m_url = m_server->url("/talix-os-downloads/linux/latest.json");
    }

    UpdateTokens tokens(std::optional<std::string> current, std::optional<std::string> refreshed) {
        return UpdateTokens{[current] { return current ? std::optional<SecretString>(SecretString(*current)) : std::nullopt; },
                            [this, refreshed](const SecretString&) {
                                ++m_refreshes;
                                return refreshed ? std::optional<SecretString>(SecretString(*refreshed)) : std::nullopt;
                            }};
    }

    std::optional<test::TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    UpdateChannel m_channel;
    std::string m_url;
    std::function<test::HttpResponse(const test::HttpRequest&)> m_answer;
    int m_refreshes = 0;
};

const char* const MANIFEST = R"({"version":"9.9.9","platform":"linux-x86_64"})";

TEST_F(ManifestFetch, TheManifestComesBackWithTheAccountsBearer) {
    m_answer = [](const test::HttpRequest& r) {
        if (r.header("Authorization") != "Bearer tok-1") return test::HttpResponse{401, {}, "talix_os_auth_required"};
        return test::HttpResponse{200, {}, MANIFEST};
    };
    auto manifest = fetch_update_manifest(m_url, m_channel, tokens("tok-1", std::nullopt));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ((*manifest)["version"], "9.9.9");
    EXPECT_EQ(m_server->requests().at(0).header("accept"), "application/json");
    EXPECT_EQ(m_refreshes, 0);
}

TEST_F(ManifestFetch, ASignInDemandRefreshesTheTokenOnce) {
    m_answer = [](const test::HttpRequest& r) {
        if (r.header("Authorization") != "Bearer tok-2") return test::HttpResponse{401, {}, "{\"error\":\"talix_os_auth_required\"}"};
        return test::HttpResponse{200, {}, MANIFEST};
    };
    auto refreshed = fetch_update_manifest(m_url, m_channel, tokens("tok-1", "tok-2"));
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_EQ(m_refreshes, 1);

    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::optional<std::string> fresh;
        int refreshes;
    };
    for (const auto& c : {Case{"no token", std::nullopt, std::nullopt, 0}, Case{"refresh gives nothing", "tok-1", std::nullopt, 1},
                          Case{"refresh gives the same token", "tok-1", "tok-1", 1},
                          Case{"the refreshed token is refused too", "tok-1", "tok-3", 1}}) {
        SCOPED_TRACE(c.name);
        m_refreshes = 0;
        auto result = fetch_update_manifest(m_url, m_channel, tokens(c.current, c.fresh));
        ASSERT_FALSE(result.has_value());
        // Byte for byte: callers compare the whole sentence.
        EXPECT_EQ(result.error(), "Sign in to your Corvantis account to download this update.");
        EXPECT_EQ(m_refreshes, c.refreshes);
    }
}

// Regression: redirects were followed with the bearer token although only
// the first address had passed the channel rule.
TEST_F(ManifestFetch, ARedirectHopOutsideTheChannelFailsTheAttempt) {
    m_answer = [](const test::HttpRequest& r) {
        if (r.path == "/talix-os-downloads/linux/latest.json")
            return test::HttpResponse{302, {{"Location", "/elsewhere/latest.json"}}, ""};
        return test::HttpResponse{200, {}, MANIFEST};
    };
    auto result = fetch_update_manifest(m_url, m_channel, tokens("tok-1", std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("HTTP: Update path is outside the TALIX OS release channel."), std::string::npos)
        << result.error();
    for (const auto& request : m_server->requests())
        if (request.path != "/talix-os-downloads/linux/latest.json") EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(result.error().find("tok-1"), std::string::npos);
}

TEST_F(ManifestFetch, TheCurlFallbackTakesTheTokenOnlyOnStandardInput) {
    const std::string args_file = m_dir->file("curl-args");
    auto wrapper = m_dir->write_file("bin/curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file +
                                                     "'\nexec /usr/bin/curl \"$@\"\n",
                                     0700);
    ASSERT_TRUE(wrapper.has_value());
    test::ScopedEnv env;
    env.set("PATH", m_dir->file("bin") + ":/usr/bin:/bin");
    std::atomic<int> seen{0};
    m_answer = [&seen](const test::HttpRequest& r) {
        // The HTTP attempt comes first and is turned away; curl's is served.
        if (seen++ == 0) return test::HttpResponse{503, {}, "busy"};
        if (r.header("Authorization") != "Bearer tok-secret-9") return test::HttpResponse{403, {}, ""};
        return test::HttpResponse{200, {}, MANIFEST};
    };
    auto manifest = fetch_update_manifest(m_url, m_channel, tokens("tok-secret-9", std::nullopt));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    auto args = test::read_text_file(args_file);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->find("tok-secret-9"), std::string::npos);
    EXPECT_NE(args->find("--config\n-\n"), std::string::npos) << *args;
    // Silent but for errors (-sS), bounded by what is left of the check.
    EXPECT_TRUE(args->starts_with("-sS\n-fL\n--connect-timeout\n20\n--max-time\n")) << *args;
    const auto max_time = std::stoi(args->substr(args->find("--max-time\n") + 11));
    EXPECT_GE(max_time, 1);
    EXPECT_LE(max_time, 30);
}

TEST_F(ManifestFetch, FailuresNameEachAttemptAndInvalidJsonStopsTheFetch) {
    test::ScopedEnv env;
    env.set("PATH", "/usr/bin:/bin");
    m_answer = [](const test::HttpRequest&) { return test::HttpResponse{401, {}, "no marker here"}; };
    auto refused = fetch_update_manifest(m_url, m_channel, tokens(std::nullopt, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    // A 401 without the marker is an ordinary HTTP error, and curl is still
    // tried: its own report of the 401 is read as a sign-in demand.
    EXPECT_EQ(refused.error(), "Sign in to your Corvantis account to download this update.");

    m_answer = [](const test::HttpRequest&) { return test::HttpResponse{404, {}, "gone"}; };
    auto missing = fetch_update_manifest(m_url, m_channel, tokens(std::nullopt, std::nullopt));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Unable to reach update manifest. " + m_url +
                                            ": HTTP: Update manifest returned 404 Not Found; curl: "))
        << missing.error();
    // Regression: curl ran with its progress meter, which filled the sentence
    // (twice, once per candidate) with "% Total % Received" tables.
    EXPECT_EQ(missing.error().find("% Total"), std::string::npos) << missing.error();
    EXPECT_EQ(missing.error().find("Dload"), std::string::npos) << missing.error();

    m_answer = [](const test::HttpRequest&) { return test::HttpResponse{200, {}, "<html>"}; };
    auto invalid = fetch_update_manifest(m_url, m_channel, tokens(std::nullopt, std::nullopt));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().starts_with("Update manifest from " + m_url + " was not valid JSON: ")) << invalid.error();
}

}  // namespace manifest_check_test
}  // namespace talix::linux_updates
