// The continuity listener in a network namespace of its own: binding (the
// bind-host setting, port 1456 free and taken), the published record and its
// public form, the /health route, and the exposure warning of a listener bound beyond loopback.
#include <thread>

#include "base/json.h"
#include "listener_fixture.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"

namespace talix::ondova::listener {
namespace listener_test {

using testing::body_of;
using testing::get;
using testing::status_of;

class ContinuityListener : public testing::ListenerFixture {};

TEST_F(ContinuityListener, BlankBindHostBindsLoopbackOn1456AndLaterCallsOnlyCopy) {
    m_env.set("TALIX_CONTINUITY_BIND_HOST", "  \t ");
    auto first = ensure_ondova_pairing_server();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->port, 1456);
    EXPECT_EQ(first->bind_host, "127.0.0.1");
    EXPECT_EQ(first->localhost_url, "http://127.0.0.1:1456");
    EXPECT_EQ(first->emulator_url, "http://10.0.2.2:1456");
    EXPECT_TRUE(first->lan_urls.empty());
    EXPECT_TRUE(first->transports.empty());
    EXPECT_FALSE(first->phone_ready);
    EXPECT_EQ(first->repair, std::string(REPAIR_NO_ADDRESS));
    EXPECT_EQ(json::Ordered(ondova_server_public(*first)).dump(),
              R"({"port":1456,"bindHost":"127.0.0.1","serverUrl":"","localhostUrl":"http://127.0.0.1:1456",)"
              R"("emulatorUrl":"http://10.0.2.2:1456","lanUrls":[],"allUrls":[],"transports":[],)"
              R"("phoneReady":false,"repair":"No phone-reachable Tailscale or LAN address was detected. Connect )"
              R"(this desktop to Tailscale or a LAN, then refresh pairing."})");
    const std::size_t runs = m_tailscale->calls().size();
    EXPECT_GE(runs, 1u);

    // A later call binds nothing and probes nothing, whatever the setting says.
    m_env.set("TALIX_CONTINUITY_BIND_HOST", "::1");
    auto second = ensure_ondova_pairing_server();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(m_tailscale->calls().size(), runs);
}

TEST_F(ContinuityListener, BindHostMustBeALiteralAddress) {
    struct Case {
        const char* value;
        const char* error;  // none: binds
        const char* bound;
    };
    // Failures leave nothing bound, so the next row starts afresh.
    const Case cases[] = {
        {"localhost", BIND_HOST_NOT_LITERAL.data(), nullptr},
        {"[::1]", BIND_HOST_NOT_LITERAL.data(), nullptr},
        {"127.0.0.1:1456", BIND_HOST_NOT_LITERAL.data(), nullptr},
        {"::1", nullptr, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        m_env.set("TALIX_CONTINUITY_BIND_HOST", c.value);
        auto record = ensure_ondova_pairing_server();
        if (c.error) {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), c.error);
            EXPECT_FALSE(ondova_pairing_server_published());
            continue;
        }
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->bind_host, c.bound);
        EXPECT_EQ(record->port, 1456);
        EXPECT_EQ(status_of(get("::1", record->port, "/health")), 503);
    }
}

TEST_F(ContinuityListener, TakenPortFallsBackToOneTheSystemChooses) {
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1456);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);

    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    ASSERT_NE(record->port, 1456);
    ASSERT_NE(record->port, 0);
    const std::string port = std::to_string(record->port);
    EXPECT_EQ(record->localhost_url, "http://127.0.0.1:" + port);
    EXPECT_EQ(record->emulator_url, "http://10.0.2.2:" + port);
    EXPECT_EQ(status_of(get("127.0.0.1", record->port, "/health")), 503);
}

