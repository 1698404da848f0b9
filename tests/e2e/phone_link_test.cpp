// The Phone link area end to end in the real window, for account 7 signed
// in, inside the harness's own network: a private LAN address on a veth pair
// that never leaves the namespace, the scripted `tailscale` stand-in on PATH
// (running, with no Serve configuration yet) and, once the window shows the
// area, a TLS front with a throwaway CA standing in for
// Tailscale Serve's HTTPS site in front of the loopback listener. The Serve
// setup button runs the setup, which proves the transport through that
// front, and the page shows the outcome and the phone reachable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "base/unique_fd.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace talix::e2e {
namespace phone_link_test {

constexpr const char* LAN_IP = "10.213.0.1";
constexpr const char* STANDIN_DEVICE = "device.standin.ed25519";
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

    // Runs the Serve setup from the page and waits for the phone to be
    // reachable: a pairing code needs a transport a phone can use.
    Result<void> make_reachable() {
        TRY(settle({"#phone-tailscale-setup", "#phone-listener-address, .phone-listener-error"}));
        TRY(start_front());
        TRY(click("#phone-tailscale-setup:not([disabled])"));
        return wait_until("the phone reachable", [&]() -> Result<bool> {
            auto reachable = TRY(texts("#phone-reachable"));
            return reachable == std::vector<std::string>{"Phone reachable"};
        });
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

// Sends one HTTP request to the continuity listener on loopback and returns
// the whole answer, status line and headers included.
Result<std::string> send_to_listener(const nlohmann::json& request) {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0) return fail("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1456);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("the continuity listener is not listening on 127.0.0.1:1456");
    const std::string body = request["body"].dump();
    std::string text = request["method"].get<std::string>() + " " + request["path"].get<std::string>() +
                       " HTTP/1.1\r\nHost: 127.0.0.1:1456\r\nContent-Type: application/json\r\nConnection: close\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : request["headers"].items()) text += name + ": " + value.get<std::string>() + "\r\n";
    text += "\r\n" + body;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(socket_fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return fail("the listener closed the connection before the request was sent");
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    for (;;) {
        TRY(talix::test::wait_readable(socket_fd.get(), std::chrono::seconds(30), "the listener's answer"));
        char chunk[4096];
        const ssize_t n = ::read(socket_fd.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer;
}

// The phone stand-in pairs with the code the page made, the list shows it,
// "Remove" shows the phone revoked with its trust revision and receipt, and
// the signed request the phone made before is refused afterwards.
// Needs the pairing session and device-state commands in the program.
TEST_F(PhoneLinkWindowTest, DISABLED_RemovedPhoneIsRevokedAndRefused) {
    ASSERT_TRUE(click("#nav-phone"));
    auto reachable = make_reachable();
    ASSERT_TRUE(reachable) << failure(reachable.error());

    ASSERT_TRUE(click("#phone-pairing-create:not([disabled])"));
    auto answered = wait_until("the pairing code or its refusal", [&]() -> Result<bool> {
        return !TRY(texts("#phone-pairing-code, #phone-pairing-error")).empty();
    });
    ASSERT_TRUE(answered) << failure(answered.error());
    auto refusal = texts("#phone-pairing-error");
    ASSERT_TRUE(refusal) << failure(refusal.error());
    ASSERT_TRUE(refusal->empty()) << refusal->front();
    auto qr = attributes("#phone-pairing-qr", "data-modules");
    ASSERT_TRUE(qr) << failure(qr.error());
    ASSERT_EQ(qr->size(), 1u);
    auto shown_session = invoke("read_ondova_pairing_session", json::object());
    ASSERT_TRUE(shown_session) << failure(shown_session.error());
    const json& session = (*shown_session)["session"];
    ASSERT_TRUE(session.is_object()) << shown_session->dump();
    auto shown_code = one_text("#phone-pairing-code");
    ASSERT_TRUE(shown_code) << failure(shown_code.error());
    EXPECT_EQ(*shown_code, session["setupCode"].get<std::string>());

    auto printed = talix::test::run_checked(
        {"python3", talix::test::in_source_tree("tests/ondova/pairing/phone_standin.py"), "1456",
         session["qrPayloadText"].get<std::string>(), "account.7", "Ed25519", "json"},
        std::chrono::seconds(60));
    ASSERT_TRUE(printed) << printed.error();
    const json phone = json::parse(*printed);

    const std::string row = std::string(".phone-device[data-device-id=\"") + STANDIN_DEVICE + "\"]";
    auto listed = wait_until("the paired phone in the list", [&]() -> Result<bool> {
        return !TRY(texts(row)).empty();
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    ASSERT_TRUE(settle({row}));
    ASSERT_TRUE(click(row + " .phone-device-remove"));
    auto removed = wait_until("the removal", [&]() -> Result<bool> { return !TRY(texts("#phone-removed")).empty(); });
    ASSERT_TRUE(removed) << failure(removed.error());
    auto device = one_text("#phone-removed-device");
    ASSERT_TRUE(device) << failure(device.error());
    EXPECT_EQ(*device, STANDIN_DEVICE);
    auto state = one_text("#phone-removed-state");
    ASSERT_TRUE(state) << failure(state.error());
    EXPECT_EQ(*state, "revoked");
    auto revision = one_text("#phone-removed-revision");
    ASSERT_TRUE(revision) << failure(revision.error());
    EXPECT_EQ(*revision, "2");
    auto receipt = one_text("#phone-removed-receipt");
    ASSERT_TRUE(receipt) << failure(receipt.error());
    EXPECT_TRUE(receipt->starts_with("receipt.pairing.revoke.")) << *receipt;
    auto gone = wait_until("the phone gone from the list", [&]() -> Result<bool> { return TRY(texts(row)).empty(); });
    ASSERT_TRUE(gone) << failure(gone.error());

    auto answer = send_to_listener(phone["request"]);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->starts_with("HTTP/1.1 200")) << *answer;
    EXPECT_NE(answer->find("revoked_session"), std::string::npos) << *answer;
}

// The link's readiness as the running program reports it, and the export
// writing every agent while no selection is stored.
TEST_F(PhoneLinkWindowTest, ReadinessAndExportScopeShowTheProgramsState) {
    ASSERT_TRUE(click("#nav-phone"));
    auto shown = settle({"#phone-readiness-facts, .phone-readiness-error", "#phone-members-scope, .phone-members-error"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto status = one_text("#phone-readiness-status");
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_TRUE(status->ends_with("Local pairing sessions remain visible only to the desktop owner surface."))
        << *status;
    auto workspace = one_text("#phone-readiness-workspace");
    ASSERT_TRUE(workspace) << failure(workspace.error());
    auto export_root = one_text("#phone-readiness-export");
    ASSERT_TRUE(export_root) << failure(export_root.error());
    EXPECT_EQ(*export_root, *workspace + "/Ondova Sync");
    auto network = one_text("#phone-readiness-network");
    ASSERT_TRUE(network) << failure(network.error());
    EXPECT_EQ(*network, "On");
    auto redaction = one_text("#phone-readiness-redaction");
    ASSERT_TRUE(redaction) << failure(redaction.error());
    EXPECT_TRUE(redaction->starts_with("Exported Ondova sync folders omit raw secrets")) << *redaction;
    auto scope = one_text("#phone-members-scope");
    ASSERT_TRUE(scope) << failure(scope.error());
    EXPECT_EQ(*scope, "All agents");
    screenshot("phone-link-area");
}

}  // namespace phone_link_test
}  // namespace talix::e2e
