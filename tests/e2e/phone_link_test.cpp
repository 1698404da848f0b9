// The Phone link area end to end in the real window, for account 7 signed
// in, inside the harness's own network: a private LAN address on a veth pair
// that never leaves the namespace, the scripted `tailscale` stand-in on PATH
// (running, with no Serve configuration yet) and, once the window shows the
// area, a TLS front with a throwaway CA standing in for
// Tailscale Serve's HTTPS site in front of the loopback listener. The Serve
// setup button runs the setup, which proves the transport through that
// front, and the page shows the outcome and the phone reachable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace talix::e2e {
namespace phone_link_test {

constexpr const char* LAN_IP = "10.213.0.1";
constexpr const char* CONFIGURED =
    "Tailscale Serve now routes encrypted tailnet HTTPS to the TALIX loopback pairing listener. Secure phone pairing "
    "is ready.";

class PhoneLinkWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                     {"ip", "link", "add", "tlx0", "type", "veth", "peer", "name", "tlx1"},
                     {"ip", "addr", "add", std::string(LAN_IP) + "/24", "dev", "tlx0"},
                     {"ip", "link", "set", "tlx0", "up"},
                     {"ip", "link", "set", "tlx1", "up"},
                     {"ip", "route", "add", "default", "via", "10.213.0.2", "dev", "tlx0"}}) {
                TRY(talix::test::run_checked(command));
            }
            m_certificate_dir = TRY(talix::test::TempDir::create("talix-phone-link"));
            m_certificates = TRY(talix::test::make_test_certificates(*m_certificate_dir, std::string("IP:") + LAN_IP));
            m_tailscale = TRY(talix::test::TailscaleStandin::install());
            m_tailscale->set_output("status", talix::test::tailscale_status_json("Running", "desk.tail1234.ts.net.",
                                                                                  {LAN_IP, "fd7a:115c:a1e0::7"}));
            // Serve's site on the node's address; a URL that matches the
            // node is taken as its Tailscale transport.
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", std::string("https://") + LAN_IP + ":8443"},
                {"TALIX_CONTINUITY_CA_FILE", m_certificates->ca_file.string()}};
        };
    }

    Result<void> start_front() {
        auto pipe = TRY(talix::test::Pipe::create());
        talix::test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", talix::test::in_source_tree("tests/support/tls_front.py"), LAN_IP, "8443",
                        m_certificates->cert_file.string(), m_certificates->key_file.string(), "127.0.0.1", "1456"};
        options.stdout_fd = pipe.write;
        m_front = TRY(talix::test::ChildProcess::spawn(options));
        pipe.close_write();
        std::string line;
        while (!line.ends_with('\n')) {
            TRY(talix::test::wait_readable(pipe.read, WAIT, "the TLS front"));
            char chunk[16];
            const ssize_t n = ::read(pipe.read, chunk, sizeof chunk);
            if (n <= 0) return fail("the TLS front ended before it was ready");
            line.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

    std::optional<talix::test::TempDir> m_certificate_dir;
    std::optional<talix::test::TestCertificates> m_certificates;
    std::unique_ptr<talix::test::TailscaleStandin> m_tailscale;
    talix::test::ChildProcess m_front;
};

TEST_F(PhoneLinkWindowTest, TailscaleServeSetupMakesThePhoneReachable) {
    ASSERT_TRUE(click("#nav-phone"));
    // The panel's first read is the link's readiness: the listener as bound,
    // not yet reachable from a phone.
    auto shown = settle({"#phone-tailscale-setup", "#phone-listener-address, .phone-listener-error"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto read_first = texts(".phone-listener-error");
    ASSERT_TRUE(read_first) << failure(read_first.error());
    EXPECT_TRUE(read_first->empty()) << (read_first->empty() ? "" : read_first->front());
    auto unreachable = one_text("#phone-reachable");
    ASSERT_TRUE(unreachable) << failure(unreachable.error());
    EXPECT_EQ(*unreachable, "Not reachable");

    auto front = start_front();
    ASSERT_TRUE(front) << front.error();
    ASSERT_TRUE(click("#phone-tailscale-setup:not([disabled])"));
    auto done = wait_until("the setup's message", [&]() -> Result<bool> {
        auto messages = TRY(texts("#phone-setup-message"));
        return !messages.empty();
    });
    ASSERT_TRUE(done) << failure(done.error());
    auto message = one_text("#phone-setup-message");
    ASSERT_TRUE(message) << failure(message.error());
    EXPECT_EQ(*message, CONFIGURED);
    auto outcome = one_text("#phone-setup-outcome");
    ASSERT_TRUE(outcome) << failure(outcome.error());
    EXPECT_EQ(*outcome, "configured");
    auto address = one_text("#phone-listener-address");
    ASSERT_TRUE(address) << failure(address.error());
    EXPECT_EQ(*address, "127.0.0.1:1456");
    auto reachable = one_text("#phone-reachable");
    ASSERT_TRUE(reachable) << failure(reachable.error());
    EXPECT_EQ(*reachable, "Phone reachable");
    auto server_url = one_text("#phone-server-url");
    ASSERT_TRUE(server_url) << failure(server_url.error());
    EXPECT_EQ(*server_url, std::string("https://") + LAN_IP + ":8443");
    auto diagnostics = texts("#phone-setup-diagnostics li");
    ASSERT_TRUE(diagnostics) << failure(diagnostics.error());
    EXPECT_EQ(*diagnostics, (std::vector<std::string>{"listener=loopback", "serve_config=created-for-talix",
                                                      "exposure=tailnet-https-only"}));
    const auto calls = m_tailscale->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "serve --bg --yes 1456"), calls.end());
    EXPECT_TRUE(m_tailscale->serve_state_written());
}

}  // namespace phone_link_test
}  // namespace talix::e2e
