// Transports proven over real HTTPS inside the test's own network: a TLS
// front with a throwaway CA on a private LAN address forwards to the
// listener (or to another installation's stand-in); the record ranks,
// proves twice and publishes what passed. Nothing leaves the namespace.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "listener_fixture.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "support/http_server.h"

namespace talix::ondova::listener {
namespace readiness_test {

using identity::OndovaAdvertisedTransport;
using testing::get;
using testing::status_of;

class TransportReadiness : public testing::ListenerFixture {
protected:
    // Another listener's /health, as a different installation (or this one
    // not yet ready) would answer it.
    std::uint16_t start_health_standin(const std::string& installation_id, const std::string& device_id, bool ready) {
        const std::string body = json::Ordered{{"ok", ready},
                                               {"service", "talix-continuity-pairing"},
                                               {"protocolId", "corvantis.continuity.pairing.v1"},
                                               {"identityReady", true},
                                               {"deviceId", device_id},
                                               {"installationId", installation_id},
                                               {"phoneReady", ready},
                                               {"continuityV1Ready", ready}}
                                     .dump();
        auto server = test::HttpServer::start_http(test::respond_with([body, ready](const test::HttpRequest&) {
            return test::HttpResponse{ready ? 200 : 503, {{"Content-Type", "application/json"}}, body};
        }));
        EXPECT_TRUE(server) << server.error();
        if (!server) return 0;
        m_standins.push_back(std::move(*server));
        return m_standins.back()->port();
    }

    void start_second_front(std::uint16_t port, std::uint16_t target) {
        auto first = std::move(m_front);
        start_front(port, target);
        m_extra_fronts.push_back(std::move(m_front));
        m_front = std::move(first);
    }

    std::vector<std::unique_ptr<test::HttpServer>> m_standins;
    std::vector<std::unique_ptr<test::ChildProcess>> m_extra_fronts;
};

TEST_F(TransportReadiness, LanHttpsUrlPassesBothProofsAndIsPublished) {
    add_private_lan();
    start_front(8443, 1456);
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", " https://10.213.0.1:8443/ignored/path?x=1#y ");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    ASSERT_EQ(record->port, 1456);
    EXPECT_EQ(record->transports,
              (std::vector<OndovaAdvertisedTransport>{{"lan", 10, "https://10.213.0.1:8443", true}}));
    EXPECT_EQ(record->server_url, "https://10.213.0.1:8443");
    EXPECT_TRUE(record->phone_ready);
    EXPECT_EQ(record->repair, std::nullopt);
    EXPECT_EQ(record->lan_urls, std::vector<std::string>{"http://10.213.0.1:1456"});
    EXPECT_EQ(record->all_urls, (std::vector<std::string>{"https://10.213.0.1:8443", "http://10.213.0.1:1456"}));
    auto published = ondova_pairing_server_snapshot();
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, *record);
    EXPECT_EQ(status_of(get("127.0.0.1", 1456, "/health")), 200);
    EXPECT_TRUE(verify_ondova_https_health("https://10.213.0.1:8443", true));
    // The provisional record, as a refresh publishes it before the final proofs.
    const OndovaPairingServerInfo provisional = build_ondova_pairing_server_info_for_address("127.0.0.1", 1456, true);
    EXPECT_EQ(provisional.transports, record->transports);
    EXPECT_EQ(provisional.server_url, "");
    EXPECT_FALSE(provisional.phone_ready);
    EXPECT_EQ(provisional.repair, std::string(REPAIR_AWAITING_FINAL));
    // Ordinary certificate checks: without the extra authority nothing passes.
    m_env.unset("TALIX_CONTINUITY_CA_FILE");
    EXPECT_FALSE(verify_ondova_https_health("https://10.213.0.1:8443", false));
}

TEST_F(TransportReadiness, AnotherInstallationsListenerIsNeverAdvertised) {
    add_private_lan();
    start_front(8443, 1456);
    const std::uint16_t foreign = start_health_standin("installation.talix.0123456789abcdef0123456789abcdef",
                                                       "device.talix.desktop.0123456789abcdef0123456789abcdef", true);
    start_second_front(8444, foreign);
    // The same identity under a wrong device id is not this installation either.
    const std::uint16_t half = start_health_standin(m_identity.installation_id, "device.talix.desktop.other", true);
    start_second_front(8445, half);
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS",
              "https://10.213.0.1:8444,https://10.213.0.1:8445,https://10.213.0.1:8443");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->transports,
              (std::vector<OndovaAdvertisedTransport>{{"lan", 10, "https://10.213.0.1:8443", true}}));
    EXPECT_EQ(record->server_url, "https://10.213.0.1:8443");
    EXPECT_FALSE(verify_ondova_https_health("https://10.213.0.1:8444", false));
}

