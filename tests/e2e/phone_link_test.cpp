// The Phone link area end to end in the real window, for account 7 signed
// in, inside the harness's own network: a private LAN address on a veth pair
// that never leaves the namespace, the scripted `tailscale` stand-in on PATH
// (running, with no Serve configuration yet) and, once the window shows the
// area, a TLS front with a throwaway CA standing in for
// Tailscale Serve's HTTPS site in front of the loopback listener. The Serve
// setup button runs the setup, which proves the transport through that
// front, and the page shows the outcome and the phone reachable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/record.h"
#include "common/rfc3339.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/llama_server.h"
#include "support/model_api_standins.h"
#include "support/port_squatter.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "storage/sqlite.h"
#include "support/file_text.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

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

    Result<void> start_front(const std::string& target = "1456") {
        auto pipe = TRY(talix::test::Pipe::create());
        talix::test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", talix::test::in_source_tree("tests/support/tls_front.py"), LAN_IP, "8443",
                        m_certificates->cert_file.string(), m_certificates->key_file.string(), "127.0.0.1", target};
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
    // reachable: a pairing code needs a transport a phone can use. The
    // proof through the front has a 3-second limit, which a loaded machine
    // can miss; the page then shows the outcome with the button enabled, and
    // the setup is run again, as a user would. What the page showed last is
    // the error when no run makes the phone reachable.
    Result<void> make_reachable(const std::string& listener_port = "1456") {
        TRY(settle({"#phone-tailscale-setup", "#phone-listener-address, .phone-listener-error"}));
        TRY(start_front(listener_port));
        std::string shown;
        for (int run = 1; run <= 3; ++run) {
            TRY(click("#phone-tailscale-setup:not([disabled])"));
            TRY(wait_until("the Serve setup's outcome", [&]() -> Result<bool> {
                const bool ended = !TRY(texts("#phone-setup-outcome, .phone-setup-error")).empty();
                return ended && !TRY(texts("#phone-tailscale-setup:not([disabled])")).empty();
            }));
            if (TRY(texts("#phone-reachable")) == std::vector<std::string>{"Yes"}) return {};
            shown.clear();
            for (const auto& text : TRY(texts("#phone-setup-message, #phone-setup-outcome, #phone-setup-diagnostics li, "
                                               ".phone-setup-error, #phone-repair")))
                shown += " [" + text + "]";
        }
        return fail("the phone was not reachable after 3 Serve setups; the page showed" + shown);
    }

    // Asks the page for a pairing code and waits until it shows one; the
    // code as shown.
    Result<std::string> make_code() {
        TRY(click("#phone-pairing-create:not([disabled])"));
        TRY(wait_until("the pairing code or its refusal", [&]() -> Result<bool> {
            return !TRY(texts("#phone-pairing-code, #phone-pairing-error")).empty();
        }));
        const auto refusal = TRY(texts("#phone-pairing-error"));
        if (!refusal.empty()) return fail("the page refused a pairing code: " + refusal.front());
        return one_text("#phone-pairing-code");
    }

    // The active pairing session's QR text, as the core holds it.
    Result<std::string> active_qr_text() {
        const json answer = TRY(invoke("read_ondova_pairing_session", json::object()));
        if (!answer["session"].is_object()) return fail("no active pairing session: " + answer.dump());
        return answer["session"]["qrPayloadText"].get<std::string>();
    }

    // Clicks `button` and waits for `shown` or `refused`: the text of
    // `shown`, or the refusal's text as the error.
    Result<std::string> outcome_of(const std::string& button, const std::string& shown, const std::string& refused) {
        TRY(click(button));
        TRY(wait_until("the outcome of " + button,
                       [&]() -> Result<bool> { return !TRY(texts(shown + ", " + refused)).empty(); }));
        const auto refusal = TRY(texts(refused));
        if (!refusal.empty()) return fail(button + " was refused: " + refusal.front());
        return one_text(shown);
    }

    // Asks the page for a pairing code and checks that it draws one QR that
    // carries the code shown; the QR's text.
    Result<std::string> make_qr() {
        const std::string code = TRY(make_code());
        const auto drawn = TRY(attributes("#phone-pairing-qr", "data-modules"));
        if (drawn.size() != 1) return fail("the page drew " + std::to_string(drawn.size()) + " pairing QRs");
        std::string qr_text = TRY(active_qr_text());
        if (qr_text.find("c=" + code) == std::string::npos)
            return fail("the QR does not carry the code shown, " + code + ": " + qr_text);
        return qr_text;
    }

    // The phone stand-in consumes `qr_text` with a key of `algorithm`, and
    // the page lists the phone; the row's selector.
    Result<std::string> pair_standin(const std::string& qr_text, const std::string& algorithm,
                                     const std::string& device_id) {
        TRY(talix::test::run_checked({"python3", talix::test::in_source_tree("tests/ondova/pairing/phone_standin.py"),
                                      "1456", qr_text, "account.7", algorithm, "json"},
                                     std::chrono::seconds(60)));
        const std::string row = ".phone-device[data-device-id=\"" + device_id + "\"]";
        TRY(wait_until("the paired phone in the list", [&]() -> Result<bool> { return !TRY(texts(row)).empty(); }));
        TRY(settle({row}));
        return row;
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
    EXPECT_EQ(*unreachable, "Not yet");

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
    EXPECT_EQ(*reachable, "Yes");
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

// The phone stand-in pairs with the code the page made, the list shows it,
// and "Remove" shows the phone revoked with its trust revision and receipt,
// then lists it revoked with nothing left to do on it.
TEST_F(PhoneLinkWindowTest, PhonePairedWithThePagesCodeIsRemoved) {
    ASSERT_TRUE(click("#nav-phone"));
    auto reachable = make_reachable();
    ASSERT_TRUE(reachable) << failure(reachable.error());

    auto qr_text = make_qr();
    ASSERT_TRUE(qr_text) << failure(qr_text.error());

    auto row = pair_standin(*qr_text, "Ed25519", STANDIN_DEVICE);
    ASSERT_TRUE(row) << failure(row.error());
    ASSERT_TRUE(click(*row + " .phone-device-remove"));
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
    // The list is read again: the phone is gone, or shown revoked without
    // actions.
    auto relisted = wait_until("the phone listed as revoked", [&]() -> Result<bool> {
        const auto statuses = TRY(texts(*row + " .phone-device-status"));
        return statuses.empty() || statuses == std::vector<std::string>{"revoked"};
    });
    ASSERT_TRUE(relisted) << failure(relisted.error());
    auto actions = texts(*row + " button");
    ASSERT_TRUE(actions) << failure(actions.error());
    EXPECT_TRUE(actions->empty());
}

// "Repair pairing" refuses a confirmation other than RESET, then revokes the
// phone and shows a new code with the teardown's counts; a second phone
// pairs with that code.
TEST_F(PhoneLinkWindowTest, RepairedPairingShowsANewCodeThatPairsAnotherPhone) {
    ASSERT_TRUE(click("#nav-phone"));
    auto reachable = make_reachable();
    ASSERT_TRUE(reachable) << failure(reachable.error());
    auto code = make_code();
    ASSERT_TRUE(code) << failure(code.error());
    auto qr_text = active_qr_text();
    ASSERT_TRUE(qr_text) << failure(qr_text.error());
    auto row = pair_standin(*qr_text, "Ed25519", STANDIN_DEVICE);
    ASSERT_TRUE(row) << failure(row.error());

    ASSERT_TRUE(click(*row + " .phone-device-repair"));
    ASSERT_TRUE(type("#phone-repair-confirm", "reset"));
    ASSERT_TRUE(click("#phone-repair-run:not([disabled])"));
    auto refused = wait_until("the refusal", [&]() -> Result<bool> { return !TRY(texts("#phone-repair-error")).empty(); });
    ASSERT_TRUE(refused) << failure(refused.error());
    auto refusal = one_text("#phone-repair-error");
    ASSERT_TRUE(refusal) << failure(refusal.error());
    EXPECT_EQ(*refusal, "Type RESET exactly to revoke this pairing and create a new QR.");

    // Five backspaces (U+E003) take the mistyped word out of the field.
    ASSERT_TRUE(type("#phone-repair-confirm", "\xEE\x80\x83\xEE\x80\x83\xEE\x80\x83\xEE\x80\x83\xEE\x80\x83RESET"));
    ASSERT_TRUE(click("#phone-repair-run:not([disabled])"));
    auto repaired = wait_until("the repair's receipt", [&]() -> Result<bool> {
        return !TRY(texts("#phone-repair-receipt")).empty();
    });
    ASSERT_TRUE(repaired) << failure(repaired.error());
    auto revoked = one_text("#phone-repair-revoked");
    ASSERT_TRUE(revoked) << failure(revoked.error());
    EXPECT_EQ(*revoked, STANDIN_DEVICE);
    auto counts = one_text("#phone-repair-counts");
    ASSERT_TRUE(counts) << failure(counts.error());
    EXPECT_EQ(*counts, "0 cursors, 0 served cursors, 0 earlier-format cursors, 0 gaps abandoned");
    auto new_code = one_text("#phone-repair-code");
    ASSERT_TRUE(new_code) << failure(new_code.error());
    EXPECT_NE(*new_code, *code);
    auto new_qr = attributes("#phone-repair-qr", "data-modules");
    ASSERT_TRUE(new_qr) << failure(new_qr.error());
    EXPECT_EQ(new_qr->size(), 1u);

    ASSERT_TRUE(click("#phone-repair-done"));
    auto shown = one_text("#phone-pairing-code");
    ASSERT_TRUE(shown) << failure(shown.error());
    EXPECT_EQ(*shown, *new_code);
    auto repaired_qr = active_qr_text();
    ASSERT_TRUE(repaired_qr) << failure(repaired_qr.error());
    EXPECT_NE(repaired_qr->find("c=" + *new_code), std::string::npos) << *repaired_qr;
    auto second = pair_standin(*repaired_qr, "ES256", "device.standin.es256");
    ASSERT_TRUE(second) << failure(second.error());
}

// An earlier-format payload pasted into the page is imported, its agents
// join the export's list, and leaving one out narrows the export to the
// selected agents.
TEST_F(PhoneLinkWindowTest, ImportedAgentsCanBeLeftOutOfTheExport) {
    ASSERT_TRUE(click("#nav-phone"));
    ASSERT_TRUE(settle({"#phone-legacy-text", "#phone-members-scope"}));
    ASSERT_TRUE(type("#phone-legacy-text",
                     R"({"agents": [{"id": "agent.ada", "name": "Ada"}, {"id": "agent.bo", "name": "Bo"}]})"));
    ASSERT_TRUE(click("#phone-legacy-run:not([disabled])"));
    auto imported = wait_until("the import's outcome", [&]() -> Result<bool> {
        return !TRY(texts("#phone-legacy-result, #phone-legacy-error")).empty();
    });
    ASSERT_TRUE(imported) << failure(imported.error());
    auto result = one_text("#phone-legacy-result");
    ASSERT_TRUE(result) << failure(result.error());
    EXPECT_TRUE(result->starts_with("Imported: 2 agents")) << *result;
    auto names = texts(".phone-member-name");
    ASSERT_TRUE(names) << failure(names.error());
    EXPECT_EQ(*names, (std::vector<std::string>{"Ada", "Bo"}));
    auto scope = one_text("#phone-members-scope");
    ASSERT_TRUE(scope) << failure(scope.error());
    EXPECT_EQ(*scope, "All agents");

    ASSERT_TRUE(click(R"(.phone-member-toggle[data-agent-id="agent.bo"]:not([disabled]))"));
    auto narrowed = wait_until("the narrowed export", [&]() -> Result<bool> {
        return TRY(texts("#phone-members-scope")) == std::vector<std::string>{"Selected agents only"};
    });
    ASSERT_TRUE(narrowed) << failure(narrowed.error());
    auto selection = invoke("read_ondova_member_export_selection", json::object());
    ASSERT_TRUE(selection) << failure(selection.error());
    EXPECT_EQ((*selection)["includedMemberIds"], json::array({"agent.ada"}));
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

// The same network with the account service's stand-in, which knows the
// signed-in session, so the program's doorbell reaches it; and a phone that
// syncs over the signed routes (tests/support/continuity_phone.py).
class PhoneSyncWindowTest : public PhoneLinkWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        PhoneLinkWindowTest::prepare(options);
        auto network = std::move(options.prepare);
        options.prepare = [this, network]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto environment = TRY(network());
            m_accounts = TRY(talix::test::AccountServiceStandin::start());
            const auto session = m_accounts->issue_session(7);
            m_session_tokens = TestSessionTokens{session.access_token, session.refresh_token};
            m_phone_dir = TRY(talix::test::TempDir::create("talix-sync-phone"));
            environment.emplace_back("TALIX_ACCOUNT_SERVICE_URL", m_accounts->base_url());
            environment.emplace_back("TALIX_ACCOUNT_SERVICE_CA_FILE", m_accounts->ca_file().string());
            return environment;
        };
    }

    // One step of the phone; its printed document.
    Result<json> phone(std::vector<std::string> args) {
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/support/continuity_phone.py"),
                                         m_phone_port, (m_phone_dir->path() / "phone.json").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string printed = TRY(talix::test::run_checked(argv, std::chrono::seconds(60)));
        try {
            return json::parse(printed);
        } catch (const std::exception&) {
            return fail("the phone printed no JSON: " + printed);
        }
    }

    // What the field `css` holds now.
    Result<std::string> value_of(const std::string& css) {
        const json value = TRY(driver().execute("return document.querySelector(arguments[0])?.value ?? null;",
                                                json::array({css})));
        if (!value.is_string()) return fail("the page shows no field " + css);
        return value.get<std::string>();
    }

    // The installation's public key, as the phone learns it at pairing.
    Result<std::string> installation_public_key() {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        auto key = TRY(db.query_one("SELECT public_key_value FROM ondova_installation_identity WHERE id = 'default'",
                                    [](const storage::Statement& row) { return row.column_text(0); }));
        if (!key) return fail("the workspace has no installation identity");
        return *key;
    }

    // Makes the phone reachable and pairs the phone stand-in from the page's
    // QR; the paired phone's row.
    Result<std::string> pair_from_qr(const std::string& label) {
        TRY(make_reachable());
        const std::string qr_text = TRY(make_qr());
        const json paired = TRY(phone({"pair", qr_text, "account.7", "sync", label}));
        if (paired["status"] != 200) return fail("the phone was not paired: " + paired.dump());
        const std::string row = ".phone-device[data-device-id=\"device.phone.sync\"]";
        TRY(wait_until("the paired phone in the list", [&]() -> Result<bool> { return !TRY(texts(row)).empty(); }));
        return row;
    }

    // Doorbell notices the stand-in took with `reason`.
    std::size_t rings(std::string_view reason) const {
        std::size_t n = 0;
        for (const auto& request : m_accounts->doorbell_requests())
            if (request.body.find(std::string("\"reason\":\"") + std::string(reason) + "\"") != std::string::npos) ++n;
        return n;
    }

    std::unique_ptr<talix::test::AccountServiceStandin> m_accounts;
    std::optional<talix::test::TempDir> m_phone_dir;
    std::string m_phone_port = "1456";
};

