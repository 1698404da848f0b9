// The HTTPS base URL rules of the transports: normal form and refused
// hosts (every IPv4 form of loopback, the emulator's host), the configured
// lists and their limit, the match against Tailscale's names, ranking.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ondova/transport/https_urls.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"

namespace talix::ondova::transport {
namespace https_urls_test {

TEST(HttpsUrls, NormalizesOrRefuses) {
    struct Case {
        const char* input;
        std::optional<std::string> normalized;
    };
    const std::vector<Case> cases = {
        {"https://192.168.1.20:8443/api?x=1#y", "https://192.168.1.20:8443"},
        {"  HTTPS://Desk.Tail1234.TS.net:443/  ", "https://desk.tail1234.ts.net"},
        {"https://10.213.0.1:8443///", "https://10.213.0.1:8443"},
        {"https://[fd7a:115c:a1e0::7]:8443/x", "https://[fd7a:115c:a1e0::7]:8443"},
        {"https://0xC0.168.1.20", "https://192.168.1.20"},
        {"http://192.168.1.20:8443", std::nullopt},
        {"https://localhost:8443", std::nullopt},
        {"https://LocalHost", std::nullopt},
        {"https://127.1:8443", std::nullopt},
        {"https://0x7f.0.0.1", std::nullopt},
        {"https://2130706433", std::nullopt},
        {"https://127.255.255.254", std::nullopt},
        {"https://[::1]:8443", std::nullopt},
        {"https://[0:0:0:0:0:0:0:1]", std::nullopt},
        {"https://10.0.2.2:8443", std::nullopt},
        {"https://10.0.2.3:8443", "https://10.0.2.3:8443"},
        // User information would ride along in every advertised transport
        // and pairing payload (it used to be kept).
        {"https://user:secret@desk.tail1234.ts.net", std::nullopt},
        {"https://user@10.213.0.1:8443", std::nullopt},
        {"https://:secret@10.213.0.1:8443/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_https_url(c.input), c.normalized);
    }
}

// The same rule over Node's URL gives the same answer for every text.
TEST(HttpsUrls, NormalizesAsTheRuleOverNodesUrl) {
    const std::vector<std::string> inputs = {
        "https://192.168.1.20:8443/api?x=1#y",
        " https://Desk.Tail1234.TS.net:443/ ",
        "https://desk.tail1234.ts.net./x",
        "https://10.213.0.1:8443///",
        "https://[fd7a:115c:a1e0::7]:8443/x",
        "https://[::ffff:127.0.0.1]",
        "https://0xC0.168.1.20",
        "https://3232235796:8443",
        "https://user:secret@192.168.1.20/",
        "https:\\\\192.168.1.20\\a",
        "https:192.168.1.20",
        "http://192.168.1.20:8443",
        "https://localhost:8443",
        "https://LocalHost",
        "https://127.1:8443",
        "https://0x7f.0.0.1",
        "https://2130706433",
        "https://0177.0.0.1",
        "https://127.255.255.254",
        "https://[::1]:8443",
        "https://[0:0:0:0:0:0:0:1]",
        "https://10.0.2.2:8443",
        "https://012.0.2.2",
        "https://10.0.2.3",
        "https://",
        "https://:8443",
        "ftp://192.168.1.20",
        "not a url",
    };
    process::Command node("node");
    node.arg(talix::test::in_source_tree(TALIX_HTTPS_URL_ORACLE));
    process::CaptureLimits limits;
    limits.stdin_bytes = json::Value(inputs).dump();
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(node, limits);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    const json::Value expected = json::parse_strict(ran->stdout_bytes).value();
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        const auto normalized = normalize_https_url(inputs[i]);
        if (expected[i].is_null())
            EXPECT_EQ(normalized, std::nullopt);
        else
            EXPECT_EQ(normalized, expected[i].get<std::string>());
    }
}

TEST(HttpsUrls, ConfiguredListKeepsTheFirstFourAccepted) {
    test::ScopedEnv env;
    env.set(std::string(LAN_HTTPS_URLS_VARIABLE),
            "https://a.example/x,http://b.example,https://localhost,https://10.0.2.2,https://e.example:8443/,"
            " https://f.example ,https://a.example,https://h.example");
    EXPECT_EQ(configured_https_urls(LAN_HTTPS_URLS_VARIABLE),
              (std::vector<std::string>{"https://a.example", "https://e.example:8443", "https://f.example",
                                        "https://a.example"}));
    env.unset(std::string(LAN_HTTPS_URLS_VARIABLE));
    EXPECT_TRUE(configured_https_urls(LAN_HTTPS_URLS_VARIABLE).empty());
    env.set(std::string(LAN_HTTPS_URLS_VARIABLE), ",,");
    EXPECT_TRUE(configured_https_urls(LAN_HTTPS_URLS_VARIABLE).empty());
}

TEST(HttpsUrls, MatchesTailscaleNames) {
    const std::optional<std::string> dns = "desk.tail1234.ts.net";
    const std::vector<std::string> ips = {"100.64.0.7", "[fd7a:115c:a1e0::7]"};
    struct Case {
        const char* url;
        bool matches;
    };
    for (const Case& c : {Case{"https://DESK.tail1234.ts.net", true}, Case{"https://100.64.0.7:8443", true},
                          Case{"https://[FD7A:115C:A1E0::7]", true}, Case{"https://other.ts.net", false},
                          Case{"https://100.64.0.8", false}, Case{"nonsense", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(tailscale_url_matches_state(c.url, dns, ips), c.matches);
    }
    EXPECT_FALSE(tailscale_url_matches_state("https://desk.tail1234.ts.net", std::nullopt, {}));
}

TEST(HttpsUrls, RanksByPriorityKeepingOrderWithin) {
    using T = identity::OndovaAdvertisedTransport;
    const std::vector<T> ranked = ranked_ondova_transports(
        {T{"lan", 10, "https://a", true}, T{"tailscale", 0, "https://t", true}, T{"lan", 10, "https://b", true}});
    EXPECT_EQ(ranked, (std::vector<T>{T{"tailscale", 0, "https://t", true}, T{"lan", 10, "https://a", true},
                                      T{"lan", 10, "https://b", true}}));
    std::vector<std::string> list;
    for (const char* text : {"a", "b", "a", "A"}) push_unique_string(list, text);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "A"}));
}

TEST(HttpsUrls, LoopbackAddressesOnly) {
    struct Case {
        const char* ip;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.9.8.7", true}, Case{"::1", true}, Case{"[::1]", true},
                          Case{"0.0.0.0", false}, Case{"::", false}, Case{"10.213.0.1", false},
                          Case{"::ffff:127.0.0.1", false}, Case{"localhost", false}, Case{"", false}}) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(is_loopback_ip_text(c.ip), c.loopback);
    }
}

}  // namespace https_urls_test
}  // namespace talix::ondova::transport
