// The readers of Tailscale's status and Serve outputs and the listener
// target rule, with Node's URL (the WHATWG URL Standard) as the oracle of
// the URL parser behind the rule.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ondova/transport/tailscale_status.h"
#include "ondova/transport/web_url.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"

namespace talix::ondova::transport {
namespace tailscale_status_test {

constexpr std::uint16_t PORT = 1456;

TEST(WebUrl, ParsesAsNodesUrl) {
    const std::vector<std::string> inputs = {
        "http://127.0.0.1:1456",
        "HTTP://LocalHost:1456/",
        "http://127.1:1456",
        "http://0x7f.0.0.1:1456",
        "http://2130706433:1456",
        "http://0177.0.0.1:1456",
        "http://0x7F000001:1456",
        "http://127.0.1:1456/",
        "http://127.0.0.1.:1456",
        "http://[::1]:1456",
        "http://[0:0:0:0:0:0:0:1]:1456/",
        "http://[::ffff:127.0.0.1]:1456",
        "http://[1:0:0:2::3:0]/",
        "http://[1::]/",
        "http://10.0.2.2:1456",
        "http://127.0.0.1:80/",
        "https://127.0.0.1:443/x",
        "http://127.0.0.1:01456",
        "http://127.0.0.1:1456/a/../",
        "http://127.0.0.1:1456/%2e/./b/%2E%2e",
        "http://127.0.0.1:1456/a b\"c<d>e`f{g}",
        "http://127.0.0.1:1456?",
        "http://127.0.0.1:1456/?a='b c'#frag ment",
        "http://127.0.0.1:1456#",
        "http:\\\\127.0.0.1:1456\\a\\..",
        "http:127.0.0.1:1456",
        "http:////127.0.0.1:1456",
        "  http://127.0.0.1:1456/\t\n ",
        "http://user:pa ss@127.0.0.1:1456",
        "http://a@b@127.0.0.1:1456",
        "http://:@127.0.0.1:1456",
        "http://%6c%6fcalhost:1456",
        "http://desk.tail-net.ts.net/",
        // Refused by both.
        "http://127.0.0.1:65536",
        "http://127.0.0.1:14a6",
        "http://256.0.0.1",
        "http://1.2.3.4.5",
        "http://0x100000000",
        "http://09.0.0.1",
        "http://[::1",
        "http://[::1::2]",
        "http://[1:2:3:4:5:6:7:8:9]",
        "http://[::1.2.3]",
        "http://a b/",
        "http://a%20b/",
        "http://@127.0.0.1",
        "http://:1456",
        "http://",
        "127.0.0.1:1456",
        "ftp://127.0.0.1/",
    };
    process::Command node("node");
    node.arg(talix::test::in_source_tree(TALIX_URL_ORACLE));
    process::CaptureLimits limits;
    limits.stdin_bytes = json::Value(inputs).dump();
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(node, limits);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    const json::Value hrefs = json::parse_strict(ran->stdout_bytes).value();
    ASSERT_EQ(hrefs.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        const auto url = parse_web_url(inputs[i]);
        // Node parses every scheme; this parser takes http and https only.
        const bool web_scheme = !hrefs[i].is_null() && (hrefs[i].get<std::string>().starts_with("http:") ||
                                                        hrefs[i].get<std::string>().starts_with("https:"));
        ASSERT_EQ(url.has_value(), web_scheme);
        if (!url) continue;
        const std::string href = serialize_web_url(*url);
        EXPECT_EQ(href, hrefs[i].get<std::string>());
        EXPECT_EQ(serialize_web_url(parse_web_url(href).value()), href);
    }
}

TEST(WebUrl, RefusesHostsItDoesNotMap) {
    // The standard maps these through IDNA; this parser refuses them, so no
    // such name is ever taken for this machine.
    for (const char* text : {"http://ｌｏｃａｌｈｏｓｔ:1456", "http://127。0。0。1:1456", "http://xn--nxasmq6b/",
                             "http://bad\xff/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_web_url(text).has_value());
    }
}

TEST(PairingListenerTarget, AcceptsOnlyThisLoopbackListener) {
    struct Row {
        const char* target;
        bool expected;
    };
    const Row rows[] = {
        {"127.0.0.1:1456", true},
        {"LOCALHOST:1456", true},
        {"[::1]:1456", true},
        {"  http://127.0.0.1:1456/ \n", true},
        {"http://127.0.0.1:1456//", true},
        {"http://localhost:1456", true},
        {"http://LocalHost:1456", true},
        {"http://127.1:1456", true},
        {"http://0x7f.0.0.1:1456", true},
        {"http://2130706433:1456", true},
        {"http://127.255.255.254:1456", true},
        {"http://[::1]:1456", true},
        {"http://[0:0::1]:1456", true},
        {"http://127.0.0.1:1456/a/..", true},
        {"HTTP://127.0.0.1:01456", true},
        {"https://127.0.0.1:1456", false},
        {"http://10.0.2.2:1456", false},
        {"http://[::ffff:127.0.0.1]:1456", false},
        {"http://128.0.0.1:1456", false},
        {"http://localhost.:1456", false},
        {"http://localhost.evil.example:1456", false},
        {"http://127.0.0.1:1457", false},
        {"http://127.0.0.1", false},
        {"127.0.0.1:14560", false},
        {"127.0.0.1", false},
        {"http://127.0.0.1:1456/pairing", false},
        {"http://127.0.0.1:1456?x=1", false},
        {"http://127.0.0.1:1456/?", false},
        {"http://127.0.0.1:1456#top", false},
        {"http://user@127.0.0.1:1456", false},
        {"http://:secret@127.0.0.1:1456", false},
        {"http://ｌｏｃａｌｈｏｓｔ:1456", false},
        {"", false},
        {"unix:/var/run/talix.sock", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(is_pairing_listener_target(row.target, PORT), row.expected);
    }
    EXPECT_TRUE(is_pairing_listener_target("http://127.0.0.1", 80));
    EXPECT_TRUE(is_pairing_listener_target("http://127.0.0.1:80/", 80));
}

TEST(TailscaleIdentity, ReadsStatusOutput) {
    struct Row {
        const char* name;
        std::string output;
        std::optional<OndovaTailscaleIdentity> expected;  // none: unreadable
    };
    const Row rows[] = {
        {"running", R"({"BackendState":"Running","Self":{"DNSName":"desk.tail1.ts.net.","TailscaleIPs":["100.64.0.7","fd7a:115c::7"]}})",
         OndovaTailscaleIdentity{{"100.64.0.7", "fd7a:115c::7"}, "desk.tail1.ts.net", true}},
        {"state in another case", R"({"BackendState":"rUNNING","Self":{}})", OndovaTailscaleIdentity{{}, std::nullopt, true}},
        {"stopped", R"({"BackendState":"Stopped","Self":{"DNSName":"desk.ts.net"}})",
         OndovaTailscaleIdentity{{}, "desk.ts.net", false}},
        {"state not text", R"({"BackendState":1})", OndovaTailscaleIdentity{}},
        {"dots only", R"({"Self":{"DNSName":"..."}})", OndovaTailscaleIdentity{}},
        {"name not text", R"({"Self":{"DNSName":7}})", OndovaTailscaleIdentity{}},
        {"mixed address types", R"({"Self":{"TailscaleIPs":["100.64.0.7",5,"",null,{"a":1},"fd7a::7"]}})",
         OndovaTailscaleIdentity{{"100.64.0.7", "fd7a::7"}, std::nullopt, false}},
        {"addresses not a list", R"({"Self":{"TailscaleIPs":"100.64.0.7"}})", OndovaTailscaleIdentity{}},
        {"self not an object", R"({"BackendState":"Running","Self":[1]})", OndovaTailscaleIdentity{{}, std::nullopt, true}},
        {"not an object", "[]", OndovaTailscaleIdentity{}},
        {"not JSON", "tailscale is not running", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto identity = parse_tailscale_identity(row.output);
        if (!row.expected) {
            ASSERT_FALSE(identity.has_value());
            EXPECT_EQ(identity.error(), "tailscale_status_unreadable: Tailscale returned invalid status JSON");
        } else {
            ASSERT_TRUE(identity.has_value()) << identity.error();
            EXPECT_EQ(*identity, *row.expected);
        }
    }
}

TEST(TailscaleServeStatus, ReadsTheSiteOfThisNode) {
    const auto site = [](const std::string& key, const std::string& root_handler) {
        return R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + key + R"(":{"Handlers":{"/":)" + root_handler + "}}}}";
    };
    struct Row {
        const char* name;
        std::string output;
        std::optional<OndovaServeState> expected;
        const char* error = nullptr;
    };
    const Row rows[] = {
        {"no serve config", "No serve config\n", OndovaServeState::no_serve_config},
        {"no serve config in another case", "  no SERVE config ", OndovaServeState::no_serve_config},
        {"empty object", " {} ", OndovaServeState::no_serve_config},
        {"route", site("desk.tail1.ts.net:443", R"({"Proxy":"http://127.0.0.1:1456"})"), OndovaServeState::route_to_listener},
        {"route, site key in another case", site("DESK.Tail1.ts.net:443", R"({"Proxy":"127.0.0.1:1456"})"),
         OndovaServeState::route_to_listener},
        {"route through a WHATWG form", site("desk.tail1.ts.net:443", R"({"Proxy":"http://0x7f.1:1456/"})"),
         OndovaServeState::route_to_listener},
        {"handler with extra members", site("desk.tail1.ts.net:443", R"({"Proxy":"http://127.0.0.1:1456","Path":"/x"})"),
         OndovaServeState::other_configuration},
        {"foreign target", site("desk.tail1.ts.net:443", R"({"Proxy":"http://127.0.0.1:3000"})"),
         OndovaServeState::other_configuration},
        {"target on the network", site("desk.tail1.ts.net:443", R"({"Proxy":"http://10.0.2.2:1456"})"),
         OndovaServeState::other_configuration},
        {"proxy not text", site("desk.tail1.ts.net:443", R"({"Proxy":1456})"), OndovaServeState::other_configuration},
        {"static files", site("desk.tail1.ts.net:443", R"({"Path":"/srv"})"), OndovaServeState::other_configuration},
        {"other port", site("desk.tail1.ts.net:8443", R"({"Proxy":"http://127.0.0.1:1456"})"),
         OndovaServeState::other_configuration},
        {"other node", site("laptop.tail1.ts.net:443", R"({"Proxy":"http://127.0.0.1:1456"})"),
         OndovaServeState::other_configuration},
        {"no handler for the root",
         R"({"Web":{"desk.tail1.ts.net:443":{"Handlers":{"/api":{"Proxy":"http://127.0.0.1:1456"}}}}})",
         OndovaServeState::other_configuration},
        {"web not an object", R"({"Web":[]})", OndovaServeState::other_configuration},
        {"TCP forwarding only", R"({"TCP":{"22":{"TCPForward":"127.0.0.1:22"}}})", OndovaServeState::other_configuration},
        {"not UTF-8", "{\"Web\":\"\xff\"}", std::nullopt, "tailscale_serve_status_unreadable: status output was not UTF-8"},
        {"not JSON", "serve: permission denied", std::nullopt,
         "tailscale_serve_status_unreadable: Tailscale returned invalid Serve status JSON"},
        {"not an object", "[]", std::nullopt, "tailscale_serve_status_unreadable: Serve status must be a JSON object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The DNS name as the status output gives it, trailing dot and all.
        const auto state = parse_tailscale_serve_status(row.output, "desk.tail1.ts.net.", PORT);
        if (row.error != nullptr) {
            ASSERT_FALSE(state.has_value());
            EXPECT_EQ(state.error(), row.error);
        } else {
            ASSERT_TRUE(state.has_value()) << state.error();
            EXPECT_EQ(*state, *row.expected);
        }
    }
}

}  // namespace tailscale_status_test
}  // namespace talix::ondova::transport