// A newcomer's whole path: "Pair a phone" shows a QR and its code, the phone
// pairs from the QR and is listed under the name it gave (shown as text),
// pushes a conversation message and pulls; "Sync now" rings the phone through
// the account service; a gap the phone leaves shows under open gaps and
// "Repair stream" after RESET shows the receipt with the gap abandoned;
// "Remove" shows the phone revoked and the phone's next request is refused.
TEST_F(PhoneSyncWindowTest, APhonePairedFromTheQrSyncsIsRepairedAndRemoved) {
    const std::string label = "<img src=x onerror=\"document.title='x'\">Ada's phone";
    ASSERT_TRUE(click("#nav-phone"));
    // Before a phone can reach this desktop no QR can be made: the page says
    // why instead.
    ASSERT_TRUE(settle({"#phone-pairing-create", "#phone-tailscale-setup"}));
    screenshot("phone-link-start");
    ASSERT_TRUE(click("#phone-pairing-create:not([disabled])"));
    auto no_qr = wait_until("the pairing refusal", [&]() -> Result<bool> {
        return !TRY(texts("#phone-pairing-error")).empty();
    });
    ASSERT_TRUE(no_qr) << failure(no_qr.error());
    auto transport = texts("#phone-pairing-error");
    ASSERT_TRUE(transport) << failure(transport.error());
    EXPECT_NE(transport->front().find("Tailscale Serve"), std::string::npos) << transport->front();
    screenshot("phone-link-no-transport");
    // Its one action leads to the connection's setup.
    ASSERT_TRUE(click("#phone-pairing-connect"));
    auto create = texts("#phone-pairing-create");
    ASSERT_TRUE(create) << failure(create.error());
    EXPECT_EQ(*create, std::vector<std::string>{"Pair a phone"});
    auto paired = pair_from_qr(label);
    ASSERT_TRUE(paired) << failure(paired.error());
    const std::string row = *paired;
    auto shown_label = one_text(row + " .phone-device-label");
    ASSERT_TRUE(shown_label) << failure(shown_label.error());
    EXPECT_EQ(*shown_label, label);
    auto images = texts(row + " img");
    ASSERT_TRUE(images) << failure(images.error());
    EXPECT_TRUE(images->empty());
    // The sync section follows the new pairing without being asked.
    auto badge = wait_until("the sync badge to say paired", [&]() -> Result<bool> {
        return TRY(texts("#phone-sync-badge")) == std::vector<std::string>{"Paired"};
    });
    EXPECT_TRUE(badge) << failure(badge.error());

    auto pushed = phone({"push", "push.sync.one", "idem.sync.one", "1", "1", "message"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();
    auto pulled = phone({"pull-all", "10"});
    ASSERT_TRUE(pulled) << pulled.error();
    for (const auto& page : (*pulled)["pages"]) EXPECT_EQ(page["pull"]["status"], 200) << page.dump();

    const std::size_t before = rings("sync_requested");
    auto sync_message =
        outcome_of("#phone-sync-now:not([disabled])", "#phone-sync-now-message", "#phone-sync-now-error");
    ASSERT_TRUE(sync_message) << failure(sync_message.error());
    EXPECT_TRUE(sync_message->starts_with("Phone acknowledged the sync request.")) << *sync_message;
    EXPECT_EQ(rings("sync_requested"), before + 1);

    // Sequence 4 after 1: the desktop records 2 to 3 as missing.
    auto gap = phone({"push", "push.sync.gap", "idem.sync.gap", "4", "1", "message"});
    ASSERT_TRUE(gap) << gap.error();
    ASSERT_EQ((*gap)["status"], 202) << gap->dump();
    EXPECT_FALSE((*gap)["reply"]["gaps"].empty()) << gap->dump();
    auto open = wait_until("the gap under open gaps", [&]() -> Result<bool> {
        return TRY(texts("#phone-gaps .phone-gap-stream")) == std::vector<std::string>{"stream.phone.sync"};
    });
    ASSERT_TRUE(open) << failure(open.error());
    auto gap_status = one_text("#phone-gaps .phone-gap-status");
    ASSERT_TRUE(gap_status) << failure(gap_status.error());
    EXPECT_EQ(*gap_status, "requested");
    screenshot("phone-link-gap");

    ASSERT_TRUE(click("#phone-gaps .phone-gap-repair:not([disabled])"));
    ASSERT_TRUE(type("#phone-stream-confirm", "RESET"));
    auto receipt_id =
        outcome_of("#phone-stream-run:not([disabled])", "#phone-stream-receipt-id", "#phone-stream-error");
    ASSERT_TRUE(receipt_id) << failure(receipt_id.error());
    EXPECT_FALSE(receipt_id->empty());
    auto reset_counts = one_text("#phone-stream-receipt-counts");
    ASSERT_TRUE(reset_counts) << failure(reset_counts.error());
    EXPECT_TRUE(reset_counts->ends_with("1 gap abandoned")) << *reset_counts;
    // The gap stays listed as abandoned, with nothing left to repair.
    auto abandoned = wait_until("the gap shown abandoned", [&]() -> Result<bool> {
        return TRY(texts("#phone-gaps .phone-gap-status")) == std::vector<std::string>{"abandoned"};
    });
    ASSERT_TRUE(abandoned) << failure(abandoned.error());
    auto repairs = texts("#phone-gaps .phone-gap-repair");
    ASSERT_TRUE(repairs) << failure(repairs.error());
    EXPECT_TRUE(repairs->empty());

    auto state =
        outcome_of(row + " .phone-device-remove:not([disabled])", "#phone-removed-state", "#phone-remove-error");
    ASSERT_TRUE(state) << failure(state.error());
    EXPECT_EQ(*state, "revoked");
    screenshot("phone-link-removed");
    auto refused = phone({"pull-all", "10"});
    ASSERT_TRUE(refused) << refused.error();
    const json& last = (*refused)["pages"].back()["pull"];
    EXPECT_EQ(last["status"], 403) << last.dump();
    EXPECT_EQ(last["reply"]["error"], "revoked_session: trusted device or session has been revoked") << last.dump();
}

// The phone's Velmarr conversation, its title markup, shows as text in the
// Velmarr area's "Phone conversations" with the phone's label; Connect ties
// it to a Velmarr session of this computer and Disconnect unties it; once
// the phone is removed in the Phone link area the conversation stays listed,
// read-only, saying it cannot continue until the phone is paired again, and
// so it does after a restart.
TEST_F(PhoneSyncWindowTest, VelmarrPhoneConversationConnectsDisconnectsAndEndsWithThePhone) {
    const std::string title = "<img src=x onerror=\"document.title='x'\">Kitchen";
    ASSERT_TRUE(click("#nav-phone"));
    auto row = pair_from_qr("Ana's phone");
    ASSERT_TRUE(row) << failure(row.error());
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"velmarr-conversation", "conversation.kitchen", "Kitchen"},
             {"velmarr-thread", "conversation.kitchen", title, "1"}}) {
        auto pushed = phone(step);
        ASSERT_TRUE(pushed) << pushed.error();
        ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();
    }
    const std::filesystem::path project = m_harness->root() / "projects" / "kitchen";
    std::filesystem::create_directories(project);
    auto made = invoke("velmarr_create_session", json{{"projectPath", project.string()}, {"title", "Kitchen desk"}});
    ASSERT_TRUE(made) << failure(made.error());

    ASSERT_TRUE(click("#nav-velmarr"));
    const std::string item = R"(.velmarr-phone-conversation[data-conversation-id="conversation.kitchen"])";
    auto listed = wait_until("the phone conversation listed", [&]() -> Result<bool> {
        return TRY(texts(item + " .velmarr-phone-conversation-title")) == std::vector<std::string>{title};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    auto markup = driver().execute("return document.querySelectorAll('.velmarr-phone-list img').length;", json::array());
    ASSERT_TRUE(markup) << markup.error();
    EXPECT_EQ(*markup, 0);
    auto device = one_text(item + " .velmarr-phone-device");
    ASSERT_TRUE(device) << failure(device.error());
    EXPECT_EQ(*device, "Ana's phone");
    auto before = one_text(item + " .velmarr-phone-session");
    ASSERT_TRUE(before) << failure(before.error());
    EXPECT_EQ(*before, "Not connected");

    // The phone conversations are folded below the threads: their heading opens them.
    ASSERT_TRUE(open_fold("velmarr-phone-fold"));
    ASSERT_TRUE(click(item + " .velmarr-phone-connect:not([disabled])"));
    auto connected = wait_until("the conversation connected", [&]() -> Result<bool> {
        const auto refused = TRY(texts(item + " .velmarr-phone-error"));
        if (!refused.empty()) return fail("Connect was refused: " + refused.front());
        return TRY(texts(item + " .velmarr-phone-session")) == std::vector<std::string>{"Kitchen desk"};
    });
    ASSERT_TRUE(connected) << failure(connected.error());
    screenshot("velmarr-phone-conversation-connected");
    ASSERT_TRUE(click(item + " .velmarr-phone-disconnect:not([disabled])"));
    auto disconnected = wait_until("the conversation disconnected", [&]() -> Result<bool> {
        return TRY(texts(item + " .velmarr-phone-session")) == std::vector<std::string>{"Not connected"};
    });
    ASSERT_TRUE(disconnected) << failure(disconnected.error());

    ASSERT_TRUE(click("#nav-phone"));
    auto removed = outcome_of(*row + " .phone-device-remove:not([disabled])", "#phone-removed-state",
                              "#phone-remove-error");
    ASSERT_TRUE(removed) << failure(removed.error());
    ASSERT_TRUE(click("#nav-velmarr"));
    // The core lists it no more; the window keeps it, read-only, saying why
    // it cannot go on and how to go on, never "has arrived yet".
    auto ended = wait_until("the conversation ended with the phone", [&]() -> Result<bool> {
        const auto said = TRY(texts("#velmarr-phone-ended .velmarr-phone-conversation-ended"));
        return said.size() == 1 && said[0].find("cannot continue") != std::string::npos;
    });
    ASSERT_TRUE(ended) << failure(ended.error());
    EXPECT_TRUE(texts("#velmarr-phone-none")->empty());
    EXPECT_TRUE(texts("#velmarr-phone-list")->empty());
    auto pair_again = one_text("#velmarr-phone-pair-again");
    ASSERT_TRUE(pair_again) << pair_again.error();
    EXPECT_EQ(*pair_again, "Pair the phone again");

    // After a restart the core still lists it, read-only, with the same words.
    ASSERT_TRUE(m_harness->close_session(test::in_build_tree(TALIX_OS_BINARY), WAIT));
    ASSERT_TRUE(open_window());
    ASSERT_TRUE(click("#nav-velmarr"));
    auto kept = wait_until("the ended conversation listed after a restart", [&]() -> Result<bool> {
        const auto said = TRY(texts("#velmarr-phone-ended .velmarr-phone-conversation-ended"));
        return said.size() == 1 && said[0].find("from Ana's phone cannot continue") != std::string::npos;
    });
    ASSERT_TRUE(kept) << failure(kept.error());
    EXPECT_TRUE(texts("#velmarr-phone-none")->empty());
    EXPECT_TRUE(texts("#velmarr-phone-list")->empty());
}

// A phone's Velmarr turns run by the real, pinned Claude Code offline: its
// model service is the Messages API stand-in on loopback (a request that
// carries the hold marker waits while the script holds), every proxied
// request goes to a dead port, and the tool runs as root in its sandbox mode.
// The phone pairs from the page's QR, describes its conversation, and, once
// the Velmarr area has connected it to a session here, asks for activation;
// each turn it sends after the desktop's signed receipt runs in that session.
class PhoneVelmarrTurnWindowTest : public PhoneSyncWindowTest {
protected:
    static constexpr const char* CONVERSATION = "conversation.kitchen";
    static constexpr const char* ACTIVATION = "activation.kitchen";

    void SetUp() override {
        m_claude = std::filesystem::path(TALIX_CLAUDE_CLI) / "claude";
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !std::filesystem::exists(m_claude)) {
            GTEST_SKIP() << "the pinned Claude Code is not installed under '" << TALIX_CLAUDE_CLI
                         << "'; run scripts/setup";
        }
        PhoneSyncWindowTest::SetUp();
    }
    void TearDown() override {
        m_script->holding.store(false);
        PhoneSyncWindowTest::TearDown();
        if (m_models) m_models->stop();
    }
    void prepare(HarnessOptions& options) override {
        PhoneSyncWindowTest::prepare(options);
        auto earlier = std::move(options.prepare);
        options.prepare = [this, earlier]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto environment = TRY(earlier());
            m_models = TRY(talix::test::HttpServer::start_http(talix::test::messages_api(m_script)));
            for (const auto& setting : std::vector<std::pair<std::string, std::string>>{
                     {"TALIX_VELMARR_CLAUDE_BIN", m_claude.string()},
                     {"IS_SANDBOX", "1"},
                     {"ANTHROPIC_BASE_URL", m_models->url("")},
                     {"ANTHROPIC_API_KEY", "sk-ant-offline-test-key"},
                     {"NO_PROXY", std::string("127.0.0.1,localhost,") + LAN_IP},
                     {"no_proxy", std::string("127.0.0.1,localhost,") + LAN_IP}})
                environment.push_back(setting);
            for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
                environment.emplace_back(name, "http://127.0.0.1:9");
            return environment;
        };
    }

    // The account's current generation, as an activation names it.
    Result<std::int64_t> generation() {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        return TRY(accounts::authority::active(db)).authority_revision;
    }

    // Pairs the phone, acknowledges this computer, has the phone describe
    // its conversation, connects it from the Velmarr area to a new session
    // and has the phone ask for activation.
    Result<void> connect_and_activate() {
        TRY(click("#nav-phone"));
        m_phone_row = TRY(pair_from_qr("Velmarr phone"));
        m_key = TRY(installation_public_key());
        TRY(click("#nav-teams"));
        TRY(click("#teams-acknowledge:not([disabled])"));
        TRY(wait_until("this computer acknowledged", [&]() -> Result<bool> {
            const auto shown = TRY(texts("#teams-local-status"));
            return !shown.empty() && shown.front().starts_with("Acknowledged ");
        }));
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {"velmarr-conversation", CONVERSATION, "Kitchen"}, {"velmarr-thread", CONVERSATION, "Kitchen", "1"}}) {
            const json pushed = TRY(phone(step));
            if (pushed["status"] != 202) return fail(step.front() + " was refused: " + pushed.dump());
        }
        const std::filesystem::path project = m_harness->root() / "projects" / "kitchen";
        std::filesystem::create_directories(project);
        const json made =
            TRY(invoke("velmarr_create_session", json{{"projectPath", project.string()}, {"title", "Kitchen desk"}}));
        m_session = made["id"].get<std::string>();

        TRY(click("#nav-velmarr"));
        TRY(wait_until("the phone conversation listed", [&]() -> Result<bool> {
            return !TRY(texts(conversation_item() + " .velmarr-phone-connect:not([disabled])")).empty();
        }));
        TRY(open_fold("velmarr-phone-fold"));
        TRY(click(conversation_item() + " .velmarr-phone-connect:not([disabled])"));
        TRY(wait_until("the conversation connected", [&]() -> Result<bool> {
            const auto refused = TRY(texts(conversation_item() + " .velmarr-phone-error"));
            if (!refused.empty()) return fail("Connect was refused: " + refused.front());
            return TRY(texts(conversation_item() + " .velmarr-phone-session")) == std::vector<std::string>{"Kitchen desk"};
        }));
        const json activated =
            TRY(phone({"velmarr-activate", ACTIVATION, CONVERSATION, std::to_string(TRY(generation()))}));
        if (activated["status"] != 202) return fail("the activation was refused: " + activated.dump());
        return {};
    }

    std::string conversation_item() const {
        return std::string(R"(.velmarr-phone-conversation[data-conversation-id=")") + CONVERSATION + "\"]";
    }

    // Sends a turn once the phone can pull the activation's accepted receipt.
    Result<void> send_turn(const std::string& request_id, const std::string& content) {
        json sent;
        TRY(wait_until("the activation's receipt", [&]() -> Result<bool> {
            sent = TRY(phone({"velmarr-turn", request_id, CONVERSATION, ACTIVATION, content}));
            return sent["status"] != 0;
        }));
        if (sent["status"] != 202) return fail("the turn was refused: " + sent.dump());
        return {};
    }

    // What the phone reads of `request_id` on its Velmarr stream and the
    // request's progress stream, every chain link and signature checked.
    struct PhoneView {
        std::vector<std::string> statuses;
        std::vector<std::string> status_times;
        std::vector<std::string> milestones;
        std::vector<std::string> milestone_times;
        std::vector<json> answers;
    };
    Result<PhoneView> phone_view(const std::string& request_id) {
        const json verified = TRY(phone({"velmarr-verify", m_key, request_id}));
        if (verified["chainValid"] != true || verified["signaturesValid"] != true)
            return fail("the phone's streams do not verify: " + verified.dump());
        PhoneView view;
        for (const auto& event : verified["events"]) {
            if (event["requestId"] != request_id) continue;
            const std::string type = event["eventType"];
            if (type == "velmarr.turn.status") {
                view.statuses.push_back(event["status"]);
                view.status_times.push_back(event.value("occurredAt", ""));
            }
            if (type == "velmarr.turn.milestone") {
                view.milestones.push_back(event["milestone"]);
                view.milestone_times.push_back(event.value("occurredAt", ""));
            }
            if (type == "message.created") view.answers.push_back(event);
        }
        return view;
    }
    // Waits until the phone reads a status of `request_id` other than
    // queued or running, then reads once more: the phone pulls the progress
    // stream apart from the Velmarr stream, so the read that first saw the
    // end may have taken the progress stream before the end's commit.
    Result<PhoneView> phone_view_ended(const std::string& request_id) {
        TRY(wait_until("the phone reading the turn's end", [&]() -> Result<bool> {
            const PhoneView view = TRY(phone_view(request_id));
            return !view.statuses.empty() && view.statuses.back() != "queued" && view.statuses.back() != "running";
        }));
        return phone_view(request_id);
    }

    // A completed turn's milestones: "accepted", then "work_started" and "done"
    // in that order, each a whole second after the one before. A milestone less
    // than a second after the latest is skipped, so on a quick turn "done" may be
    // missing, but only when the turn completed within a second of the last one
    // written.
    static void expect_milestones_of_a_completed_turn(const PhoneView& view) {
        static const std::vector<std::string> order = {"accepted", "work_started", "done"};
        ASSERT_FALSE(view.milestones.empty());
        EXPECT_EQ(view.milestones.front(), "accepted");
        auto next = order.begin();
        for (const auto& milestone : view.milestones) {
            next = std::find(next, order.end(), milestone);
            ASSERT_NE(next, order.end()) << "milestone out of order or repeated: " << milestone;
            ++next;
        }
        std::optional<std::chrono::system_clock::time_point> previous;
        for (const auto& text : view.milestone_times) {
            const auto at = talix::common::parse_rfc3339(text);
            ASSERT_TRUE(at) << "milestone time: " << text;
            if (previous) EXPECT_GE(*at - *previous, std::chrono::seconds(1)) << text;
            previous = at;
        }
        if (view.milestones.back() != "done") {
            ASSERT_FALSE(view.status_times.empty());
            const auto completed = talix::common::parse_rfc3339(view.status_times.back());
            ASSERT_TRUE(completed) << "status time: " << view.status_times.back();
            // The status is stamped a moment after the skipped milestone, so it
            // may already read the next second.
            EXPECT_LE(*completed - *previous, std::chrono::seconds(1))
                << "\"done\" is missing though the turn ended later than a second after the last milestone";
        }
    }

    // The session's assistant texts the page shows, once it is open.
    Result<std::vector<std::string>> replies_shown() {
        return texts(".velmarr-event-assistant_text .velmarr-event-text");
    }
    Result<void> open_session() {
        TRY(click("#nav-velmarr"));
        return click(std::string(".velmarr-thread[data-session=\"") + m_session + "\"] button");
    }

    std::filesystem::path m_claude;
    std::shared_ptr<talix::test::ModelApiScript> m_script = std::make_shared<talix::test::ModelApiScript>();
    std::unique_ptr<talix::test::HttpServer> m_models;
    std::string m_phone_row;
    std::string m_key;
    std::string m_session;
};

