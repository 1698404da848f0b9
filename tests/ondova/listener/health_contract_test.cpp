// The unauthenticated discovery, /health and /android/sync-contract
// documents through the route table, compared member by member: ready,
// without transports, and with the installation identity failing (its
// keyring entry gone); discovery signed in and out, refused without a usable
// transport, and listing only this account's artifact stream; the contract
// the same signed in and out.
#include <gtest/gtest.h>

#include <regex>

#include "dispatcher/record_codec.h"
#include "ondova/identity.h"
#include "ondova/identity/documents.h"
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

TEST_F(HealthContractTest, DiscoveryDescribesThisDesktopAndTheAccountsStreams) {
    const auto server = pairing::testing::ready_server();
    // A ledger holding the bare legacy artifact stream, another account's
    // artifact stream and this account's: only the last is advertised, once.
    int sequence = 0;
    for (const std::string stream : {"stream.talix.artifacts", "stream.talix.artifacts.account.7",
                                     "stream.talix.artifacts.account.42", "stream.talix.artifacts.account.42",
                                     "stream.phone.one"}) {
        ++sequence;
        exec("INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
             "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, "
             "occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, "
             "payload_json, content_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, "
             "received_at) VALUES ('account.42', 'event." + std::to_string(sequence) + "', 'phone', 'runtime', "
             "'ondova', '" + stream + "', " + std::to_string(sequence) + ", 't', 0, 'n', 't', 'entity', 'note', "
             "'upsert', 1, 0, 'c', 'c', '{}', 'h', 'Ed25519', 'k', 's', '{}', 't')");
    }
    const std::string& device = m_identity.device_id;
    json::Value expected = {
        {"accountRef", "account.42"},
        {"device", dispatcher::to_plain(identity::ondova_desktop_device_identity(m_identity))},
        {"endpoints", dispatcher::to_plain(identity::ondova_continuity_endpoints())},
        {"messageType", "discovery"},
        {"protocolId", "corvantis.continuity.pairing.v1"},
        {"runtime", dispatcher::to_plain(identity::ondova_desktop_runtime_identity(m_identity))},
        {"serviceId", m_identity.service_id},
        {"streamIds",
         {"stream.continuity.primary.001", "stream.memory.account.42." + device, "stream.phone.one",
          "stream.projects.account.42." + device, "stream.talix.artifacts.account.42",
          "stream.vault.metadata.account.42." + device, "stream.zurirorer.account.42." + device}},
        {"supportedProtocols", {"corvantis.continuity.pairing.v1", "corvantis.continuity.sync.v1"}},
        {"transports", {{{"baseUrl", "https://10.213.0.1:8443"}, {"kind", "lan"}, {"priority", 10},
                         {"tlsRequired", true}}}},
        {"version", 1}};
    auto discovered = get(server, "/.well-known/corvantis-continuity");
    ASSERT_EQ(discovered.status, 200) << discovered.value.dump();
    ASSERT_TRUE(discovered.value["advertisedAt"].is_string()) << discovered.value.dump();
    EXPECT_TRUE(std::regex_match(discovered.value["advertisedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    discovered.value.erase("advertisedAt");
    EXPECT_EQ(discovered.value, expected);
    EXPECT_EQ(discovered.value["device"]["deviceId"], device);
    EXPECT_EQ(discovered.value["endpoints"]["syncPush"], "/v1/continuity/sync/push");

    // Signed out: no account and no streams.
    sign_out();
    auto signed_out = get(server, "/.well-known/corvantis-continuity");
    ASSERT_EQ(signed_out.status, 200) << signed_out.value.dump();
    EXPECT_TRUE(signed_out.value["accountRef"].is_null());
    EXPECT_EQ(signed_out.value["streamIds"], json::Value::array());
}

TEST_F(HealthContractTest, DiscoveryIsRefusedWithoutAUsableTransportOrIdentity) {
    struct Case {
        const char* name;
        bool phone_ready;
        bool transports;
        std::optional<std::string> repair;
        int status;
        std::string error;
    };
    const std::string required = "transport_repair_required: no HTTPS continuity transport is available";
    const std::string awaiting = "transport_repair_required: awaiting the final proof";
    const Case cases[] = {
        {"no transport, no repair text", true, false, std::nullopt, 503, required},
        {"no transport, the listener's repair text", true, false, awaiting, 503, awaiting},
        {"transports but the listener not phone-ready", false, true, awaiting, 503, awaiting},
        {"not phone-ready without a text", false, true, std::nullopt, 503, required},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = pairing::testing::ready_server();
        server.phone_ready = c.phone_ready;
        if (!c.transports) server.transports.clear();
        server.repair = c.repair;
        const auto refused = get(server, "/.well-known/corvantis-continuity");
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.value["error"], c.error);
        EXPECT_EQ(refused.value["ok"], false);
    }
    // Health may still be ready while discovery is refused for the flag.
    auto not_flagged = pairing::testing::ready_server();
    not_flagged.phone_ready = false;
    EXPECT_EQ(get(not_flagged, "/health").status, 200);

    // The identity failing ends discovery with its error, unlike health.
    identity::OsOndovaSigningKeyStore store;
    ASSERT_TRUE(store.remove(m_identity.keyring_account));
    identity::forget_checked_identity_keys();
    const auto failing = get(pairing::testing::ready_server(), "/.well-known/corvantis-continuity");
    EXPECT_FALSE(failing.value["ok"].get<bool>()) << failing.value.dump();
    EXPECT_NE(failing.status, 200);
    EXPECT_EQ(get(pairing::testing::ready_server(), "/health").status, 503);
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
