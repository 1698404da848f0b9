// The pieces of a dashboard's Tailscale route: the MagicDNS name, the verdict
// on the publish output, the Serve-enable link, the serve target and the
// routes that record what the user has to set up.
#include "machines/commands/tailscale_routes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::machines::commands {
namespace tailscale_routes_test {

TEST(TailscaleStatus, MagicDnsNameIsReadStrictly) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::string> dns;
        bool unreadable = false;
    };
    const std::vector<Case> cases = {
        {"trailing dot removed", "\n {\"Self\":{\"DNSName\":\"box.tail1.ts.net.\"}}\n", "box.tail1.ts.net"},
        {"localhost.", R"({"Self":{"DNSName":"localhost."},"Peer":{}})", "localhost"},
        {"only dots", R"({"Self":{"DNSName":"..."}})", std::nullopt},
        {"not text", R"({"Self":{"DNSName":7}})", std::nullopt},
        {"no Self", R"({"DNSName":"box."})", std::nullopt},
        {"not an object", R"(["box."])", std::nullopt},
        {"greeting before the JSON", "Welcome to box\n{\"Self\":{\"DNSName\":\"box.\"}}", std::nullopt, true},
        {"text after the JSON", "{\"Self\":{\"DNSName\":\"box.\"}} ok", std::nullopt, true},
        {"empty", "", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MagicDnsRead read = read_magic_dns_name(c.output);
        EXPECT_EQ(read.name, c.dns);
        EXPECT_EQ(read.unreadable.has_value(), c.unreadable);
        if (read.unreadable) EXPECT_TRUE(read.unreadable->starts_with("invalid JSON:")) << *read.unreadable;
    }
}

TEST(TailscalePublish, VerdictsAndServeTargets) {
    struct Case {
        std::string combined;
        bool success;
        PublishVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"Available within your tailnet:\nhttps://box.ts.net/", true, PublishVerdict::published},
        {"ACCESS DENIED: serve config denied", true, PublishVerdict::operator_required},
        {"use 'sudo tailscale set --operator=$USER'", false, PublishVerdict::operator_required},
        {"Serve is not enabled on your tailnet.", true, PublishVerdict::serve_disabled},
        {"", false, PublishVerdict::serve_disabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.combined);
        EXPECT_EQ(classify_publish_output(c.combined, c.success), c.verdict);
    }
    EXPECT_EQ(tailscale_serve_target(TunnelPlan{.scheme = "https", .remote_port = 8443, .path_and_query = "/"}),
              "https+insecure://localhost:8443");
    EXPECT_EQ(tailscale_serve_target(TunnelPlan{.scheme = "http", .remote_port = 3000, .path_and_query = "/app?x=1"}),
              "3000");
    EXPECT_EQ(combine_command_output("  out \n", "\terr\n"), "out\nerr");
    EXPECT_EQ(combine_command_output(" ", "err"), "err");
    EXPECT_EQ(combine_command_output("", ""), "");
}

TEST(TailscaleSetup, EnableLinkAndRecordedRoutes) {
    const std::string link = "https://login.tailscale.com/f/serve?node=n1";
    struct Case {
        std::string detail;
        std::optional<std::string> found;
    };
    for (const Case& c : std::vector<Case>{{"Serve is not enabled. To enable, visit:\n\n    " + link + "\n", link},
                                           // Regression: a quoted link was missed, since the
                                           // word began with the quote, not the link.
                                           {"open \"" + link + "\" now", link},
                                           {"(" + link + ")", link},
                                           {"'" + link + "'.", link + "'."},
                                           {"https://login.tailscale.com/f/serve?", "https://login.tailscale.com/f/serve?"},
                                           {"HTTPS://login.tailscale.com/f/serve?x", std::nullopt},
                                           {"https://login.tailscale.com/f/funnel?x", std::nullopt},
                                           {"", std::nullopt}}) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(tailscale_enable_link(c.detail), c.found);
    }

    const DashboardRoute setup = tailscale_setup_required_route(
        "box", "http://10.0.0.9:3000/app", 3000, "tailscale serve disabled", "  Serve is not enabled: " + link + " \n");
    EXPECT_EQ(setup.routed_url, "http://10.0.0.9:3000/app");
    EXPECT_EQ(setup.route_mode, "tailscale-setup-required");
    EXPECT_EQ(setup.route_status, "tailscale serve disabled");
    EXPECT_EQ(setup.remote_target, "127.0.0.1:3000");
    EXPECT_EQ(setup.source_line, "tailscale_enable_url=" + link);
    EXPECT_EQ(setup.proof_lines,
              "ssh_target=box\nmode=tailscale setup required\nsudo=false\npassword_used=false\n"
              "original_url=http://10.0.0.9:3000/app\nremote_target=127.0.0.1:3000\ntailscale_enable_url=" +
                  link + "\nServe is not enabled: " + link);

    const DashboardRoute plain =
        tailscale_setup_required_route("box", "http://h:1/", 1, "tailscale magicdns required", " ");
    EXPECT_TRUE(plain.source_line.empty());
    EXPECT_TRUE(plain.proof_lines.ends_with("remote_target=127.0.0.1:1"));

    const DashboardRoute op =
        tailscale_operator_required_route("box", "http://h:1/", 1, "tailscale operator required", "Access denied\n");
    EXPECT_EQ(op.route_mode, "tailscale-operator-required");
    EXPECT_EQ(op.source_line, "tailscale_operator_command=sudo tailscale set --operator=$USER");
    EXPECT_EQ(op.proof_lines,
              "ssh_target=box\nmode=tailscale operator required\nsudo=true\npassword_used=false\n"
              "original_url=http://h:1/\nremote_target=127.0.0.1:1\n"
              "tailscale_operator_command=sudo tailscale set --operator=$USER\nAccess denied");
}

}  // namespace tailscale_routes_test
}  // namespace talix::machines::commands
