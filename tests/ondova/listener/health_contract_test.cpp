// The unauthenticated /health and /android/sync-contract documents through
// the route table, compared member by member: ready, without transports,
// and with the installation identity failing (its keyring entry gone), and
// the contract the same signed in and out.
#include <gtest/gtest.h>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/routes.h"
#include "ondova/pairing/fixture.h"

namespace talix::ondova::listener {
namespace health_contract_test {

class HealthContractTest : public pairing::testing::PairingWorkspaceTest {
protected:
    static RouteReply get(const OndovaPairingServerInfo& server, const std::string& path) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        auto routed = route_ondova_http_request(server, std::move(request));
        if (!routed) return continuity_error_reply(routed.error());
        return std::move(*routed);
    }
    json::Value health(bool identity_ready, bool transports, const std::string& repair) {
        const bool ready = identity_ready && transports;
        return {{"continuityV1Ready", transports},
                {"deviceId", identity_ready ? json::Value(m_identity.device_id) : json::Value(nullptr)},
                {"identityReady", identity_ready},
                {"installationId", identity_ready ? json::Value(m_identity.installation_id) : json::Value(nullptr)},
                {"ok", ready},
                {"phoneReady", ready},
                {"primaryUrl", transports ? json::Value("https://10.213.0.1:8443") : json::Value(nullptr)},
                {"protocolId", "corvantis.continuity.pairing.v1"},
                {"repair", repair},
                {"service", "talix-continuity-pairing"},
                {"status", ready ? "ready" : "repair_required"},
                {"version", 1}};
    }
};

TEST_F(HealthContractTest, HealthReportsReadinessAndItsRepair) {
    const auto ready = get(pairing::testing::ready_server(), "/health");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.value, health(true, true, ""));

    // The listener's own flag is not consulted; its repair text is reported.
    auto no_transport = pairing::testing::ready_server();
    no_transport.transports.clear();
    no_transport.repair = "transport_repair_required: no HTTPS continuity transport is available";
    const auto unready = get(no_transport, "/health");
    EXPECT_EQ(unready.status, 503);
    EXPECT_EQ(unready.value, health(true, false, *no_transport.repair));

    // The identity failing is reported inside the document, not as an error.
    identity::OsOndovaSigningKeyStore store;
    ASSERT_TRUE(store.remove(m_identity.keyring_account));
    identity::forget_checked_identity_keys();
    const auto failing = get(pairing::testing::ready_server(), "/health");
    EXPECT_EQ(failing.status, 503);
    ASSERT_TRUE(failing.value["repair"].is_string()) << failing.value.dump();
    const std::string repair = failing.value["repair"].get<std::string>();
    EXPECT_FALSE(repair.empty());
    EXPECT_EQ(failing.value, health(false, true, repair));
}

TEST_F(HealthContractTest, ContractNamesBothProtocolsAlike) {
    auto server = pairing::testing::ready_server();
    const json::Value expected = {
        {"contract", "corvantis.continuity.pairing.v1"},
        {"contractVersion", 1},
        {"legacyDiscoveryContract", "ondova.companion.android_sync.v1"},
        {"ok", true},
        {"pairing",
         {{"bootstrapMode", "local-owner-tauri-only"},
          {"consumeEndpoint", "/v1/continuity/pairing/consume"},
          {"localOwnerSessionExposure", false},
          {"qrContract", "corvantis.continuity.pairing.v1"}}},
        {"sync",
         {{"events", "/android/sync/events"},
          {"eventsEndpoint", "/android/sync/events"},
          {"importEndpoint", "/android/sync/upsert"},
          {"state", "/android/sync/state"},
          {"stateEndpoint", "/android/sync/state"},
          {"upsert", "/android/sync/upsert"},
          {"upsertEndpoint", "/android/sync/upsert"}}},
        {"transport",
         {{"advertisedBaseUrl", "https://10.213.0.1:8443"},
          {"allUrls", {"https://10.213.0.1:8443", "http://127.0.0.1:1456"}},
          {"continuityV1Ready", true},
          {"emulatorUrl", "http://10.0.2.2:1456"},
          {"lanUrls", {"https://10.213.0.1:8443"}},
          {"localhostUrl", "http://127.0.0.1:1456"},
          {"phoneReady", true},
          {"repair", nullptr},
          {"transports",
           {{{"baseUrl", "https://10.213.0.1:8443"}, {"kind", "lan"}, {"priority", 10}, {"tlsRequired", true}}}}}},
        {"version", 1}};
    const auto signed_in = get(server, "/android/sync-contract");
    EXPECT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.value, expected);
    exec("DELETE FROM account_state");
    EXPECT_EQ(get(server, "/android/sync-contract").value, expected);
    EXPECT_EQ(get(server, "/android/sync-contract?x=1").value, expected);
}

}  // namespace health_contract_test
}  // namespace talix::ondova::listener