// Two turns from the phone in one conversation: each runs in the connected
// session, the page shows Claude Code's reply, and the phone pulls the answer
// as Velmarr's markdown message after "done" and "completed"; the answer
// rings the phone through the account service. Then a poisoned event (the
// activation replayed with other content) is refused and holds nothing back.
TEST_F(PhoneVelmarrTurnWindowTest, PhoneTurnsRunInTheConnectedSessionAndTheirAnswersReachThePhone) {
    const std::string reply = std::string(talix::test::REPLY_HEAD) + talix::test::REPLY_TAIL;
    auto connected = connect_and_activate();
    ASSERT_TRUE(connected) << failure(connected.error());
    auto opened = open_session();
    ASSERT_TRUE(opened) << failure(opened.error());

    const std::vector<std::string> requests = {"request.kitchen.one", "request.kitchen.two"};
    for (std::size_t turn = 0; turn < requests.size(); ++turn) {
        SCOPED_TRACE(requests[turn]);
        const std::size_t rung = rings("message_available");
        auto sent = send_turn(requests[turn], "Say hello to the kitchen, turn " + std::to_string(turn + 1));
        ASSERT_TRUE(sent) << failure(sent.error());
        auto shown = wait_until("the reply in the session", [&]() -> Result<bool> {
            return TRY(replies_shown()) == std::vector<std::string>(turn + 1, reply);
        });
        ASSERT_TRUE(shown) << failure(shown.error());
        auto view = phone_view_ended(requests[turn]);
        ASSERT_TRUE(view) << failure(view.error());
        EXPECT_EQ(view->statuses, (std::vector<std::string>{"queued", "running", "completed"}));
        expect_milestones_of_a_completed_turn(*view);
        ASSERT_EQ(view->answers.size(), 1u);
        EXPECT_EQ(view->answers[0]["text"], reply);
        EXPECT_EQ(view->answers[0]["format"], "markdown");
        EXPECT_EQ(view->answers[0]["senderAgentId"], "velmarr");
        EXPECT_EQ(view->answers[0]["product"], "talix");
        auto rang = wait_until("the answer's ring", [&]() -> Result<bool> { return rings("message_available") > rung; });
        EXPECT_TRUE(rang) << failure(rang.error());
    }
    screenshot("velmarr-phone-turns-answered");

    // The poisoned event: the activation sent again with other content is
    // refused with its reason and nothing stored, and the phone's later
    // pushes of every domain pass.
    auto now = generation();
    ASSERT_TRUE(now) << now.error();
    auto poisoned = phone({"velmarr-activate", ACTIVATION, CONVERSATION, std::to_string(*now), "5"});
    ASSERT_TRUE(poisoned) << failure(poisoned.error());
    EXPECT_EQ((*poisoned)["status"], 400) << poisoned->dump();
    EXPECT_TRUE((*poisoned)["reply"].value("error", "").starts_with(
        "velmarr_continuity_import: Velmarr activation replay changed content or event identity"))
        << poisoned->dump();
    int first = 1;
    for (const char* kind : {"cards", "message", "memory"}) {
        SCOPED_TRACE(kind);
        const std::string id = std::string("request.after.") + kind;
        auto pushed = phone({"push", id, "key." + id, std::to_string(first), "2", kind});
        ASSERT_TRUE(pushed) << failure(pushed.error());
        EXPECT_EQ((*pushed)["status"], 202) << pushed->dump();
        first += 2;
    }
    auto thread = phone({"velmarr-thread", CONVERSATION, "Kitchen", "2"});
    ASSERT_TRUE(thread) << failure(thread.error());
    EXPECT_EQ((*thread)["status"], 202) << thread->dump();
}