TEST_F(TransportReadiness, TailscaleRanksFirstAndSharesItsUrlWithNoLanDuplicate) {
    add_private_lan();
    start_front(8443, 1456);
    start_second_front(8446, 1456);
    m_tailscale->set_output("status", test::tailscale_status_json("running", "desk.tail1234.ts.net.",
                                                                  {"10.213.0.1", "fd7a:115c:a1e0::7", "bogus"}));
    m_env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://unrelated.example:8443,https://10.213.0.1:8443");
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8446,https://10.213.0.1:8443");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->transports, (std::vector<OndovaAdvertisedTransport>{
                                      {"tailscale", 0, "https://10.213.0.1:8443", true},
                                      {"lan", 10, "https://10.213.0.1:8446", true}}));
    EXPECT_EQ(record->server_url, "https://10.213.0.1:8443");
    EXPECT_EQ(record->all_urls,
              (std::vector<std::string>{"https://10.213.0.1:8443", "https://10.213.0.1:8446", "http://10.213.0.1:1456",
                                        "http://[fd7a:115c:a1e0::7]:1456"}));
    // The first record and the refresh each read the status; a URL matched
    // to Tailscale's names needs no Serve status.
    EXPECT_EQ(m_tailscale->calls(), (std::vector<std::string>{"status --json", "status --json"}));
}

// Another real installation (its own process, keyring, workspace and
// identity) started while port 1456 was taken, so its listener fell back to
// a port the system chose: a LAN URL of this installation that reaches it
// is never advertised.
TEST_F(TransportReadiness, SecondInstallationsListenerIsNeverAdvertised) {
    add_private_lan();
    UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1456);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held.get(), 1), 0);

    auto input = test::Pipe::create();
    auto output = test::Pipe::create();
    ASSERT_TRUE(input && output);
    test::SpawnOptions options;
    options.argv = {test::in_build_tree(TALIX_SECOND_INSTALLATION), (m_dir->path() / "second").string()};
    options.stdin_fd = input->read;
    options.stdout_fd = output->write;
    options.stderr_fd = test::SpawnOptions::INHERIT;
    auto second = test::ChildProcess::spawn(options);
    ASSERT_TRUE(second) << second.error();
    input->close_read();
    output->close_write();
    std::string line;
    while (!line.ends_with('\n')) {
        auto ready = test::wait_readable(output->read, std::chrono::seconds(60), "the second installation");
        ASSERT_TRUE(ready) << ready.error();
        char chunk[128];
        const ssize_t n = ::read(output->read, chunk, sizeof chunk);
        ASSERT_GT(n, 0) << "the second installation ended before its listener was up";
        line.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const auto second_port = static_cast<std::uint16_t>(std::stoi(line.substr(0, space)));
    const std::string second_installation = line.substr(space + 1, line.size() - space - 2);
    ASSERT_NE(second_port, 1456);
    ASSERT_TRUE(second_installation.starts_with("installation.talix."));
    ASSERT_NE(second_installation, m_identity.installation_id);
    held.reset();

    // The other listener answers as what it is.
    const std::string second_health = testing::body_of(get("127.0.0.1", second_port, "/health"));
    EXPECT_NE(second_health.find(R"("identityReady":true)"), std::string::npos) << second_health;
    EXPECT_NE(second_health.find(second_installation), std::string::npos) << second_health;

    start_front(8443, 1456);
    start_second_front(8444, second_port);
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8444,https://10.213.0.1:8443");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->port, 1456);
    EXPECT_EQ(record->transports,
              (std::vector<OndovaAdvertisedTransport>{{"lan", 10, "https://10.213.0.1:8443", true}}));
    EXPECT_TRUE(record->phone_ready);
    EXPECT_FALSE(verify_ondova_https_health("https://10.213.0.1:8444", false));

    input->close_write();
    auto ended = second->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, 0);
}

