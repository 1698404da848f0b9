// The earlier phone builds' android-sync routes: an earlier phone build
// (tests/support/legacy_phone.py) over HTTP on loopback reads the state and
// events and posts the same payload twice with the same token, and a payload
// naming another device is refused (one phone's token used to create or
// overwrite any device row of the account); then the payload's completion
// and the refusals through the route table.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/routes.h"
#include "phone_routes_fixture.h"

namespace talix::ondova::listener {
namespace android_sync_routes_test {

constexpr const char* TOKEN = "legacy-token-1";
constexpr const char* NONCE = "legacy-nonce-1";
constexpr const char* DEVICE = "device.legacy.one";

class AndroidSyncRoutesTest : public testing::PhoneRoutesTest {
protected:
    void SetUp() override {
        PhoneRoutesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device(DEVICE, "paired", TOKEN, NONCE);
    }
    void device(const std::string& id, const std::string& status, const std::string& token,
                const std::string& nonce) {
        const json::Value metadata = {{"tokenHash", sha256_hex(token)}, {"nonceHash", sha256_hex(nonce)}};
        auto added = db().execute(
            "INSERT INTO ondova_devices (id, label, platform, status, metadata_json, owner_account_ref) "
            "VALUES (?1, 'Old phone', 'android', ?2, ?3, 'account.42')",
            id, status, metadata.dump());
        ASSERT_TRUE(added) << added.error();
    }
    json::Value legacy(std::vector<std::string> args, const std::string& where = "headers") {
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/support/legacy_phone.py"),
                                         std::to_string(m_server.port()), TOKEN, NONCE, where};
        argv.insert(argv.end(), args.begin(), args.end());
        auto printed = talix::test::run_checked(argv, std::chrono::seconds(60));
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return json::Value();
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        return parsed ? *parsed : json::Value();
    }
    // Through the route table in this process.
    static RouteReply route(const std::string& method, const std::string& path, const json::Value& body,
                            HeaderMap headers = {{"authorization", std::string("Bearer ") + TOKEN},
                                                 {"x-ondova-pairing-nonce", NONCE}}) {
        HttpRequest request;
        request.method = method;
        request.path = path;
        request.headers = std::move(headers);
        if (!body.is_null()) request.body = body.dump();
        auto routed = route_ondova_http_request(pairing::testing::ready_server(), std::move(request));
        if (!routed) return continuity_error_reply(routed.error());
        return std::move(*routed);
    }
    static json::Value payload() {
        return {{"cursors", {{{"domainId", "messages"}, {"cursor", "c1"}, {"itemCount", 2}}}},
                {"talixNodeMemory",
                 {{"events", {{{"id", "event.1"}, {"occurredAt", "2026-01-02T00:00:00Z"}, {"title", "Walk"}}}},
                  {"nodes", json::Value::array()},
                  {"edges", json::Value::array()}}}};
    }
};

TEST_F(AndroidSyncRoutesTest, EarlierPhoneReadsAndPostsThroughItsToken) {
    const json::Value state = legacy({"state"});
    ASSERT_EQ(state["status"], 200) << state.dump();
    EXPECT_EQ(state["reply"]["deviceId"], DEVICE);
    EXPECT_EQ(state["reply"]["message"], "TALIX OS sync state ready.");
    EXPECT_EQ(state["reply"]["accepted"], true);
    // Every accepted call stamps the device seen.
    EXPECT_EQ(text("SELECT status || '|' || (last_seen_at IS NOT NULL) FROM ondova_devices"), "sync_recent|1");

    const json::Value empty = legacy({"events"});
    ASSERT_EQ(empty["status"], 200) << empty.dump();
    ASSERT_TRUE(empty["reply"]["updatedAt"].is_string()) << empty.dump();
    EXPECT_EQ(empty["reply"], json::Value({{"cursors", json::Value::array()},
                                           {"deviceId", DEVICE},
                                           {"events", json::Value::array()},
                                           {"ok", true},
                                           {"updatedAt", empty["reply"]["updatedAt"]}}));

    // The same payload twice with the same token: both accepted, one device.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const json::Value posted =
            legacy({"post", "/android/sync/upsert", json::Value({{"payload", payload()}}).dump()});
        ASSERT_EQ(posted["status"], 202) << posted.dump();
        EXPECT_EQ(posted["reply"]["message"], "Ondova sync payload accepted by TALIX OS.");
        EXPECT_EQ(posted["reply"]["deviceId"], DEVICE);
        EXPECT_EQ(posted["reply"]["state"]["pairingStatus"], "sync_recent");
        EXPECT_EQ(posted["reply"]["state"]["bridgeBaseUrl"], "native-http");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_devices"), 1);
    EXPECT_EQ(text("SELECT label FROM ondova_devices"), "Ondova Android");
    const json::Value events = legacy({"events"});
    ASSERT_EQ(events["status"], 200) << events.dump();
    ASSERT_EQ(events["reply"]["cursors"].size(), 1u) << events.dump();
    EXPECT_EQ(events["reply"]["cursors"][0]["cursor"], "c1");
    ASSERT_EQ(events["reply"]["events"].size(), 1u) << events.dump();
    EXPECT_EQ(events["reply"]["events"][0]["id"], "event.1");

    // A payload naming another device id would create or overwrite that row.
    device("device.legacy.two", "revoked", "other-token", "other-nonce");
    for (const std::string other : {"device.legacy.two", "device.never.paired"}) {
        SCOPED_TRACE(other);
        json::Value foreign = payload();
        foreign["device"] = {{"id", other}, {"label", "Taken over"}, {"status", "paired"}};
        const json::Value refused = legacy({"post", "/android/sync/import", foreign.dump()});
        EXPECT_EQ(refused["status"], 400) << refused.dump();
        EXPECT_EQ(refused["reply"]["error"],
                  "Invalid Ondova sync payload: device id does not match the authenticated device");
    }
    EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || label, ',') FROM "
                   "(SELECT * FROM ondova_devices ORDER BY id)"),
              "device.legacy.one:sync_recent:Ondova Android,device.legacy.two:revoked:Old phone");

    // Credentials in the body: accepted on a POST (to the state path, an
    // import there), never on a GET, which reads no body.
    const json::Value in_body = legacy({"post", "/android/sync/state", payload().dump()}, "body");
    EXPECT_EQ(in_body["status"], 202) << in_body.dump();
    const json::Value get_in_body = legacy({"state"}, "body");
    EXPECT_EQ(get_in_body["status"], 401) << get_in_body.dump();
    EXPECT_EQ(get_in_body["reply"]["error"], "unauthorized_legacy: missing Android bearer token");
}