// While a phone's second turn runs (its request held at the model
// service), Disconnect shows why it may not; removing the phone then ends the
// turn, the session goes idle, and the phone's next pull is refused as
// revoked.
TEST_F(PhoneVelmarrTurnWindowTest, DisconnectWaitsForARunningTurnAndRemovingThePhoneEndsIt) {
    auto connected = connect_and_activate();
    ASSERT_TRUE(connected) << failure(connected.error());
    auto first = send_turn("request.kitchen.first", "Say hello to the kitchen");
    ASSERT_TRUE(first) << failure(first.error());
    auto answered = phone_view_ended("request.kitchen.first");
    ASSERT_TRUE(answered) << failure(answered.error());
    ASSERT_EQ(answered->statuses.back(), "completed");

    auto sent = send_turn("request.kitchen.slow", std::string(talix::test::HOLD_MARKER) + " Plan the kitchen slowly");
    ASSERT_TRUE(sent) << failure(sent.error());
    auto held = wait_until("the request held at the model service",
                           [&]() -> Result<bool> { return m_script->held_requests.load() > 0; });
    ASSERT_TRUE(held) << failure(held.error());

    ASSERT_TRUE(open_fold("velmarr-phone-fold"));
    ASSERT_TRUE(click(conversation_item() + " .velmarr-phone-disconnect:not([disabled])"));
    auto refused = wait_until("Disconnect's refusal", [&]() -> Result<bool> {
        return !TRY(texts(conversation_item() + " .velmarr-phone-error")).empty();
    });
    ASSERT_TRUE(refused) << failure(refused.error());
    auto sentence = one_text(conversation_item() + " .velmarr-phone-error");
    ASSERT_TRUE(sentence) << failure(sentence.error());
    EXPECT_EQ(*sentence,
              "This phone conversation has a queued or running turn. Let it finish or interrupt it before disconnecting.");
    auto still = one_text(conversation_item() + " .velmarr-phone-session");
    ASSERT_TRUE(still) << failure(still.error());
    EXPECT_EQ(*still, "Kitchen desk");
    screenshot("velmarr-phone-disconnect-refused");

    ASSERT_TRUE(click("#nav-phone"));
    auto removed = outcome_of(m_phone_row + " .phone-device-remove:not([disabled])", "#phone-removed-state",
                              "#phone-remove-error");
    ASSERT_TRUE(removed) << failure(removed.error());
    EXPECT_EQ(*removed, "revoked");
    auto opened = open_session();
    ASSERT_TRUE(opened) << failure(opened.error());
    auto idle = wait_until("the session idle after the removal", [&]() -> Result<bool> {
        return TRY(attributes("#velmarr-thread-status", "data-status")) == std::vector<std::string>{"idle"};
    });
    ASSERT_TRUE(idle) << failure(idle.error());
    auto db = workspace::open_database(*m_harness->workspace_root());
    ASSERT_TRUE(db) << db.error();
    auto state = db->query_one("SELECT state FROM velmarr_remote_turns WHERE request_id = 'request.kitchen.slow'",
                               [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->value_or("<none>"), "voided_by_revocation");

    auto pulled = phone({"pull-all", "10"});
    ASSERT_TRUE(pulled) << pulled.error();
    const json& last = (*pulled)["pages"].back()["pull"];
    EXPECT_EQ(last["status"], 403) << last.dump();
    EXPECT_TRUE(last["reply"]["error"].get<std::string>().starts_with("revoked_session: ")) << last.dump();
}

// A voice saved under "Agent voices" rings the phone; the phone's signed
// exchange brings its own newer record for the same agent, which wins on
// both sides and shows here once the voices are read again.
TEST_F(PhoneSyncWindowTest, AVoiceSavedHereAndTheOneFromThePhoneMergeToOneWinner) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());

    const std::string velmarr = ".agent-voices-agents li:first-child button";
    const std::string choice = ".agent-voices-form input[name=\"voiceChoice\"]";
    ASSERT_TRUE(click(velmarr));
    auto shown = value_of(choice);
    ASSERT_TRUE(shown) << failure(shown.error());
    EXPECT_EQ(*shown, "System default");
    // Fourteen backspaces (U+E003) take the default out of the field.
    std::string typed;
    for (int i = 0; i < 14; ++i) typed += "\xEE\x80\x83";
    ASSERT_TRUE(type(choice, typed + "Aria"));
    const std::size_t before = rings("sync_requested");
    auto saved = outcome_of(".agent-voices-form button[type=\"submit\"]:not([disabled])", ".agent-voices-sentence",
                            ".agent-voices-error");
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(*saved, "Saved on this computer. Your paired phone receives these preferences when it syncs.");
    auto rang = wait_until("the save's ring", [&]() -> Result<bool> { return rings("sync_requested") > before; });
    EXPECT_TRUE(rang) << failure(rang.error());

    auto key = installation_public_key();
    ASSERT_TRUE(key) << key.error();
    auto exchanged = phone({"preferences", "request.voice.window", *key});
    ASSERT_TRUE(exchanged) << exchanged.error();
    ASSERT_EQ((*exchanged)["status"], 200) << exchanged->dump();
    EXPECT_EQ((*exchanged)["verified"], true) << exchanged->dump();
    const json& reply = (*exchanged)["reply"];
    EXPECT_EQ(reply["acceptedRecordIds"], json::array({"profile.request.voice.window"})) << reply.dump();
    ASSERT_EQ(reply["records"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["records"][0]["agentId"], "velmarr");
    EXPECT_EQ(reply["records"][0]["voicePreferences"]["voiceChoice"], "Nova");

    ASSERT_TRUE(click(".agent-voices > button"));
    ASSERT_TRUE(click(velmarr));
    auto merged = wait_until("the phone's voice shown", [&]() -> Result<bool> {
        auto value = value_of(choice);
        if (!value) return fail(value.error());
        return *value == "Nova";
    });
    EXPECT_TRUE(merged) << failure(merged.error());
}

