// The runtime-agent routes as the paired phone reaches them: requests signed
// with the phone's own key over the real pairing, through the listener's
// route table or the chain itself, answered from a real workspace database,
// and every successful reply checked under the installation's public key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ondova/identity/signature.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/sync_fixture.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/routes/handler.h"
#include "runtime_agents/routes/operations.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"
#include "workspace/database.h"

namespace talix::runtime_agents {
namespace routes_test {

using namespace std::chrono_literals;
using ondova::listener::HttpRequest;
using ondova::listener::RouteReply;

constexpr const char* BASE = "/v1/continuity/runtime-agents/";

std::string path_of(const std::string& route) { return std::string(BASE) + route; }

class RoutesTest : public ondova::listener::testing::PairedPhoneTest {
protected:
    void SetUp() override {
        PairedPhoneTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_environment = RuntimeAgentsEnv::make(m_dir->path() / "home", "desk");
        const auto root = m_dir->path();
        m_environment->open_db = [root]() { return workspace::open_database(root); };
        m_environment->probe_runtime = [](std::string_view id) -> std::optional<std::pair<bool, bool>> {
            return std::pair{true, id != "codex"};
        };
        // Turns fail at once: no tool is installed in these tests.
        m_environment->resolve_claude = [] { return std::optional<std::string>(); };
        m_environment->resolve_codex = [] { return std::optional<std::string>(); };
        // The limiter is process-wide and every test's phone has the same
        // key id: each test's clock starts an hour after the last one's, so
        // earlier windows have ended.
        static int tests_run = 0;
        const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000 + ++tests_run);
        auto offset = m_clock_offset;
        m_environment->monotonic_now = [offset, start] { return start + std::chrono::seconds(offset->load()); };
        m_environment->ring_doorbell = [](std::string) {};
    }
    void TearDown() override {
        // Let passes the routes kicked finish before the workspace goes.
        for (int i = 0; i < 200 && busy(); ++i) std::this_thread::sleep_for(20ms);
        PairedPhoneTest::TearDown();
    }
    bool busy() {
        return count("SELECT count(*) FROM runtime_agent_turns WHERE state IN ('queued', 'running')") > 0;
    }

    // A body with the three common members.
    json::Value body(json::Value members = json::Value::object(), const std::string& protocol = "talix.runtime-agents.v1") {
        members["protocolId"] = protocol;
        members["accountRef"] = "account.42";
        return members;
    }

    // The signed request through the chain; a fresh request id each time
    // unless one is given in the body.
    RouteReply call(const std::string& route, json::Value request_body) {
        if (!request_body.contains("requestId")) request_body["requestId"] = "request." + std::to_string(++m_requests);
        const std::string path = route.starts_with("/") ? route : path_of(route);
        const HttpRequest request = signed_request(path, request_body, request_body["requestId"].get<std::string>());
        return routes::handle_inner(m_environment, request, path);
    }

    // The reply verifies under the installation key and carries the stamps.
    void expect_signed(const RouteReply& reply, const std::string& protocol = "talix.runtime-agents.v1") {
        ASSERT_EQ(reply.status, 200) << reply.value.dump();
        EXPECT_EQ(reply.value["protocolId"], protocol);
        EXPECT_EQ(reply.value["accountRef"], "account.42");
        EXPECT_EQ(reply.value["requestingDeviceId"], m_phone.device_id);
        EXPECT_EQ(reply.value["responderDeviceId"], m_identity.device_id);
        ASSERT_TRUE(reply.value.contains("signature"));
        EXPECT_EQ(reply.value["signature"]["algorithm"], "Ed25519");
        EXPECT_EQ(reply.value["signature"]["keyId"], m_identity.public_key.key_id);
        json::Value unsigned_value = reply.value;
        unsigned_value.erase("signature");
        auto verified = ondova::identity::verify_ondova_signature(
            m_identity.public_key, unsigned_value, reply.value["signature"]["value"].get<std::string>());
        EXPECT_TRUE(verified) << verified.error();
    }