TEST_F(TransportReadiness, ProvisionalIdentityWithoutFinalReadinessIsNotAdvertised) {
    add_private_lan();
    const std::uint16_t unready = start_health_standin(m_identity.installation_id, m_identity.device_id, false);
    start_front(8443, unready);
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8443");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->transports.empty());
    EXPECT_EQ(record->server_url, "");
    EXPECT_FALSE(record->phone_ready);
    EXPECT_EQ(record->repair, std::string(REPAIR_FINAL_FAILED));
    EXPECT_EQ(record->all_urls, (std::vector<std::string>{"https://10.213.0.1:8443", "http://10.213.0.1:1456"}));
    EXPECT_TRUE(verify_ondova_https_health("https://10.213.0.1:8443", false));
    EXPECT_FALSE(verify_ondova_https_health("https://10.213.0.1:8443", true));
}

// Regression: a pairing code asked for right after the page said the phone
// is reachable was refused with the awaiting-final sentence: a refresh under
// way (the listener's start, another Serve setup) had published its
// provisional record and was still running its final proof. The code waits
// for that proof and is made from what it finds.
TEST_F(TransportReadiness, TheSettledRecordWaitsForTheFinalProofUnderWay) {
    add_private_lan();
    // This installation's ready /health, whose final proof is held while the
    // test looks at the record between the two publications.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool held = false;
    bool release = false;
    int since_hold = 0;
    const std::string body = json::Ordered{{"ok", true},
                                           {"service", "talix-continuity-pairing"},
                                           {"protocolId", "corvantis.continuity.pairing.v1"},
                                           {"identityReady", true},
                                           {"deviceId", m_identity.device_id},
                                           {"installationId", m_identity.installation_id},
                                           {"phoneReady", true},
                                           {"continuityV1Ready", true}}
                                 .dump();
    auto standin = test::HttpServer::start_http(test::respond_with([&](const test::HttpRequest&) {
        std::unique_lock lock(mutex);
        if (hold && ++since_hold == 2) {
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return release; });
        }
        return test::HttpResponse{200, {{"Content-Type", "application/json"}}, body};
    }));
    ASSERT_TRUE(standin) << standin.error();
    start_front(8443, (*standin)->port());
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8443");
    auto first = ensure_ondova_pairing_server();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->phone_ready);

    {
        const std::lock_guard lock(mutex);
        hold = true;
    }
    std::thread refresh([] { (void)refresh_ondova_pairing_server_info(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    // What a code made now from the published record meets.
    auto between = ondova_pairing_server_snapshot();
    ASSERT_TRUE(between) << between.error();
    EXPECT_FALSE(between->phone_ready);
    EXPECT_EQ(between->repair, std::string(REPAIR_AWAITING_FINAL));

    // The proof ends a moment after the wait began; a wait that did not
    // wait would answer the record above.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    });
    auto settled = settled_ondova_pairing_server_info(READINESS_WAIT_LIMIT);
    releaser.join();
    refresh.join();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(settled->phone_ready);
    EXPECT_EQ(settled->server_url, "https://10.213.0.1:8443");
    EXPECT_EQ(settled->repair, std::nullopt);
}

TEST_F(TransportReadiness, AddressWithoutProvenTransportAsksForOne) {
    add_private_lan();
    m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "http://10.213.0.1:8443,https://localhost:8443");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->transports.empty());
    EXPECT_EQ(record->all_urls, std::vector<std::string>{"http://10.213.0.1:1456"});
    EXPECT_EQ(record->repair, std::string(REPAIR_NO_TRANSPORT));
}

}  // namespace readiness_test
}  // namespace talix::ondova::listener