TEST_F(AndroidSyncRoutesTest, PayloadCompletionAndRefusals) {
    struct Case {
        const char* name;
        json::Value body;
        std::string label;             // the device row's label afterwards
        std::string bridge = "native-http";
    };
    const Case accepted[] = {
        {"no device, no deviceName", json::Value::object(), "Ondova Android"},
        {"a deviceName of spaces", {{"deviceName", "   "}}, "Ondova Android"},
        {"a deviceName trimmed", {{"deviceName", "  Pixel 9 "}, {"payload", {{"status", "x"}}}}, "Pixel 9"},
        {"the device's own id and label", {{"device", {{"id", DEVICE}, {"label", "Own label"}}}}, "Own label"},
        {"a device without an id is this device", {{"device", {{"label", "No id"}}}}, "No id"},
        {"a sent bridge stays and a sent status is replaced",
         {{"payload", {{"bridgeBaseUrl", "http://phone.local"}, {"pairingStatus", "revoked"}}}}, "Ondova Android",
         "http://phone.local"},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        const auto reply = route("POST", "/android/sync/upsert", c.body);
        ASSERT_EQ(reply.status, 202) << reply.value.dump();
        EXPECT_EQ(reply.value["state"]["pairingStatus"], "sync_recent");
        EXPECT_EQ(reply.value["state"]["bridgeBaseUrl"], c.bridge);
        EXPECT_EQ(text("SELECT id || '|' || label FROM ondova_devices"), std::string(DEVICE) + "|" + c.label);
    }

    struct Refusal {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        HeaderMap headers;
        int status;
        std::string error;  // the whole error, or its start when it ends in ": "
    };
    const HeaderMap good = {{"authorization", std::string("Bearer ") + TOKEN}, {"x-ondova-pairing-nonce", NONCE}};
    const Refusal refusals[] = {
        {"a payload that is not a payload", "POST", "/android/sync/upsert", R"({"payload": 7})", good, 400,
         "Invalid Ondova sync payload: "},
        {"a body that is not JSON", "POST", "/android/sync/import", "{", good, 400,
         "invalid_json: request body is not valid JSON"},
        {"BEARER is not the scheme", "GET", "/android/sync/events", "",
         {{"authorization", std::string("BEARER ") + TOKEN}, {"x-ondova-pairing-nonce", NONCE}}, 401,
         "unauthorized_legacy: missing Android bearer token"},
        {"a blank nonce header", "GET", "/android/sync/state", "",
         {{"authorization", std::string("Bearer ") + TOKEN}, {"x-ondova-pairing-nonce", " "}}, 401,
         "unauthorized_legacy: Android pairing nonce was not accepted"},
        {"a wrong method", "DELETE", "/android/sync/events", "", good, 404, "Unknown Ondova continuity route."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        HttpRequest request{r.method, r.path, r.headers, r.body};
        auto routed = route_ondova_http_request(pairing::testing::ready_server(), std::move(request));
        const RouteReply reply = routed ? *routed : continuity_error_reply(routed.error());
        EXPECT_EQ(reply.status, r.status) << reply.value.dump();
        ASSERT_TRUE(reply.value["error"].is_string()) << reply.value.dump();
        const std::string error = reply.value["error"].get<std::string>();
        if (r.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(r.error) && error.size() > r.error.size()) << error;
        else
            EXPECT_EQ(error, r.error);
    }

    // A revoked device, then nobody signed in.
    exec("UPDATE ondova_devices SET status = 'revoked'");
    EXPECT_EQ(route("GET", "/android/sync/state", nullptr).status, 403);
    sign_out();
    const auto signed_out = route("POST", "/android/sync/upsert", json::Value::object());
    EXPECT_EQ(signed_out.value["error"],
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

}  // namespace android_sync_routes_test
}  // namespace talix::ondova::listener