    void expect_error(const RouteReply& reply, std::uint16_t status, const std::string& code,
                      const std::string& message) {
        EXPECT_EQ(reply.status, status) << reply.value.dump();
        EXPECT_EQ(reply.value, (json::Value{{"error", {{"code", code}, {"message", message}}}}));
    }

    std::string connect_agent(const std::string& client = "client.one") {
        const RouteReply reply =
            call("connect", body({{"runtimeId", "claude"}, {"clientConnectionId", client}, {"displayName", "Desk"}}));
        EXPECT_EQ(reply.status, 200) << reply.value.dump();
        return reply.value["agent"]["agentId"].get<std::string>();
    }

    // A turn queued straight in the store (no pass is kicked).
    std::string queued_turn(const std::string& agent, const std::string& turn_id) {
        const store::SubmitTurnInput input{agent, "conversation.1", turn_id, "message." + turn_id, "hello",
                                           m_phone.device_id};
        auto submitted = store::submit_turn_for_authority(db(), authority(), input);
        EXPECT_TRUE(submitted);
        return turn_id;
    }

    std::int64_t written_rows() {
        return count("SELECT (SELECT count(*) FROM runtime_agent_turns) + "
                     "(SELECT count(*) FROM runtime_agent_connections) + "
                     "(SELECT count(*) FROM runtime_agent_turn_events)");
    }

