// The sync routes' refusals through the route entry, in process: body and
// header errors before authentication, verifier and screen errors after it,
// ledger refusals under the route's code, each with its status and the
// peer error it leaves.
#include <gtest/gtest.h>

#include <functional>

#include "ondova/listener/sync_fixture.h"
#include "ondova/listener/sync_routes.h"

namespace talix::ondova::listener {
namespace sync_refusals_test {

json::Value pull_body(const std::string& request_id, const std::string& stream) {
    return {{"protocolId", "corvantis.continuity.sync.v1"},
            {"version", 1},
            {"messageType", "pull"},
            {"accountRef", "account.42"},
            {"requestId", request_id},
            {"requestingDeviceId", "device.ondova.phone.one"},
            {"cursors",
             {{{"streamId", stream}, {"lastSequence", 0}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
               {"opaque", "cursor_start"}}}},
            {"limit", 10}};
}

json::Value push_body(const std::string& request_id) {
    return {{"protocolId", "corvantis.continuity.sync.v1"},
            {"version", 1},
            {"messageType", "push"},
            {"accountRef", "account.42"},
            {"requestId", request_id},
            {"sourceDeviceId", "device.ondova.phone.one"},
            {"streamId", "stream.phone.one"},
            {"events", json::Value::array()}};
}

json::Value ack_body(const std::string& ack_id, const std::string& stream) {
    return {{"protocolId", "corvantis.continuity.sync.v1"},
            {"version", 1},
            {"messageType", "ack"},
            {"accountRef", "account.42"},
            {"ackId", ack_id},
            {"deviceId", "device.ondova.phone.one"},
            {"streamId", stream},
            {"acceptedThroughSequence", 1},
            {"eventIds", {"event.one"}},
            {"cursor",
             {{"streamId", stream}, {"lastSequence", 1}, {"lastEventId", "event.one"}, {"lastHlc", nullptr},
              {"opaque", "cursor_start"}}}};
}

class SyncRefusalsTest : public testing::PairedPhoneTest {};

TEST_F(SyncRefusalsTest, EveryRefusalKeepsItsTextStatusAndPeerError) {
    using Build = std::function<HttpRequest(const SyncRefusalsTest&)>;
    const struct {
        const char* name;
        Build build;
        std::uint16_t status;
        std::string error;
        bool authenticated;  // a replay row is written only after the signature step
    } cases[] = {
        {"body not JSON",
         [](const auto& t) {
             auto r = t.signed_request(std::string(SYNC_PUSH_PATH), push_body("request.a"), "request.a", "key-a");
             r.body = "{";
             return r;
         },
         400, "invalid_json: request body is not valid JSON", false},
        {"body not a push, before the key",
         [](const auto& t) {
             auto body = push_body("request.b");
             body["events"] = "none";
             return t.signed_request(std::string(SYNC_PUSH_PATH), body, "request.b");
         },
         422, "invalid_sync_push: request body does not match continuity push v1", false},
        {"push without a key",
         [](const auto& t) { return t.signed_request(std::string(SYNC_PUSH_PATH), push_body("request.c"), "request.c"); },
         422, "invalid_sync_push: missing required Idempotency-Key header", false},
        {"push with a blank key",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PUSH_PATH), push_body("request.d"), "request.d", " \t ");
         },
         422, "invalid_sync_push: missing required Idempotency-Key header", false},
        {"push the ledger refuses",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PUSH_PATH), push_body("request.e"), "request.e", "key-e");
         },
         422, "invalid_sync_push: Continuity push must contain between 1 and 1000 events", true},
        {"pull not a pull",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PULL_PATH), {{"accountRef", "account.42"}}, "request.f");
         },
         422, "invalid_sync_pull: request body does not match continuity pull v1", false},
        {"pull of the legacy artifact stream",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PULL_PATH), pull_body("request.g", "stream.talix.artifacts"),
                                     "request.g");
         },
         400, "artifact_continuity_legacy_stream: legacy artifact stream is quarantined", true},
        {"pull of another account's artifact stream",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PULL_PATH),
                                     pull_body("request.h", "stream.talix.artifacts.account.43"), "request.h");
         },
         400, "artifact_continuity_stream_forbidden: artifact stream belongs to another account", true},
        {"pull signed for another request id",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_PULL_PATH), pull_body("request.i", "stream.phone.one"),
                                     "request.other");
         },
         401, "invalid_request_signature: signed request id does not match the body", false},
        {"ack not an ack",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_ACK_PATH), {{"accountRef", "account.42"}}, "request.j");
         },
         422, "invalid_sync_ack: request body does not match continuity ack v1", false},
        {"ack of another account's artifact stream",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_ACK_PATH), ack_body("ack.k", "stream.talix.artifacts.account.43"),
                                     "ack.k");
         },
         400, "artifact_continuity_stream_forbidden: artifact stream belongs to another account", true},
        {"ack of a page never served",
         [](const auto& t) {
             return t.signed_request(std::string(SYNC_ACK_PATH), ack_body("ack.l", "stream.phone.one"), "ack.l");
         },
         422, "invalid_sync_ack: Continuity acknowledgement references an event outside its accepted stream cursor",
         true},
        {"dispatch pull with a number",
         [](const auto& t) {
             return t.signed_request(std::string(DISPATCH_PULL_PATH), {{"accountRef", "account.42"}, {"requestId", 5}},
                                     "request.m");
         },
         400, "invalid_dispatch_request: requestId required", false},
        {"dispatch pull without requestId",
         [](const auto& t) {
             return t.signed_request(std::string(DISPATCH_PULL_PATH), {{"accountRef", "account.42"}}, "request.n");
         },
         400, "invalid_dispatch_request: requestId required", false},
        {"an unknown sync path",
         [](const auto& t) {
             auto r = t.signed_request("/v1/continuity/sync/other", push_body("request.o"), "request.o");
             return r;
         },
         400, "route_not_found: unknown continuity sync v1 route", false},
    };
    std::int64_t rows = 0;
    // Only a request whose signature verified records its refusal as the
    // phone link's peer error; the others (any local program could send
    // them) leave the last one in place.
    std::string recorded = "<null>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest request = c.build(*this);
        const auto path = split_http_path_query(request.path).path;
        const auto routed = route_ondova_continuity_sync_request(request, path);
        ASSERT_FALSE(routed) << routed->value.dump();
        EXPECT_EQ(routed.error(), c.error);
        EXPECT_EQ(continuity_error_reply(routed.error()).status, c.status);
        if (c.authenticated) recorded = c.error.substr(0, c.error.find(':'));
        EXPECT_EQ(text("SELECT last_peer_error_code FROM ondova_sync_state"), recorded);
        if (c.authenticated) ++rows;
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests"), rows);
    }
}