TEST_F(ContinuityListener, HealthRouteReportsIdentityAndReadiness) {
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    const std::string reply = get("127.0.0.1", record->port, "/health?probe=1");
    EXPECT_EQ(status_of(reply), 503);
    // Members in byte order; no transport yet, so the listener's repair text.
    EXPECT_EQ(body_of(reply), (json::Value{{"continuityV1Ready", false},
                                           {"deviceId", m_identity.device_id},
                                           {"identityReady", true},
                                           {"installationId", m_identity.installation_id},
                                           {"ok", false},
                                           {"phoneReady", false},
                                           {"primaryUrl", nullptr},
                                           {"protocolId", "corvantis.continuity.pairing.v1"},
                                           {"repair", record->repair.value_or("")},
                                           {"service", "talix-continuity-pairing"},
                                           {"status", "repair_required"},
                                           {"version", 1}})
                                  .dump());

    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    for (const Case& c : {Case{"GET", "/pairing/consume", 405}, Case{"GET", "/v1/continuity/pairing/consume", 404},
                          Case{"POST", "/health", 404}, Case{"GET", "/healthz", 404}, Case{"OPTIONS", "/healthz", 204}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(status_of(get("127.0.0.1", record->port, c.path, c.method)), c.status);
    }
    // A request line that is not HTTP is an unknown route; a request whose
    // head never ends is closed unanswered once the peer stops sending.
    EXPECT_EQ(status_of(testing::raw_exchange("127.0.0.1", record->port, "hello\r\n\r\n")), 404);
    EXPECT_EQ(testing::raw_exchange("127.0.0.1", record->port, "GET /health HTTP/1.1\nX: " + std::string(40'000, 'a')),
              "");

    // Without a readable key the identity is not ready.
    identity::OsOndovaSigningKeyStore store;
    ASSERT_TRUE(store.remove(m_identity.keyring_account));
    const std::string without_key = body_of(get("127.0.0.1", record->port, "/health"));
    EXPECT_NE(without_key.find(R"("deviceId":null,"identityReady":false,"installationId":null)"), std::string::npos)
        << without_key;
    // The identity's own failure is the repair text, inside the document.
    auto health = json::parse_strict(without_key);
    ASSERT_TRUE(health) << without_key;
    EXPECT_FALSE((*health)["repair"].get<std::string>().empty()) << without_key;
    EXPECT_NE((*health)["repair"], record->repair.value_or("")) << without_key;
}

TEST(ContinuityListenerRecords, SyncRoutesAndPublicFormInOrder) {
    const OndovaSyncRoutes routes = ondova_default_sync_routes();
    EXPECT_EQ(routes.sync_import, routes.upsert);
    EXPECT_EQ(json::Ordered(routes).dump(),
              R"({"contract":"/android/sync-contract","pair":"/v1/continuity/pairing/consume",)"
              R"("syncImport":"/android/sync/upsert","syncState":"/android/sync/state","events":"/android/sync/events",)"
              R"("upsert":"/android/sync/upsert"})");
    OndovaPairingServerInfo info;
    info.port = 40123;
    info.bind_host = "::1";
    info.server_url = "https://desk.tail1234.ts.net";
    info.transports = {{"tailscale", 0, "https://desk.tail1234.ts.net", true}};
    info.phone_ready = true;
    const OndovaPairingServerPublic server = ondova_server_public(info);
    EXPECT_EQ(static_cast<const OndovaPairingServerInfo&>(server), info);
    EXPECT_EQ(json::Ordered(server).dump(),
              R"({"port":40123,"bindHost":"::1","serverUrl":"https://desk.tail1234.ts.net","localhostUrl":"",)"
              R"("emulatorUrl":"","lanUrls":[],"allUrls":[],"transports":[{"kind":"tailscale","priority":0,)"
              R"("baseUrl":"https://desk.tail1234.ts.net","tlsRequired":true}],"phoneReady":true,"repair":null})");
}

// A listener bound beyond loopback serves plain HTTP to that network: its
// record says so in every state instead of a repair that hides it.
TEST_F(ContinuityListener, NonLoopbackBindingCarriesTheExposureWarning) {
    add_private_lan();
    m_env.set("TALIX_CONTINUITY_BIND_HOST", "0.0.0.0");
    auto record = ensure_ondova_pairing_server();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->bind_host, "0.0.0.0");
    EXPECT_EQ(record->lan_urls, std::vector<std::string>{"http://10.213.0.1:1456"});
    EXPECT_EQ(record->repair,
              "Exposure warning: the continuity listener is bound to 0.0.0.0 because TALIX_CONTINUITY_BIND_HOST was "
              "explicitly configured. Prefer the default loopback listener with Tailscale Serve or a local HTTPS "
              "proxy.");
    EXPECT_EQ(status_of(get(testing::LAN_IP, 1456, "/health")), 503);
}

}  // namespace listener_test
}  // namespace talix::ondova::listener