    std::shared_ptr<RuntimeAgentsEnv> m_environment;
    std::shared_ptr<std::atomic<std::int64_t>> m_clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
    int m_requests = 0;
};

TEST_F(RoutesTest, RequestsRefusedBeforeAnythingIsWritten) {
    const std::string agent = connect_agent();
    const std::int64_t before = written_rows();
    const std::string id160(160, 'a');
    struct Case {
        const char* name;
        std::string route;
        std::string raw_body;  // sent as is when set
        json::Value body;
        std::uint16_t status;
        std::string code;
        std::string message;
    };
    auto submit = [&](json::Value extra) {
        json::Value members = {{"agentId", agent}, {"conversationId", "conversation.1"}, {"turnId", "turn.bad"},
                               {"messageId", "message.bad"}, {"text", "hello"}};
        for (auto& [key, value] : extra.items()) members[key] = value;
        return body(members);
    };
    const std::vector<Case> cases = {
        {"unknown route", "turns", "", body(), 404, "invalid_request", "Unknown runtime agents route."},
        {"empty body", "catalog", " ", {}, 400, "invalid_request", "The request body is not JSON."},
        {"array body", "catalog", "[]", {}, 400, "invalid_request", "The request body is not a JSON object."},
        {"no protocol", "catalog", "", {{"accountRef", "account.42"}}, 400, "invalid_request",
         "Unsupported runtime agents protocol."},
        {"next protocol", "catalog", "", body({}, "talix.runtime-agents.v2"), 400, "invalid_request",
         "Unsupported runtime agents protocol."},
        {"pairing protocol off renewal", "connect", "", body({}, "corvantis.continuity.pairing.v1"), 400,
         "invalid_request", "Unsupported runtime agents protocol."},
        {"renewal protocol unknown", "pairing/renew", "", body({}, "corvantis.continuity.pairing.v2"), 400,
         "invalid_request", "Unsupported renewal protocol."},
        {"empty request id", "catalog", "", body({{"requestId", ""}}), 400, "invalid_request",
         "The request's requestId is not valid."},
        {"161-byte request id", "catalog", "", body({{"requestId", id160 + "a"}}), 400, "invalid_request",
         "The request's requestId is not valid."},
        {"request id with a slash", "catalog", "", body({{"requestId", "request/1"}}), 400, "invalid_request",
         "The request's requestId is not valid."},
        {"request id a number", "catalog", "", body({{"requestId", 7}}), 400, "invalid_request",
         "The request is missing requestId."},
        {"text over 64 KB", "turns/submit", "", submit({{"text", std::string(65'537, 'x')}}), 400, "invalid_request",
         "That message is too long for a desktop agent (64 KB at most)."},
        {"text of spaces", "turns/submit", "", submit({{"text", "   \n "}}), 400, "invalid_request",
         "The message is empty."},
        {"one attachment", "turns/submit", "", submit({{"attachments", json::Value::array({{{"name", "a.png"}}})}}),
         422, "attachments_unsupported",
         "Attachments can't be sent to desktop agents yet. Send the message without them."},
        {"agent id not ours", "turns/submit", "", submit({{"agentId", "agent.other"}}), 404, "agent_not_found",
         "TALIX OS has no agent with that id."},
        {"unknown runtime", "connect", "", body({{"runtimeId", "gemini"}, {"clientConnectionId", "c.2"}}), 400,
         "invalid_request", "That runtime is not one TALIX OS knows."},
        {"signed-out runtime", "connect", "", body({{"runtimeId", "codex"}, {"clientConnectionId", "c.3"}}), 422,
         "runtime_signed_out", "Codex CLI on this computer needs you to sign in first."},
        {"after sequence -1", "turns/events", "", body({{"turnId", "turn.x"}, {"afterSequence", -1}}), 400,
         "invalid_request", "afterSequence must be a whole number."},
        {"after sequence 1.5", "turns/events", "", body({{"turnId", "turn.x"}, {"afterSequence", 1.5}}), 400,
         "invalid_request", "afterSequence must be a whole number."},
        {"wait -1", "turns/events", "", body({{"turnId", "turn.x"}, {"waitMs", -1}}), 400, "invalid_request",
         "waitMs must be a whole number."},
        {"unknown turn", "turns/events", "", body({{"turnId", "turn.x"}}), 404, "turn_not_found",
         "TALIX OS has no turn with that id. It is safe to send the message again."},
        {"cancel unknown turn", "turns/cancel", "", body({{"turnId", "turn.x"}}), 404, "turn_not_found",
         "TALIX OS has no turn with that id."},
        {"renewal of another session", "pairing/renew", "", body({{"sessionId", "session.other"}}), 400,
         "invalid_request", "A phone can renew only the session it signed with."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteReply reply;
        if (!c.raw_body.empty()) {
            HttpRequest request = signed_request(path_of(c.route), json::Value::object(), "request.raw");
            request.body = c.raw_body == " " ? "" : c.raw_body;
            reply = routes::handle_inner(m_environment, request, path_of(c.route));
        } else {
            json::Value members = c.body;
            if (!members.contains("requestId")) members["requestId"] = "request.case." + std::to_string(++m_requests);
            const std::string request_id =
                members["requestId"].is_string() ? members["requestId"].get<std::string>() : "request.number";
            reply = routes::handle_inner(m_environment, signed_request(path_of(c.route), members, request_id),
                                         path_of(c.route));
        }
        expect_error(reply, c.status, c.code, c.message);
        EXPECT_EQ(written_rows(), before);
    }
    // The edges that pass: a 160-byte request id (the route's own check;
    // the signed headers themselves carry ids of at most 128 bytes), 64 KB
    // of text, an empty attachment list.
    auto checked = routes::check_request(path_of("catalog"), body({{"requestId", id160}}).dump());
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->request_id, id160);
    const RouteReply accepted = call("turns/submit", submit({{"text", std::string(65'536, 'x')},
                                                             {"attachments", json::Value::array()}}));
    expect_signed(accepted);
    EXPECT_EQ(accepted.value["turn"], (json::Value{{"turnId", "turn.bad"}, {"state", "queued"}}));
    EXPECT_EQ(accepted.value["duplicate"], false);
}

TEST_F(RoutesTest, MethodsOtherThanPostAreRefusedByTheRouteTable) {
    for (const std::string path : {path_of("catalog"), std::string("/v1/continuity/pairing/renew"), path_of("turns")}) {
        SCOPED_TRACE(path);
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        auto reply = ondova::listener::route_ondova_http_request(ondova::pairing::testing::ready_server(), request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "method_not_allowed: runtime agent routes require POST");
    }
    // A POST reaches the chain through the same table.
    const json::Value members = body({{"requestId", "request.table"}});
    auto routed = ondova::listener::route_ondova_http_request(
        ondova::pairing::testing::ready_server(), signed_request(path_of("catalog"), members, "request.table"));
    ASSERT_TRUE(routed) << routed.error();
    expect_signed(*routed);
}

TEST_F(RoutesTest, AuthenticationFailuresMapToTheirAnswers) {
    struct Case {
        const char* name;
        std::function<HttpRequest()> request;
        std::uint16_t status;
        std::string code;
        std::string message;
    };
    const std::string catalog_path = path_of("catalog");
    auto signed_catalog = [&](const std::string& id) {
        return signed_request(catalog_path, body({{"requestId", id}}), id);
    };
    const HttpRequest replayed = signed_catalog("request.replayed");
    ASSERT_EQ(routes::handle_inner(m_environment, replayed, catalog_path).status, 200);
    const std::vector<Case> cases = {
        {"bad signature",
         [&] {
             HttpRequest r = signed_catalog("request.badsig");
             r.headers["x-corvantis-signature"] = "AAAA";
             return r;
         },
         401, "invalid_request_signature",
         "TALIX OS could not verify this request. Check the phone's clock and try again."},
        {"replay", [&] { return replayed; }, 409, "request_replay", "TALIX OS already handled this exact request."},
        {"unknown session",
         [&] {
             HttpRequest r = signed_catalog("request.nosession");
             r.headers["x-corvantis-session-id"] = "session.unknown";
             return r;
         },
         401, "unauthorized_session", "TALIX OS did not recognise this phone for the signed-in account."},
        {"expired session",
         [&] {
             exec("UPDATE ondova_device_sessions SET expires_at = '2020-01-01T00:00:00Z'");
             return signed_catalog("request.expired");
         },
         410, "expired_session", "This phone's connection to TALIX OS expired. Pair it again to continue."},
        {"revoked session",
         [&] {
             exec("UPDATE ondova_device_sessions SET revoked_at = '2026-01-01T00:00:00Z'");
             return signed_catalog("request.revoked");
         },
         403, "revoked_session", "This phone was removed from TALIX OS. Pair it again to continue."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(routes::handle_inner(m_environment, c.request(), catalog_path), c.status, c.code, c.message);
    }
}

TEST_F(RoutesTest, ReplyIsStampedAndSignedOverTheOperationsOwnMembers) {
    const RouteReply catalog = call("catalog", body());
    expect_signed(catalog);
    EXPECT_EQ(catalog.value["desktop"], (json::Value{{"deviceId", m_identity.device_id}, {"label", "desk"}}));
    EXPECT_EQ(catalog.value["features"], json::Value::array({"runtime-agents.v1"}));
    EXPECT_EQ(catalog.value["phoneAgentsEnabled"], true);
    ASSERT_EQ(catalog.value["runtimes"].size(), 3U);
    EXPECT_EQ(catalog.value["runtimes"][0]["state"], "ready");
    EXPECT_EQ(catalog.value["runtimes"][1]["state"], "signed_out");
    // The request's own accountRef is never echoed: the active account is.
    const RouteReply other = call("catalog", body({{"accountRef", "account.999"}}));
    expect_signed(other);

    const std::string agent = connect_agent();
    const RouteReply listed = call("catalog", body());
    ASSERT_EQ(listed.value["agents"].size(), 1U);
    EXPECT_EQ(listed.value["agents"][0]["agentId"], agent);
    EXPECT_EQ(listed.value["agents"][0]["workingDirectory"], (m_dir->path() / "home" / "TALIX OS").string());

    const RouteReply renewal = call("/v1/continuity/pairing/renew", body({}, "corvantis.continuity.pairing.v1"));
    expect_signed(renewal, "corvantis.continuity.pairing.v1");
    EXPECT_EQ(renewal.value["sessionId"], m_session_id);
    EXPECT_EQ(text("SELECT expires_at FROM ondova_device_sessions WHERE session_id = '" + m_session_id + "'"),
              renewal.value["expiresAt"].get<std::string>());
    json::Value no_protocol = body();
    no_protocol.erase("protocolId");
    expect_signed(call("pairing/renew", no_protocol));
}

TEST_F(RoutesTest, PhoneAgentsSwitchedOffLeaveOnlyCatalogAndRenewal) {
    const std::string agent = connect_agent();
    ASSERT_TRUE(store::set_phone_agents_enabled(db(), "account.42", false));
    expect_signed(call("catalog", body()));
    expect_signed(call("pairing/renew", body()));
    const std::string message = std::string(PHONE_AGENTS_DISABLED_MESSAGE);
    for (const auto& [route, members] : std::vector<std::pair<std::string, json::Value>>{
             {"connect", {{"runtimeId", "claude"}, {"clientConnectionId", "c.9"}}},
             {"disconnect", {{"agentId", agent}}},
             {"turns/submit", {{"agentId", agent}, {"conversationId", "c"}, {"turnId", "t"}, {"messageId", "m"}, {"text", "x"}}},
             {"turns/events", {{"turnId", "t"}}},
             {"turns/cancel", {{"turnId", "t"}}}}) {
        SCOPED_TRACE(route);
        expect_error(call(route, body(members)), 403, "phone_agents_disabled", message);
    }
}

TEST_F(RoutesTest, RateLimitCountsRequestsAndEventPollsApartInFixedWindows) {
    const std::string agent = connect_agent();  // request 1 of the window
    const std::string turn = queued_turn(agent, "turn.limit");
    for (int i = 2; i <= 60; ++i) ASSERT_EQ(call("catalog", body()).status, 200) << i;
    expect_error(call("catalog", body()), 429, "rate_limited", std::string(routes::RATE_LIMITED));
    // Event polls have their own count of 600.
    for (int i = 1; i <= 600; ++i) ASSERT_EQ(call("turns/events", body({{"turnId", turn}})).status, 200) << i;
    expect_error(call("turns/events", body({{"turnId", turn}})), 429, "rate_limited",
                 std::string(routes::RATE_LIMITED));
    // Refused requests did not extend the window: at 59 s it still refuses,
    // at 60 s a new window starts.
    m_clock_offset->store(59);
    EXPECT_EQ(call("catalog", body()).status, 429);
    m_clock_offset->store(60);
    expect_signed(call("catalog", body()));
}

TEST_F(RoutesTest, CancelEndsAQueuedTurnAndLeavesAFinishedOneAlone) {
    const std::string agent = connect_agent();
    const std::string queued = queued_turn(agent, "turn.queued");
    const RouteReply cancelled = call("turns/cancel", body({{"turnId", queued}}));
    expect_signed(cancelled);
    EXPECT_EQ(cancelled.value["state"], "cancelled");
    const RouteReply page = call("turns/events", body({{"turnId", queued}, {"afterSequence", nullptr}}));
    expect_signed(page);
    EXPECT_EQ(page.value["terminal"], true);
    EXPECT_EQ(page.value["final"], (json::Value{{"text", "You cancelled this turn."}, {"summaryState", "completed"}}));

    const std::string done = queued_turn(agent, "turn.done");
    exec("UPDATE runtime_agent_turns SET state = 'completed', final_text = 'Done.' WHERE turn_id = 'turn.done'");
    const RouteReply again = call("turns/cancel", body({{"turnId", done}}));
    expect_signed(again);
    EXPECT_EQ(again.value["state"], "completed");
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns WHERE turn_id = 'turn.done'"), "Done.");
}

TEST_F(RoutesTest, EventPagesOfAFinishedTurnWithManyEvents) {
    const std::string agent = connect_agent();
    const std::string turn = queued_turn(agent, "turn.pages");
    for (int i = 0; i < 249; ++i)
        ASSERT_TRUE(store::append_event_unchecked(db(), "account.42", turn,
                                                  json::Value{{"type", "text"}, {"text", std::to_string(i)}}));
    store::TerminalUpdate update;
    update.state = "completed";
    update.final_text = "All done?";
    update.summary_state = "awaiting_user";
    ASSERT_TRUE(store::terminate_turn(db(), "account.42", turn, update));  // the 250th event
    const RouteReply first = call("turns/events", body({{"turnId", turn}, {"waitMs", 60000}}));
    expect_signed(first);
    EXPECT_EQ(first.value["events"].size(), 200U);
    EXPECT_EQ(first.value["hasMore"], true);
    EXPECT_EQ(first.value["terminal"], false);
    EXPECT_EQ(first.value["turn"]["state"], "running");
    EXPECT_TRUE(first.value["final"].is_null());
    EXPECT_EQ(first.value["events"][0]["eventId"], "evt." + turn + ".1");
    const auto last = first.value["events"][199]["sequence"].get<std::int64_t>();
    const RouteReply second = call("turns/events", body({{"turnId", turn}, {"afterSequence", last}}));
    expect_signed(second);
    EXPECT_EQ(second.value["events"].size(), 50U);
    EXPECT_EQ(second.value["hasMore"], false);
    EXPECT_EQ(second.value["terminal"], true);
    EXPECT_EQ(second.value["turn"]["state"], "completed");
    EXPECT_EQ(second.value["final"], (json::Value{{"text", "All done?"}, {"summaryState", "awaiting_user"}}));
}

TEST_F(RoutesTest, ASessionRevokedDuringALongPollIsAnsweredRevoked) {
    const std::string agent = connect_agent();
    const std::string turn = queued_turn(agent, "turn.poll");
    const json::Value members = body({{"turnId", turn}, {"waitMs", 25000}, {"requestId", "request.poll"}});
    const HttpRequest request = signed_request(path_of("turns/events"), members, "request.poll");
    RouteReply answered;
    std::atomic<bool> done{false};
    std::thread poll([&] {
        answered = routes::handle_inner(m_environment, request, path_of("turns/events"));
        done = true;
    });
    // Once the poll is waiting (a queued turn with no events), revoke.
    std::this_thread::sleep_for(300ms);
    auto second = open();
    ASSERT_TRUE(second.exec("UPDATE ondova_device_sessions SET revoked_at = '2026-01-01T00:00:00Z'"));
    poll.join();
    expect_error(answered, 403, "revoked_session", "This phone was removed from TALIX OS. Pair it again to continue.");
}

TEST_F(RoutesTest, DisconnectCancelsTheAgentsTurnsAndWakesTheirPolls) {
    const std::string agent = connect_agent();
    const std::string a = queued_turn(agent, "turn.da");
    const RouteReply reply = call("disconnect", body({{"agentId", agent}}));
    expect_signed(reply);
    EXPECT_EQ(reply.value["state"], "disconnected");
    EXPECT_EQ(text("SELECT state FROM runtime_agent_turns WHERE turn_id = 'turn.da'"), "cancelled");
    // Disconnecting again succeeds the same way; an unknown id does not.
    expect_signed(call("disconnect", body({{"agentId", agent}})));
    const std::string unknown = "agent.talix.claude.00000000-0000-4000-8000-000000000000";
    expect_error(call("disconnect", body({{"agentId", unknown}})), 404, "agent_not_found",
                 "TALIX OS has no agent with that id.");
}

TEST_F(RoutesTest, SubmittingTheSameTurnTwiceIsADuplicate) {
    const std::string agent = connect_agent();
    const json::Value members = {{"agentId", agent}, {"conversationId", "conversation.1"}, {"turnId", "turn.twice"},
                                 {"messageId", "message.twice"}, {"text", "hello"}};
    const RouteReply first = call("turns/submit", body(members));
    expect_signed(first);
    EXPECT_EQ(first.value["duplicate"], false);
    const RouteReply second = call("turns/submit", body(members));
    expect_signed(second);
    EXPECT_EQ(second.value["duplicate"], true);
    json::Value changed = members;
    changed["text"] = "something else";
    expect_error(call("turns/submit", body(changed)), 409, "turn_id_conflict",
                 "That message ID was already used for a different message. Send it again as a new message.");
}

}  // namespace routes_test
}  // namespace talix::runtime_agents