// The clearing of the phone's last error after a successful pull runs inside
// the pull's own commit. Regression: a clear that did not land (or landed on
// a refusal) would leave the link reporting a stale error, or hide one.
TEST_F(SyncRefusalsTest, ASuccessfulPullClearsThePeerErrorARefusalRecorded) {
    const auto peer_error = [&] { return text("SELECT last_peer_error_code FROM ondova_sync_state"); };
    const auto pull = [&](const std::string& id, const std::string& stream) {
        return route_ondova_continuity_sync_request(signed_request(std::string(SYNC_PULL_PATH), pull_body(id, stream), id),
                                                    SYNC_PULL_PATH);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        const auto refused = pull("request.refused." + n, "stream.talix.artifacts.account.43");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "artifact_continuity_stream_forbidden: artifact stream belongs to another account");
        EXPECT_EQ(peer_error(), "artifact_continuity_stream_forbidden");
        const auto pulled = pull("request.pulled." + n, "stream.phone.one");
        ASSERT_TRUE(pulled) << pulled.error();
        EXPECT_EQ(peer_error(), "<null>");
    }
}

TEST_F(SyncRefusalsTest, RepeatsAllowedForPushAndAckOnly) {
    const struct {
        std::string_view path;
        json::Value body;
        std::string id;
        std::optional<std::string> key;
        bool repeat_passes_the_signature;
    } cases[] = {
        {SYNC_PUSH_PATH, push_body("request.push"), "request.push", "key-push", true},
        {SYNC_ACK_PATH, ack_body("ack.one", "stream.phone.one"), "ack.one", std::nullopt, true},
        {SYNC_PULL_PATH, pull_body("request.pull", "stream.phone.one"), "request.pull", std::nullopt, false},
        {DISPATCH_PULL_PATH,
         {{"protocolId", "talix.message-dispatch.v1"}, {"accountRef", "account.42"},
          {"agentIds", json::Value::array()}, {"requestId", "request.dispatch"}},
         "request.dispatch", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto first = route_ondova_continuity_sync_request(
            signed_request(std::string(c.path), c.body, c.id, c.key), c.path);
        const auto again = route_ondova_continuity_sync_request(
            signed_request(std::string(c.path), c.body, c.id, c.key), c.path);
        if (c.repeat_passes_the_signature) {
            // The push and ack here fail in the ledger both times, never as a replay.
            ASSERT_FALSE(first);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), first.error());
        } else {
            ASSERT_TRUE(first) << first.error();
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), "request_replay: signed requestId has already been accepted");
            EXPECT_EQ(continuity_error_reply(again.error()).status, 409);
        }
    }
    // The last refusal is what the phone link shows.
    EXPECT_EQ(text("SELECT last_peer_error_code FROM ondova_sync_state"), "request_replay");
}

// Regression: a signed body holding an integer past 64 bits was refused with
// 401 "invalid_request_signature" on every retry, the desktop hashing the
// digits as written where the phone hashes the double it reads. The phone
// here signs the double and sends the literal; the request is accepted and
// recorded (its repeat is a replay).
TEST_F(SyncRefusalsTest, IntegersPast64BitsAreSignedAsThePhoneReadsThem) {
    struct Case {
        const char* literal;
        double read_as;
    };
    const Case cases[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        const std::string id = "request.big." + std::to_string(++n);
        const json::Value body = {{"protocolId", "talix.message-dispatch.v1"}, {"accountRef", "account.42"},
                                  {"agentIds", json::Value::array()}, {"requestId", id}, {"sequence", c.read_as}};
        HttpRequest request = signed_request(std::string(DISPATCH_PULL_PATH), body, id);
        const std::string spelled = json::format_double(c.read_as);
        const std::size_t at = request.body.find(spelled);
        ASSERT_NE(at, std::string::npos) << request.body;
        request.body.replace(at, spelled.size(), c.literal);
        const auto routed = route_ondova_continuity_sync_request(request, DISPATCH_PULL_PATH);
        ASSERT_TRUE(routed) << routed.error();
        EXPECT_EQ(routed->status, 200);
        const auto again = route_ondova_continuity_sync_request(request, DISPATCH_PULL_PATH);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "request_replay: signed requestId has already been accepted");
    }
}

}  // namespace sync_refusals_test
}  // namespace talix::ondova::listener