// Projects and the persona between the window and the paired phone: a
// project saved in the Projects area reaches the phone's next pull as a
// signed "project.upserted" on this installation's projects stream (chain
// and signatures checked by the phone), a project the phone pushes is
// listed in the Projects area once the page reads the workspace again, and
// a persona name the phone pushes shows in the Ruvek area's identity.
TEST_F(PhoneSyncWindowTest, AProjectSavedHereReachesThePhonesNextPull) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());

    ASSERT_TRUE(click("#nav-projects"));
    ASSERT_TRUE(settle({"#project-save"}));
    ASSERT_TRUE(type("#project-name", "Harbor survey"));
    ASSERT_TRUE(type("#project-kind", "research"));
    ASSERT_TRUE(type("#project-goal", "Chart the harbor."));
    ASSERT_TRUE(click("#project-save"));
    auto listed = wait_until("the saved project in the list", [&]() -> Result<bool> {
        return TRY(texts(".project-list .project-name")) == std::vector<std::string>{"Harbor survey"};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    auto ids = attributes(".project-list tr[data-project-id]", "data-project-id");
    ASSERT_TRUE(ids) << failure(ids.error());
    ASSERT_EQ(ids->size(), 1u);

    auto db = workspace::open_database(*m_harness->workspace_root());
    ASSERT_TRUE(db) << db.error();
    auto device = db->query_one("SELECT device_id FROM ondova_installation_identity WHERE id = 'default'",
                                [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(device && *device) << (device ? "no installation identity" : device.error());
    auto key = installation_public_key();
    ASSERT_TRUE(key) << key.error();
    auto pulled = phone({"pull-stream", "stream.projects.account.7." + **device, "10", *key});
    ASSERT_TRUE(pulled) << pulled.error();
    ASSERT_EQ((*pulled)["status"], 200) << pulled->dump();
    EXPECT_EQ((*pulled)["chainValid"], true) << pulled->dump();
    EXPECT_EQ((*pulled)["signaturesValid"], true) << pulled->dump();
    ASSERT_EQ((*pulled)["events"].size(), 1u) << pulled->dump();
    const json& event = (*pulled)["events"][0];
    EXPECT_EQ(event["payload"]["eventType"], "project.upserted");
    EXPECT_EQ(event["entityId"], ids->front());
    EXPECT_EQ(event["payload"]["data"]["title"], "Harbor survey");
    EXPECT_EQ(event["payload"]["data"]["summary"], "Chart the harbor.");
    EXPECT_EQ(event["origin"]["deviceId"], **device);
}

// A terminal report recorded on the Zurirorer lane card reaches the paired
// phone's next pull as one signed work event naming the work and its
// authority by reference and the proof by its hash, without the work id or
// any proof.
TEST_F(PhoneSyncWindowTest, ARecordedTerminalReportReachesThePhonesNextPullByReference) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#ruvek-section-settings"));
    const std::string card = ".lane-card[data-lane=\"zurirorer\"]";
    ASSERT_TRUE(settle({card + " .lane-work-id", card + " .work-record-send"}));
    ASSERT_TRUE(type(card + " .lane-work-id", "harbor-deploy-41"));
    ASSERT_TRUE(click(card + " .work-kind option[value=\"terminal_reported\"]"));
    ASSERT_TRUE(settle({card + " .work-outcome"}));
    ASSERT_TRUE(click(card + " .work-outcome option[value=\"succeeded\"]"));
    ASSERT_TRUE(type(card + " .work-text", "deployed the harbor"));
    ASSERT_TRUE(click(card + " .work-record-send"));
    auto recorded = wait_until("the report is recorded", [&]() -> Result<bool> {
        return TRY(texts(card + " .work-recorded-status")) == std::vector<std::string>{"Recorded"};
    });
    ASSERT_TRUE(recorded) << failure(recorded.error());

    auto db = workspace::open_database(*m_harness->workspace_root());
    ASSERT_TRUE(db) << db.error();
    auto device = db->query_one("SELECT device_id FROM ondova_installation_identity WHERE id = 'default'",
                                [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(device && *device) << (device ? "no installation identity" : device.error());
    auto key = installation_public_key();
    ASSERT_TRUE(key) << key.error();
    auto pulled = phone({"pull-stream", "stream.zurirorer.account.7." + **device, "10", *key});
    ASSERT_TRUE(pulled) << pulled.error();
    ASSERT_EQ((*pulled)["status"], 200) << pulled->dump();
    EXPECT_EQ((*pulled)["chainValid"], true) << pulled->dump();
    EXPECT_EQ((*pulled)["signaturesValid"], true) << pulled->dump();
    ASSERT_EQ((*pulled)["events"].size(), 1u) << pulled->dump();
    const json& event = (*pulled)["events"][0];
    EXPECT_EQ(event["payload"]["domain"], "zurirorer.work");
    EXPECT_EQ(event["payload"]["eventType"], "work.event.appended");
    const json& data = event["payload"]["data"];
    ASSERT_TRUE(data["workRef"].is_string()) << data.dump();
    EXPECT_TRUE(data["workRef"].get<std::string>().starts_with("work.zurirorer.")) << data.dump();
    EXPECT_EQ(event["entityId"], data["workRef"]);
    ASSERT_TRUE(data["authorityRef"].is_string()) << data.dump();
    EXPECT_TRUE(data["authorityRef"].get<std::string>().starts_with("authority.zurirorer.")) << data.dump();
    EXPECT_EQ(data["body"]["type"], "terminal_reported");
    EXPECT_EQ(data["body"]["summary"], "deployed the harbor");
    ASSERT_TRUE(data["body"]["proofHash"].is_string()) << data.dump();
    EXPECT_EQ(data["body"]["proofHash"].get<std::string>().size(), 64u);
    EXPECT_EQ(data["terminalReceipt"]["proofHash"], data["body"]["proofHash"]);
    const std::string text = pulled->dump();
    EXPECT_EQ(text.find("harbor-deploy-41"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"proof\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"workId\""), std::string::npos) << text;
}

TEST_F(PhoneSyncWindowTest, AProjectFromThePhoneShowsInTheProjectsArea) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    auto pushed = phone({"push", "push.project.one", "idem.project.one", "1", "1", "project"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();

    // The page holds the workspace document it read when it opened: read
    // it again as a new window would.
    auto address = driver().current_url();
    ASSERT_TRUE(address) << address.error();
    ASSERT_TRUE(driver().navigate(*address));
    auto ready = wait_until("the interface is ready again", [&]() -> Result<bool> {
        auto state =
            TRY(driver().execute("return {ready: document.readyState, bridge: typeof window.talix};", json::array()));
        return state.is_object() && state.value("ready", "") == "complete" && state.value("bridge", "") == "object";
    });
    ASSERT_TRUE(ready) << failure(ready.error());
    ASSERT_TRUE(click("#nav-projects"));
    auto shown = wait_until("the phone's project in the list", [&]() -> Result<bool> {
        return TRY(texts(".project-list tr[data-project-id=\"project.phone.1\"] .project-name")) ==
               std::vector<std::string>{"Phone project 1"};
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    screenshot("projects-from-phone");
}

// What the phone's requests change without a command of the window (the
// link's last sync and activity counts, a project it brings) reaches the
// snapshot files during the session, shortly after the requests: the start
// after it finds them current and rewrites none, also when the session ended
// without its exit steps (the driver ends the program hard). The session
// measured is the phone's second: in its first, the first pull's own schema
// work makes the window's next read initialise the workspace again, which
// writes the files anyway.
TEST_F(PhoneSyncWindowTest, TheStartAfterAPhoneSessionRewritesNoSnapshotFile) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    auto first_pull = phone({"pull-all", "10"});
    ASSERT_TRUE(first_pull) << first_pull.error();
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << failure(reopened.error());
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"push", "push.snap.one", "idem.snap.one", "1", "20", "message"},
             {"push", "push.snap.two", "idem.snap.two", "21", "1", "project"},
             {"pull-all", "10"},
         }) {
        auto answer = phone(step);
        ASSERT_TRUE(answer) << answer.error();
        if (step.front() == "push") ASSERT_EQ((*answer)["status"], 202) << answer->dump();
    }
    const std::filesystem::path root = *m_harness->workspace_root();
    // The pull's activity as the database holds it, once the file shows it.
    const auto pulls_stored = [&]() -> Result<std::int64_t> {
        auto db = TRY(storage::Connection::open(workspace::database_path(root).string(),
                                                {.mode = storage::OpenMode::ReadOnly}));
        TRY(db.set_busy_timeout(5000));
        auto count = TRY(db.query_one(
            "SELECT item_count FROM ondova_sync_cursors WHERE domain_id = 'continuity.pull'",
            [](const storage::Statement& row) { return row.column_int64(0); }));
        return count.value_or(-1);
    };
    // The link summary as `file` shows it: the file of its own, or the
    // section of the state document, which a refresh writes last of the set.
    const auto pulls_shown = [&](std::string_view file, bool section) -> std::int64_t {
        json summary = json::parse(talix::test::file_text(root / file), nullptr, false);
        if (section) summary = summary.is_object() ? summary.value("ondovaSync", json()) : json();
        if (!summary.is_object() || !summary.contains("cursors")) return -1;
        for (const json& cursor : summary["cursors"])
            if (cursor.value("domainId", "") == "continuity.pull") return cursor.value("itemCount", -1);
        return -1;
    };
    // Both files: a loaded machine ended the session once between the two
    // writes of one refresh, and the next start wrote the state document the
    // refresh had not reached.
    auto written = wait_until("the snapshot files to show the phone's pulls", [&]() -> Result<bool> {
        const std::int64_t stored = TRY(pulls_stored());
        return stored > 0 && pulls_shown("system/ondova-sync.json", false) == stored &&
               pulls_shown("system/workspace.json", true) == stored;
    });
    ASSERT_TRUE(written) << failure(written.error());
    // The user quits: the exit's own steps run. (Ending the driver's session
    // kills the program, and a write after the last refresh, which a loaded
    // machine leaves for later, is then rightly the next start's to show.)
    closed = m_harness->quit_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();

    struct Identity {
        ino_t inode = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    const auto identities = [&] {
        std::map<std::string, Identity> out;
        for (const std::string_view file : workspace::SNAPSHOT_FILES) {
            struct stat info {};
            if (::lstat((root / file).c_str(), &info) != 0) continue;
            out[std::string(file)] = {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                                       info.st_mtim.tv_nsec};
        }
        return out;
    };
    const auto before = identities();
    ASSERT_EQ(before.size(), workspace::SNAPSHOT_FILES.size());
    auto started = open_window();
    ASSERT_TRUE(started) << failure(started.error());
    // The frame's first read (bootstrap_workspace) writes the files it finds
    // out of date, as the start-up's own write does.
    auto shown = element("#nav-phone");
    ASSERT_TRUE(shown) << failure(shown.error());
    auto state = invoke("bootstrap_workspace", json::object());
    ASSERT_TRUE(state) << failure(state.error());
    closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    const auto after = identities();
    for (const auto& [file, was] : before) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(after.contains(file));
        EXPECT_EQ(after.at(file), was) << "rewritten by the start";
    }
}

// Every start with a trusted phone counts itself once in the companion's
// start record and saves the continuity listener's outcome with its time,
// whether the run before it was closed or killed. Between the runs the test
// leaves a mark in the record's error and time, which only the listener's
// save replaces.
TEST_F(PhoneSyncWindowTest, EachStartCountsItselfAndSavesTheListenersOutcome) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    const std::string database = workspace::database_path(*m_harness->workspace_root()).string();
    constexpr std::string_view MARK_ERROR = "left by the test";
    constexpr std::string_view MARK_TIME = "2000-01-01T00:00:00Z";
    struct Record {
        std::int64_t start_count = 0;
        std::string last_started_at;
        std::optional<std::string> last_error;
        std::string updated_at;
    };
    const auto record = [&]() -> Result<Record> {
        auto db = TRY(storage::Connection::open(database, {.mode = storage::OpenMode::ReadOnly}));
        TRY(db.set_busy_timeout(5000));
        auto rows = TRY(db.query_all(
            "SELECT start_count, last_started_at, last_error, updated_at FROM desktop_background_companion",
            [](const storage::Statement& row) {
                return Record{row.column_int64(0), row.column_optional_text(1).value_or(""),
                              row.column_optional_text(2), row.column_text(3)};
            }));
        if (rows.size() != 1) return fail("companion records: " + std::to_string(rows.size()));
        return rows.front();
    };
    auto before = record();
    ASSERT_TRUE(before) << before.error();
    std::int64_t count = before->start_count;
    ASSERT_GE(count, 1);

    struct Case {
        const char* ended;
        bool killed;
    };
    for (const Case& c : {Case{"closed", false}, Case{"killed", true}, Case{"closed after a kill", false}}) {
        SCOPED_TRACE(c.ended);
        if (c.killed) {
            for (pid_t program : m_harness->programs_under_driver(binary)) ::kill(program, SIGKILL);
        }
        auto closed = m_harness->close_session(binary, WAIT);
        ASSERT_TRUE(closed) << closed.error();
        {
            auto db = storage::Connection::open(database, {.mode = storage::OpenMode::ReadWrite});
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db->set_busy_timeout(5000));
            ASSERT_TRUE(db->execute("UPDATE desktop_background_companion SET last_error = ?1, updated_at = ?2",
                                    std::string(MARK_ERROR), std::string(MARK_TIME)));
        }
        auto started = open_window();
        ASSERT_TRUE(started) << failure(started.error());
        std::optional<Record> saved;
        auto landed = wait_until("the listener's outcome in the start record", [&]() -> Result<bool> {
            saved = TRY(record());
            return saved->last_error != std::optional<std::string>(MARK_ERROR);
        });
        ASSERT_TRUE(landed) << failure(landed.error());
        ++count;
        EXPECT_EQ(saved->start_count, count);
        EXPECT_GT(saved->last_started_at, std::string(MARK_TIME));
        // Both times are RFC 3339 in UTC to the second: text order is time order.
        EXPECT_GE(saved->updated_at, saved->last_started_at);
        auto shown = invoke("read_background_companion_status", json::object());
        ASSERT_TRUE(shown) << failure(shown.error());
        EXPECT_EQ((*shown)["startCount"], count) << shown->dump();
        EXPECT_NE((*shown)["listenerStatus"], "error") << shown->dump();
        EXPECT_EQ(saved->last_error, std::nullopt) << "the listener came up, so no error is kept";
    }
}

// The phone's redacted vault metadata reaches the Key vault area: pushed as
// a vault upsert of the phone's own, it shows under "Other devices" in the
// group of the phone's device id once the area reads again.
TEST_F(PhoneSyncWindowTest, AVaultKeyFromThePhoneShowsUnderOtherDevices) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    ASSERT_TRUE(click("#nav-vault"));
    ASSERT_TRUE(click("#vault-unlock"));
    auto opened = wait_until("the unlocked vault", [&]() -> Result<bool> {
        return !TRY(texts(".vault-remote-none")).empty();
    });
    ASSERT_TRUE(opened) << failure(opened.error());

    auto pushed = phone({"push", "push.vault.one", "idem.vault.one", "1", "1", "vault-upsert:vault.entry.phone-key:1"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();

    ASSERT_TRUE(click("#vault-refresh"));
    const std::string group = ".vault-remote-device[data-device=\"device.phone.sync\"]";
    auto shown = wait_until("the phone's key under its device", [&]() -> Result<bool> {
        return TRY(texts(group + " .vault-remote-label")) == std::vector<std::string>{"Phone key phone-key"};
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    auto note = one_text(group + " .vault-remote-note");
    ASSERT_TRUE(note) << failure(note.error());
    EXPECT_EQ(*note, "metadata only, secret not on this device");
    auto device = one_text(group + " .vault-remote-device-id");
    ASSERT_TRUE(device) << failure(device.error());
    EXPECT_EQ(*device, "device.phone.sync");
    screenshot("vault-key-from-phone");
}

TEST_F(PhoneSyncWindowTest, APersonaNameFromThePhoneShowsInTheRuvekArea) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    auto pushed = phone({"push", "push.persona.one", "idem.persona.one", "1", "1", "persona:Juniper:2"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();

    // The Ruvek area reads its snapshot when it opens.
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#ruvek-section-settings"));
    auto shown = wait_until("the phone's persona name", [&]() -> Result<bool> {
        auto value = value_of("#ruvek-identity-name");
        if (!value) return false;
        return *value == "Juniper";
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    screenshot("ruvek-persona-from-phone");
}

// The phone revokes its own trust: the Phone link area shows it revoked
// with a notice from the core's event, without a re-read of its own (the
// paired-phone list is not polled once no code is on screen), and the
// phone's next request is refused as revoked.
TEST_F(PhoneSyncWindowTest, APhoneThatRevokesItselfShowsRevokedAtOnce) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    const std::string status = *paired + " .phone-device-status";
    auto live = wait_until("the phone listed as paired", [&]() -> Result<bool> {
        const auto shown = TRY(texts(status));
        return !shown.empty() && shown.front() != "revoked";
    });
    ASSERT_TRUE(live) << failure(live.error());

    auto revoked = phone({"revoke", "request.trust.window"});
    ASSERT_TRUE(revoked) << revoked.error();
    ASSERT_EQ((*revoked)["status"], 200) << revoked->dump();
    auto shown = wait_until("the phone shown revoked with the notice", [&]() -> Result<bool> {
        return TRY(texts(status)) == std::vector<std::string>{"revoked"} &&
               TRY(texts("#phone-revoked-notice")) ==
                   std::vector<std::string>{"A paired phone removed its own pairing with this desktop."};
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    auto actions = texts(*paired + " .phone-device-remove");
    ASSERT_TRUE(actions) << failure(actions.error());
    EXPECT_TRUE(actions->empty());
    screenshot("phone-link-self-revoked");

    auto refused = phone({"revoke", "request.trust.window.2"});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ((*refused)["status"], 403) << refused->dump();
}

// Regression: a program of another user holding 127.0.0.1:1457 before start
// stopped start-up ("close the other TALIX OS process") though none ran, and
// one holding 1456 kept the Tailscale Serve route made earlier, so the
// phone's requests reached it. Both squat before the program starts, in this
// test's own network; start-up, pairing, a push and the pulls still work
// through the port the listener holds, and neither squatter gets a byte.
class SquattedPortsWindowTest : public PhoneSyncWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        PhoneSyncWindowTest::prepare(options);
        auto earlier = std::move(options.prepare);
        options.prepare = [this, earlier]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto environment = TRY(earlier());
            // The phone reaches this desktop through a LAN HTTPS URL here;
            // Tailscale keeps the Serve route an earlier run made to 1456.
            std::erase_if(environment, [](const auto& entry) { return entry.first == "TALIX_CONTINUITY_TAILSCALE_HTTPS_URL"; });
            environment.emplace_back("TALIX_CONTINUITY_LAN_HTTPS_URLS", std::string("https://") + LAN_IP + ":8443");
            m_tailscale->set_serve_state(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:443":)"
                                         R"({"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})");
            m_guard_squatter.emplace(TRY(talix::test::PortSquatter::start("127.0.0.1", 1457)));
            m_listener_squatter.emplace(TRY(talix::test::PortSquatter::start("127.0.0.1", 1456)));
            return environment;
        };
    }

    std::optional<talix::test::PortSquatter> m_guard_squatter;
    std::optional<talix::test::PortSquatter> m_listener_squatter;
};

TEST_F(SquattedPortsWindowTest, StartPairingAndSyncGoOnAndTheSquattersGetNothing) {
    ASSERT_TRUE(click("#nav-phone"));
    auto shown = settle({"#phone-tailscale-setup", "#phone-listener-address, .phone-listener-error"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto address = one_text("#phone-listener-address");
    ASSERT_TRUE(address) << failure(address.error());
    ASSERT_TRUE(address->starts_with("127.0.0.1:")) << *address;
    m_phone_port = address->substr(10);
    ASSERT_NE(m_phone_port, "1456");

    // The Serve route now names the port the listener holds.
    const std::string route = "\"Proxy\": \"http://127.0.0.1:" + m_phone_port + "\"";
    auto routed = wait_until("the Serve route on the listener's port", [&]() -> Result<bool> {
        const auto state = talix::test::read_text_file(m_tailscale->folder() / "serve.state");
        return state && state->find(route) != std::string::npos;
    });
    if (!routed) {
        std::string calls;
        for (const auto& call : m_tailscale->calls()) calls += call + "; ";
        FAIL() << failure(routed.error()) << "\nlooked for [" << route << "]\ntailscale runs: " << calls << "\nserve state: "
               << talix::test::read_text_file(m_tailscale->folder() / "serve.state").value_or("<none>");
    }

    auto reachable = make_reachable(m_phone_port);
    ASSERT_TRUE(reachable) << failure(reachable.error());
    auto qr_text = make_qr();
    ASSERT_TRUE(qr_text) << failure(qr_text.error());
    auto paired = phone({"pair", *qr_text, "account.7", "sync", "Squatted phone"});
    ASSERT_TRUE(paired) << paired.error();
    ASSERT_EQ((*paired)["status"], 200) << paired->dump();
    auto pushed = phone({"push", "push.squat.one", "idem.squat.one", "1", "1", "message"});
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ((*pushed)["status"], 202) << pushed->dump();
    auto pulled = phone({"pull-all", "10"});
    ASSERT_TRUE(pulled) << pulled.error();
    for (const auto& page : (*pulled)["pages"]) EXPECT_EQ(page["pull"]["status"], 200) << page.dump();

    EXPECT_EQ(m_guard_squatter->reports(), "");
    EXPECT_EQ(m_listener_squatter->reports(), "");
}

// The Messages view with a phone paired through the page's code: the phone
// pushes a conversation, which the list shows with its avatar (stored as
// the listener's upload route would store it) and unread count; a reply
// typed into it shows "Queued for phone", then "Delivered" once the phone
// has pulled it and acknowledged the page; a reply one byte over the limit
// shows the limit sentence.
TEST_F(PhoneLinkWindowTest, PushedConversationTakesARepliedMessageThatTurnsDelivered) {
    ASSERT_TRUE(click("#nav-phone"));
    auto reachable = make_reachable();
    ASSERT_TRUE(reachable) << failure(reachable.error());
    auto code = make_code();
    ASSERT_TRUE(code) << failure(code.error());
    auto state_dir = talix::test::TempDir::create("talix-messages-phone");
    ASSERT_TRUE(state_dir) << state_dir.error();
    const std::string state = (state_dir->path() / "phone.json").string();
    const auto phone = [&](std::vector<std::string> args) -> Result<json> {
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/support/continuity_phone.py"),
                                         "1456", state};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string printed = TRY(talix::test::run_checked(argv, std::chrono::seconds(60)));
        return json::parse(printed);
    };
    auto paired = phone({"pair", *code, "account.7", "window"});
    ASSERT_TRUE(paired) << paired.error();
    ASSERT_EQ((*paired)["status"], 200) << paired->dump();

    // The avatar, as the upload route stores it; a 1x1 PNG.
    auto db = workspace::open_database(*m_harness->workspace_root());
    ASSERT_TRUE(db) << db.error();
    const std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D};
    ASSERT_TRUE(db->execute("INSERT INTO ondova_continuity_avatar_assets (owner_account_ref, ref, content_type, "
                            "byte_length, bytes, updated_at) VALUES ('account.7', 'avatar.0123456789ab', 'image/png', "
                            "?1, ?2, '2026-03-01T00:00:00Z')",
                            static_cast<std::int64_t>(png.size()), std::span<const std::uint8_t>(png)));
    auto key = db->query_one("SELECT public_key_value FROM ondova_installation_identity WHERE id = 'default'",
                             [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(key && *key);

    auto pushed = phone({"conversation", "request.push.window", "push-window"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ((*pushed)["status"], 202) << pushed->dump();
    auto listed = wait_until("the pushed conversation in the list", [&]() -> Result<bool> {
        return TRY(texts(".messages-title")) == std::vector<std::string>{"Phone chat"};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    auto avatar = wait_until("the conversation's avatar", [&]() -> Result<bool> {
        const auto sources = TRY(attributes("img.messages-avatar", "src"));
        return sources.size() == 1 && sources[0].starts_with("data:image/png;base64,");
    });
    ASSERT_TRUE(avatar) << failure(avatar.error());
    auto unread = one_text(".messages-unread");
    ASSERT_TRUE(unread) << failure(unread.error());
    EXPECT_EQ(*unread, "2");

    ASSERT_TRUE(click(".messages-open"));
    ASSERT_TRUE(settle({"#messages-draft"}));
    ASSERT_TRUE(type("#messages-draft", "Answer from the desktop"));
    ASSERT_TRUE(click("#messages-send:not([disabled])"));
    auto queued = wait_until("the reply queued for the phone", [&]() -> Result<bool> {
        return TRY(texts(".messages-delivery")) == std::vector<std::string>{"Queued for phone"};
    });
    ASSERT_TRUE(queued) << failure(queued.error());

    auto pulled = phone({"pull-replies", "5", **key});
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ((*pulled)["chainValid"], true) << pulled->dump();
    EXPECT_EQ((*pulled)["signaturesValid"], true) << pulled->dump();
    auto delivered = wait_until("the reply delivered", [&]() -> Result<bool> {
        return TRY(texts(".messages-delivery")) == std::vector<std::string>{"Delivered"};
    });
    ASSERT_TRUE(delivered) << failure(delivered.error());
    screenshot("messages-reply-delivered");

    // The reply's state comes from the conversation's reads, which can show
    // it delivered before the send's own answer reaches the page: the draft
    // stays disabled until then and is emptied when it comes, so text put in
    // earlier would be a reply typed into a field nobody can type in, and
    // wiped. The next reply is written once the draft is free again, and the
    // draft is read back from the page once it shows it.
    const auto draft_length = [&]() -> Result<json> {
        return driver().execute(
            "const area = document.querySelector('#messages-draft');"
            "return area === null || area.disabled ? -1 : area.value.length;",
            json::array());
    };
    auto free = wait_until("the draft free for the next reply",
                           [&]() -> Result<bool> { return TRY(draft_length()) == 0; });
    ASSERT_TRUE(free) << failure(free.error());
    auto filled = driver().execute(
        "const area = document.querySelector('#messages-draft');"
        "const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
        "set.call(area, 'x'.repeat(arguments[0]));"
        "area.dispatchEvent(new Event('input', {bubbles: true}));",
        json::array({131073}));
    ASSERT_TRUE(filled) << failure(filled.error());
    auto held = wait_until("the draft holding 131073 characters",
                           [&]() -> Result<bool> { return TRY(draft_length()) == 131073; });
    ASSERT_TRUE(held) << failure(held.error());
    ASSERT_TRUE(click("#messages-send:not([disabled])"));
    auto refused = wait_until("the limit sentence", [&]() -> Result<bool> {
        return !TRY(texts("#messages-send-error")).empty();
    });
    ASSERT_TRUE(refused) << failure(refused.error());
    screenshot("messages-reply-over-the-limit");
    auto sentence = one_text("#messages-send-error");
    ASSERT_TRUE(sentence) << failure(sentence.error());
    EXPECT_EQ(*sentence, "Outbound message text must contain between 1 and 131072 bytes.");
}

// An artifact written through the real window's bridge with the phone
// paired: the answer carries the receipt of its queued event, the phone
// pulls the account's artifact stream (chain and signature checked) and
// acknowledges it, the same record written again answers the same receipt,
// now delivered, and the Artifacts area shows it so.
TEST_F(PhoneSyncWindowTest, AnArtifactSavedHereIsDeliveredOnThePhonesAcknowledgement) {
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Sync phone");
    ASSERT_TRUE(paired) << failure(paired.error());

    artifacts::ArtifactRecord record;
    record.artifact_id = "artifact.window.notes";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Window notes";
    record.blocks = {{"block.1", "paragraph", "Saved from the window", false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = 1;
    record.created_at = record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = artifacts::record_hash(record).value();
    const json plain = json::parse(dispatcher::write_text(record).value());

    auto written = invoke("mutate_artifact_record", json{{"request", {{"record", plain}, {"expectedRevision", nullptr}}}});
    ASSERT_TRUE(written) << failure(written.error());
    const json receipt = (*written)["sync"];
    EXPECT_EQ(receipt["eventType"], "edoc.upserted") << written->dump();
    EXPECT_EQ(receipt["status"], "queued") << written->dump();

    auto key = installation_public_key();
    ASSERT_TRUE(key) << key.error();
    auto pulled = phone({"pull-artifacts", *key});
    ASSERT_TRUE(pulled) << pulled.error();
    ASSERT_EQ((*pulled)["status"], 200) << pulled->dump();
    EXPECT_EQ((*pulled)["chainValid"], true) << pulled->dump();
    EXPECT_EQ((*pulled)["signaturesValid"], true) << pulled->dump();
    ASSERT_EQ((*pulled)["events"].size(), 1u) << pulled->dump();
    EXPECT_EQ((*pulled)["events"][0]["eventId"], receipt["eventId"]);
    EXPECT_EQ((*pulled)["acks"], json::array({200})) << pulled->dump();

    auto again = invoke("mutate_artifact_record", json{{"request", {{"record", plain}, {"expectedRevision", 1}}}});
    ASSERT_TRUE(again) << failure(again.error());
    EXPECT_EQ((*again)["sync"]["receiptId"], receipt["receiptId"]);
    EXPECT_EQ((*again)["sync"]["status"], "delivered") << again->dump();

    // The Artifacts area shows the record's receipt.
    ASSERT_TRUE(click("#nav-artifacts"));
    const std::string cell = ".artifact-list tr[data-artifact-id=\"artifact.window.notes\"] .artifact-sync";
    auto shown = wait_until("the delivered receipt in the Artifacts area", [&]() -> Result<bool> {
        return TRY(texts(cell)) == std::vector<std::string>{"Delivered \u00b7 edoc.upserted"};
    });
    ASSERT_TRUE(shown) << failure(shown.error());
}

// Velmarr answering phone messages on this computer through the account's
// provider: the real llama-server with its tiny model stands for the OpenAI
// API, named by the program's TALIX_OPENAI_API_URL, and the phone stand-in is
// paired. The server is stopped (SIGSTOP) around a call, so the request stays
// in flight until the page has shown that Velmarr is contacting the provider.
class VelmarrMessagesWindowTest : public PhoneSyncWindowTest {
protected:
    void SetUp() override {
        if (!talix::test::LlamaServer::available()) GTEST_SKIP() << "this build has no llama-server";
        PhoneSyncWindowTest::SetUp();
    }
    void prepare(HarnessOptions& options) override {
        PhoneSyncWindowTest::prepare(options);
        auto earlier = std::move(options.prepare);
        options.prepare = [this, earlier]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto environment = TRY(earlier());
            // Velmarr's prompt is about 8,000 of the tiny model's tokens; the
            // provider check needs an OpenAI text model among the listed ones.
            m_llama = TRY(talix::test::LlamaServer::start(12, 16384, MODEL));
            environment.emplace_back("TALIX_OPENAI_API_URL", "http://127.0.0.1:" + std::to_string(m_llama->port()));
            return environment;
        };
    }
    void TearDown() override {
        PhoneSyncWindowTest::TearDown();
        m_llama.reset();
    }

    // The dispatch line of every message this desktop sent, in page order.
    Result<std::vector<std::string>> dispatch_lines() { return texts(".messages-message.own .messages-execution"); }

    // Waits until the page shows `lines` as the dispatch lines.
    Result<void> dispatches_show(std::string_view what, const std::vector<std::string>& lines) {
        return wait_until(what, [&]() -> Result<bool> { return TRY(dispatch_lines()) == lines; });
    }

    // Velmarr's replies the open conversation shows, in page order.
    Result<std::vector<std::string>> velmarr_replies() {
        const json shown = TRY(driver().execute(
            "return [...document.querySelectorAll('.messages-message')]"
            ".filter((m) => m.querySelector('.messages-sender')?.textContent === 'Velmarr')"
            ".map((m) => m.querySelector('.messages-text')?.textContent ?? '');",
            json::array()));
        return shown.get<std::vector<std::string>>();
    }

    static constexpr const char* MODEL = "gpt-5.4";
    std::unique_ptr<talix::test::LlamaServer> m_llama;
};

TEST_F(VelmarrMessagesWindowTest, AMessageToVelmarrIsAnsweredByTheSelectedProviderAndABlockedOneAfterRetry) {
    const std::string contacting = "accepted \u2014 Velmarr is contacting the selected provider.";
    const std::string replied = "completed \u2014 Velmarr replied.";
    // No coding tool is on this computer and no route was chosen: the line
    // names the control that chooses one.
    const std::string blocked =
        "blocked \u2014 No model answers messages to Velmarr yet. In Velmarr \u203a Chat with Velmarr, choose who "
        "answers and press \u201cAnswer phone messages with this model\u201d, then Retry execution.";

    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Velmarr phone");
    ASSERT_TRUE(paired) << failure(paired.error());

    // The account's OpenAI key, proved live against the server.
    ASSERT_TRUE(click("#nav-providers"));
    ASSERT_TRUE(settle({"#provider-input-name", "#provider-input-api-key"}));
    ASSERT_TRUE(type("#provider-input-name", "openai"));
    ASSERT_TRUE(type("#provider-input-api-key", "sk-local-test-key"));
    ASSERT_TRUE(click(".provider-form button[type=submit]"));
    auto checked = wait_until("the provider's live check", [&]() -> Result<bool> {
        return !TRY(texts("#provider-check-outcome, #provider-verify-error")).empty();
    });
    ASSERT_TRUE(checked) << failure(checked.error());
    auto verified = texts("#provider-check-outcome, #provider-check-message, #provider-verify-error");
    ASSERT_TRUE(verified) << failure(verified.error());
    ASSERT_EQ(verified->front(), "Verified") << ::testing::PrintToString(*verified);

    // A Velmarr conversation; its first message finds no route chosen.
    ASSERT_TRUE(click("#nav-phone"));
    ASSERT_TRUE(settle({"#messages-new-agent", "#messages-new-title"}));
    ASSERT_TRUE(click("#messages-new-agent option[value=\"velmarr\"]"));
    ASSERT_TRUE(type("#messages-new-title", "Desk questions"));
    ASSERT_TRUE(click(".messages-new button[type=submit]:not([disabled])"));
    ASSERT_TRUE(settle({"#messages-conversation", "#messages-draft"}));
    ASSERT_TRUE(type("#messages-draft", "Which day comes after Monday?"));
    ASSERT_TRUE(click("#messages-send:not([disabled])"));
    auto waiting = dispatches_show("the request waiting for a route", {blocked});
    ASSERT_TRUE(waiting) << failure(waiting.error());
    screenshot("velmarr-messages-no-selection");

    // The sentence leads to Velmarr, where the provider's model is chosen.
    ASSERT_TRUE(click(".messages-own-state .messages-choose-model"));
    // It opens the chat that chooses, folded with the rest of the area.
    ASSERT_TRUE(settle({"details#velmarr-native-chat-fold[open]", "#velmarr-native-route", "#velmarr-native-for-messages"}));
    ASSERT_TRUE(click("#velmarr-native-route option[value=\"provider\"]"));
    // The provider's route offers the models its check listed.
    auto offered = wait_until("the provider's model", [&]() -> Result<bool> {
        const auto models = TRY(attributes("#velmarr-native-model option", "value"));
        return std::find(models.begin(), models.end(), MODEL) != models.end();
    });
    ASSERT_TRUE(offered) << failure(offered.error());
    ASSERT_TRUE(click(std::string("#velmarr-native-model option[value=\"") + MODEL + "\"]"));
    ASSERT_TRUE(click("#velmarr-native-for-messages:not([disabled])"));
    auto chosen = wait_until("the route chosen for phone messages", [&]() -> Result<bool> {
        return !TRY(texts(".velmarr-native-for-messages, .velmarr-native-for-messages-error")).empty();
    });
    ASSERT_TRUE(chosen) << failure(chosen.error());
    auto chosen_line = texts(".velmarr-native-for-messages, .velmarr-native-for-messages-error");
    ASSERT_TRUE(chosen_line) << failure(chosen_line.error());
    const std::string chosen_sentence = std::string("Phone messages to Velmarr are answered by OpenAI with ") + MODEL + ".";
    EXPECT_EQ(*chosen_line, std::vector<std::string>{chosen_sentence});

    // Back in the conversation, "Retry execution" runs the request on the
    // provider: the page shows the call in flight, then the reply.
    ASSERT_TRUE(click("#nav-phone"));
    ASSERT_TRUE(settle({".messages-open"}));
    ASSERT_TRUE(click(".messages-open"));
    auto reopened = settle({"#messages-conversation", ".messages-retry-execution"});
    ASSERT_TRUE(reopened) << failure(reopened.error());
    ASSERT_TRUE(m_llama->pause());
    ASSERT_TRUE(click(".messages-retry-execution:not([disabled])"));
    auto in_flight = dispatches_show("the retried request at the provider", {contacting});
    ASSERT_TRUE(m_llama->resume());
    ASSERT_TRUE(in_flight) << failure(in_flight.error());
    screenshot("velmarr-messages-contacting");
    auto answered = dispatches_show("the retried request answered", {replied});
    ASSERT_TRUE(answered) << failure(answered.error());
    auto replies = wait_until("Velmarr's reply", [&]() -> Result<bool> { return TRY(velmarr_replies()).size() == 1; });
    ASSERT_TRUE(replies) << failure(replies.error());
    auto first = velmarr_replies();
    ASSERT_TRUE(first) << failure(first.error());
    EXPECT_FALSE(first->front().empty());
    auto buttons = texts(".messages-retry-execution, .messages-open-velmarr, .messages-choose-model");
    ASSERT_TRUE(buttons) << failure(buttons.error());
    EXPECT_TRUE(buttons->empty()) << ::testing::PrintToString(*buttons);

    // A new message now goes to the provider at once.
    ASSERT_TRUE(m_llama->pause());
    ASSERT_TRUE(type("#messages-draft", "And the day after that?"));
    ASSERT_TRUE(click("#messages-send:not([disabled])"));
    in_flight = dispatches_show("the new request at the provider", {replied, contacting});
    ASSERT_TRUE(m_llama->resume());
    ASSERT_TRUE(in_flight) << failure(in_flight.error());
    answered = dispatches_show("the new request answered", {replied, replied});
    ASSERT_TRUE(answered) << failure(answered.error());
    replies = wait_until("Velmarr's second reply", [&]() -> Result<bool> { return TRY(velmarr_replies()).size() == 2; });
    ASSERT_TRUE(replies) << failure(replies.error());
    screenshot("velmarr-messages-replied");
}

// A phone's agent turn across a restart: a scripted stand-in for Codex
// (TALIX_VELMARR_CODEX_BIN), signed in by its "login status" and, in a turn,
// reading its prompt, starting a grandchild and writing its group id, all of
// the group ignoring SIGTERM, so only the grace's SIGKILL ends it.
class PhoneAgentTurnWindowTest : public PhoneSyncWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        PhoneSyncWindowTest::prepare(options);
        auto earlier = std::move(options.prepare);
        options.prepare = [this, earlier]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto environment = TRY(earlier());
            m_tool_dir = TRY(talix::test::TempDir::create("talix-phone-agent-tool"));
            const std::filesystem::path tool = m_tool_dir->path() / "codex";
            const std::string group_file = (m_tool_dir->path() / "group").string();
            std::ofstream(tool) << "#!/bin/sh\n"
                                   "if [ \"$1\" = login ]; then echo 'Logged in using an API key'; exit 0; fi\n"
                                   "trap '' TERM\n"
                                   "cat > /dev/null\n"
                                   "sleep 600 &\n"
                                   "echo $$ > '" << group_file << ".new'\n"
                                   "mv '" << group_file << ".new' '" << group_file << "'\n"
                                   "wait\n";
            std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
            environment.emplace_back("TALIX_VELMARR_CODEX_BIN", tool.string());
            return environment;
        };
    }

    // The tool's process group, once its turn has started it.
    std::optional<pid_t> tool_group() const {
        std::ifstream in(m_tool_dir->path() / "group");
        pid_t group = 0;
        if (in >> group && group > 1) return group;
        return std::nullopt;
    }

    // Live members of the group `group`, zombies left out.
    static std::vector<pid_t> group_members(pid_t group) {
        std::vector<pid_t> members;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat = ::talix::test::stream_text(in);
            const std::size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream fields(stat.substr(paren + 1));
            char state = 0;
            pid_t parent = 0;
            pid_t process_group = 0;
            if (fields >> state >> parent >> process_group && process_group == group && state != 'Z')
                members.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return members;
    }

    std::optional<talix::test::TempDir> m_tool_dir;
};

TEST_F(PhoneAgentTurnWindowTest, ClosingTheWindowStopsTheTurnsToolAndTheRestartedProgramReportsItUncertain) {
    const std::string restarted =
        "TALIX OS restarted while this turn was running. It may have finished some work; check before asking again.";
    ASSERT_TRUE(click("#nav-phone"));
    auto paired = pair_from_qr("Agent phone");
    ASSERT_TRUE(paired) << failure(paired.error());
    auto key = installation_public_key();
    ASSERT_TRUE(key) << key.error();

    auto catalog = phone({"agents-catalog", "request.agents.catalog", *key});
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ((*catalog)["status"], 200) << catalog->dump();
    bool codex_connectable = false;
    for (const auto& runtime : (*catalog)["reply"]["runtimes"])
        if (runtime.value("runtimeId", "") == "codex") codex_connectable = runtime.value("connectable", false);
    ASSERT_TRUE(codex_connectable) << catalog->dump();
    auto connected = phone({"agents-connect", "request.agents.connect", "codex", "conn.window.1", *key});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ((*connected)["status"], 200) << connected->dump();
    EXPECT_EQ((*connected)["verified"], true) << connected->dump();
    const std::string agent = (*connected)["reply"]["agent"]["agentId"];
    auto submitted = phone({"agents-submit", "request.agents.submit", agent, "conversation.window", "turn.window.1",
                            "Tidy the notes folder.", *key});
    ASSERT_TRUE(submitted) << submitted.error();
    ASSERT_EQ((*submitted)["status"], 200) << submitted->dump();

    // The phone sees the turn running, and the tool has its grandchild.
    bool running = false;
    std::int64_t after = 0;
    auto seen = wait_until("the phone seeing the turn run", [&]() -> Result<bool> {
        const json page = TRY(phone({"agents-page", "turn.window.1", std::to_string(after), *key}));
        if (page["status"] != 200 || page["verified"] != true) return fail("the page was refused: " + page.dump());
        for (const auto& event : page["reply"]["events"]) {
            after = event["sequence"].get<std::int64_t>();
            if (event.value("type", "") == "status" && event.value("status", "") == "running") running = true;
        }
        if (page["reply"]["terminal"] == true) return fail("the turn ended before the window closed: " + page.dump());
        return running;
    });
    ASSERT_TRUE(seen) << failure(seen.error());
    std::optional<pid_t> group;
    auto started = wait_until("the tool's grandchild", [&]() -> Result<bool> {
        group = tool_group();
        return group && group_members(*group).size() >= 2;
    });
    ASSERT_TRUE(started) << failure(started.error());

    // The window's close button; by the time the program has exited by
    // itself, nothing of the tool's group is left. (Deleting the driver's
    // session would kill the program outright once its window had gone.)
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    auto x11 = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(x11) << x11.error();
    auto asked = (*x11)->request_close("TALIX OS");
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_TRUE(*asked) << "no window titled TALIX OS";
    auto exited = wait_until("the program's exit after its window closed",
                             [&]() -> Result<bool> { return m_harness->programs_under_driver(binary).empty(); });
    ASSERT_TRUE(exited) << failure(exited.error());
    EXPECT_EQ(group_members(*group), std::vector<pid_t>{}) << "the tool's group outlived the program";
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();

    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    // The restarted listener answers the phone's follow once it is up.
    json followed;
    auto answered = wait_until("the phone's follow after the restart", [&]() -> Result<bool> {
        auto answer = phone({"agents-follow", "turn.window.1", *key});
        if (!answer) return false;
        followed = std::move(*answer);
        return true;
    });
    ASSERT_TRUE(answered) << failure(answered.error());
    EXPECT_EQ(followed["verified"], true) << followed.dump();
    EXPECT_EQ(followed["state"], "execution_uncertain") << followed.dump();
    EXPECT_EQ(followed["final"], (json{{"text", restarted}, {"summaryState", "completed"}})) << followed.dump();
    ASSERT_FALSE(followed["events"].empty()) << followed.dump();
    const json& last = followed["events"].back();
    EXPECT_EQ(last.value("type", ""), "status") << followed.dump();
    EXPECT_EQ(last.value("status", ""), "execution_uncertain") << followed.dump();
    EXPECT_EQ(last.value("message", ""), restarted) << followed.dump();
    EXPECT_EQ(group_members(*group), std::vector<pid_t>{});
}

}  // namespace phone_link_test
}  // namespace talix::e2e
