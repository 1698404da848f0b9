// The pairing commands against the real continuity listener: the session and
// device reads before any session, and the forced repair through its command
// with a phone-reachable listener: refusals that leave the phone trusted, then
// a typed RESET after which the old phone is refused and the new QR's code
// pairs a fresh Python phone over the listener.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/listener/readiness.h"
#include "ondova/pairing/request_auth.h"
#include "support/build_tree.h"

namespace talix::ondova::communications {
namespace pairing_test {

using testing::Answer;

constexpr const char* REVOKED_SESSION = "revoked_session: trusted device or session has been revoked";

class PairingCommands : public testing::LinkCommandsTest {
protected:
    // Makes the listener phone-reachable over a private LAN and a TLS front.
    void make_phone_ready() {
        add_private_lan();
        start_front(8443, 1456);
        m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8443");
        auto server = listener::refresh_ondova_pairing_server_info();
        ASSERT_TRUE(server) << server.error();
        ASSERT_TRUE(server->phone_ready);
    }

    // The Python phone consumes the QR's code on the listener (loopback);
    // its printed document with the signed request it would send next.
    json::Value pair_phone(const std::string& qr_text, const std::string& algorithm) {
        auto printed = test::run_checked({"python3", test::in_source_tree("tests/ondova/pairing/phone_standin.py"),
                                          "1456", qr_text, "account.42", algorithm, "json"},
                                         std::chrono::seconds(60));
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return json::Value::object();
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        return parsed ? *parsed : json::Value::object();
    }

    // Whether the desktop accepts the phone's signed request now.
    Result<std::string> authorize(const json::Value& document) {
        const json::Value& request = document["request"];
        pairing::RequestHeaders headers;
        for (const auto& [name, value] : request["headers"].items()) headers[name] = value.get<std::string>();
        auto connection = db();
        const auto authority = TRY(accounts::authority::active(connection));
        return pairing::authorize_ondova_v1_request_scopes_for_authority(
            connection, headers, request["method"].get<std::string>(), request["path"].get<std::string>(),
            request["body"], {"sync.push"}, false, authority);
    }
};

TEST_F(PairingCommands, ReadsWithoutASessionCarryTheListenerDescription) {
    sign_in(42);
    const Answer session = call("read_ondova_pairing_session");
    ASSERT_TRUE(session.ok) << session.value;
    EXPECT_TRUE(session.value["session"].is_null());
    EXPECT_EQ(session.value["server"]["port"], 1456);
    EXPECT_EQ(session.value["pairedDevices"], json::Value::array());

    const Answer device = call("read_ondova_pairing_device_state");
    ASSERT_TRUE(device.ok) << device.value;
    EXPECT_TRUE(device.value["activePairingSession"].is_null());
    EXPECT_EQ(device.value["pairingServer"], session.value["server"]);
    EXPECT_EQ(device.value["pairingStatus"], session.value["pairingStatus"]);
    EXPECT_EQ(device.value["updatedAt"], session.value["updatedAt"]);

    // With no phone-reachable transport no QR can be made.
    const Answer created = call("create_ondova_pairing_session");
    ASSERT_FALSE(created.ok);
    EXPECT_FALSE(created.error().empty());
}

TEST_F(PairingCommands, ForceRepairRefusesAnInexactResetThenRevokesAndANewCodePairsAFreshPhone) {
    sign_in(42);
    ASSERT_TRUE(call("read_ondova_sync_readiness").ok);  // binds the listener
    make_phone_ready();

    const Answer created = call("create_ondova_pairing_session");
    ASSERT_TRUE(created.ok) << created.value;
    const json::Value old_phone = pair_phone(created.value["qrPayloadText"], "Ed25519");
    const std::string device = "device.standin.ed25519";
    const std::string trusted = "SELECT COUNT(*) FROM ondova_trusted_devices WHERE state = 'trusted'";
    EXPECT_EQ(count(trusted), 1);

    const Answer listed = call("read_ondova_pairing_device_state");
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value["pairedDevices"].size(), 1u) << listed.value;
    EXPECT_EQ(listed.value["pairedDevices"][0]["id"], device);

    const struct {
        const char* name;
        json::Value input;
        std::string error;
    } refusals[] = {
        {"lower case", {{"deviceId", device}, {"confirm", "reset"}},
         "Type RESET exactly to revoke this pairing and create a new QR."},
        {"trailing blank", {{"deviceId", device}, {"confirm", "RESET "}},
         "Type RESET exactly to revoke this pairing and create a new QR."},
        {"blank", {{"deviceId", device}, {"confirm", ""}},
         "Type RESET exactly to revoke this pairing and create a new QR."},
        {"not a contract identifier", {{"deviceId", "1ab"}, {"confirm", "RESET"}},
         "Continuity deviceId is not a contract identifier"},
        {"no input", json::Value(nullptr),
         "invalid args `input` for command `force_repair_ondova_pairing`: command force_repair_ondova_pairing "
         "missing required key input"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        json::Value args = json::Value::object();
        if (!c.input.is_null()) args["input"] = c.input;
        const Answer refused = call("force_repair_ondova_pairing", args);
        ASSERT_FALSE(refused.ok) << refused.value;
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(count(trusted), 1) << "the phone must stay trusted";
    }

    const Answer repaired =
        call("force_repair_ondova_pairing", {{"input", {{"deviceId", "  " + device + " "}, {"confirm", "RESET"}}}});
    ASSERT_TRUE(repaired.ok) << repaired.value;
    EXPECT_EQ(repaired.value["revokedDeviceId"], device);
    EXPECT_EQ(repaired.value["status"], "completed");
    const std::string code = repaired.value["pairingSession"]["setupCode"];
    EXPECT_NE(code, created.value["setupCode"].get<std::string>());
    EXPECT_EQ(count(trusted), 0);

    auto refused = authorize(old_phone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REVOKED_SESSION);

    const json::Value fresh = pair_phone(repaired.value["pairingSession"]["qrPayloadText"], "ES256");
    EXPECT_TRUE(authorize(fresh)) << authorize(fresh).error();

    // The snapshot file shows the state after the repair.
    const Answer state = call("read_ondova_pairing_session");
    ASSERT_TRUE(state.ok) << state.value;
    EXPECT_TRUE(state.value["session"].is_null()) << "the new code was used";
}

}  // namespace pairing_test
}  // namespace talix::ondova::communications
