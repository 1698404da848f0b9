// Signed phone requests after pairing: headers, freshness window, session
// and trust state, scopes, the signature over the nine-member material and
// the replay records with their caps.
#include <gtest/gtest.h>

#include <thread>

#include "common/ids.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/request_auth.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace request_auth_test {

using testing::Phone;
using testing::ready_server;

constexpr const char* PUSH_PATH = "/v1/continuity/sync/push";

class PairingRequestAuthTest : public testing::PairingWorkspaceTest {
protected:
    void SetUp() override {
        PairingWorkspaceTest::SetUp();
        m_phone = Phone::make();
        auto reply = consume_ondova_pairing_for_store(db(), ready_server(), {}, m_phone.consume_body(create_code()));
        ASSERT_TRUE(reply) << reply.error();
        m_session_id = (*reply)["session"]["sessionId"];
    }

    // Headers of a request signed by the phone as the app does, written
    // from the wire format rather than through the desktop's builder.
    RequestHeaders signed_headers(const json::Value& body, std::string request_id = "request.one",
                                  std::optional<std::string> idempotency = std::nullopt,
                                  std::string requested_at = now_rfc3339(), std::string method = "POST",
                                  std::string path = PUSH_PATH) {
        auto canonical = identity::canonical_json_bytes(body);
        EXPECT_TRUE(canonical);
        const json::Value material = {{"accountRef", body["accountRef"]},
                                      {"bodyHash", sha256_hex(*canonical)},
                                      {"idempotencyKey", idempotency ? json::Value(*idempotency) : json::Value(nullptr)},
                                      {"keyId", m_phone.key_id},
                                      {"method", method},
                                      {"path", path},
                                      {"requestId", request_id},
                                      {"requestedAt", requested_at},
                                      {"sessionId", m_session_id}};
        RequestHeaders headers{{"x-corvantis-account-ref", "account.42"},
                               {"x-corvantis-session-id", m_session_id},
                               {"x-corvantis-key-id", m_phone.key_id},
                               {"x-corvantis-request-id", request_id},
                               {"x-corvantis-requested-at", requested_at},
                               {"x-corvantis-signature", m_phone.sign(material)}};
        if (idempotency) headers["idempotency-key"] = *idempotency;
        return headers;
    }

    Result<std::string> authorize(const RequestHeaders& headers, const json::Value& body,
                                  std::vector<std::string> scopes = {"sync.push"}, bool retry = false,
                                  std::string method = "POST") {
        return authorize_ondova_v1_request_scopes_for_authority(db(), headers, method, PUSH_PATH, body, scopes, retry,
                                                                authority());
    }

    json::Value body() const { return {{"accountRef", "account.42"}, {"events", json::Value::array()}}; }

    Phone m_phone;
    std::string m_session_id;
};

TEST_F(PairingRequestAuthTest, SignedRequestIsAcceptedOnceAndStamped) {
    exec("UPDATE ondova_device_sessions SET last_seen_at = NULL");
    auto device = authorize(signed_headers(body()), body());
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(*device, m_phone.device_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_hash LIKE 'logical-v2:%'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_device_sessions WHERE last_seen_at IS NOT NULL"), 1);

    // A redelivery signed anew: refused unless the route allows identical retries.
    const auto redelivery = signed_headers(body(), "request.one", std::nullopt,
                                           rfc3339_from(std::chrono::system_clock::now() - std::chrono::seconds(5)));
    auto refused = authorize(redelivery, body());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REQUEST_REPLAY);
    EXPECT_TRUE(authorize(redelivery, body(), {"sync.push"}, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests"), 1);
    json::Value changed = body();
    changed["events"] = {1};
    auto different = authorize(signed_headers(changed), changed, {"sync.push"}, true);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error(), REQUEST_REPLAY);
}

TEST_F(PairingRequestAuthTest, HeaderTimeAndBindingFailures) {
    using Change = std::function<void(RequestHeaders&, json::Value&)>;
    const struct {
        const char* name;
        Change change;
        const char* error;
    } cases[] = {
        {"body without accountRef", [](auto&, auto& b) { b.erase("accountRef"); },
         "account_authority_denied: request accountRef is required"},
        {"body of another account", [](auto&, auto& b) { b["accountRef"] = "account.43"; },
         "account_authority_denied: request belongs to another account"},
        {"body reference not canonical", [](auto&, auto& b) { b["accountRef"] = "account.042"; },
         "account authority reference is not canonical"},
        {"header account missing", [](auto& h, auto&) { h.erase("x-corvantis-account-ref"); },
         "invalid_request_signature: missing x-corvantis-account-ref"},
        {"blank session and key", [](auto& h, auto&) { h["x-corvantis-session-id"] = "  "; h.erase("x-corvantis-key-id"); },
         "invalid_request_signature: missing x-corvantis-session-id"},
        {"signature missing", [](auto& h, auto&) { h.erase("x-corvantis-signature"); },
         "invalid_request_signature: missing x-corvantis-signature"},
        {"bad request id", [](auto& h, auto&) { h["x-corvantis-request-id"] = "Request"; },
         "invalid_request_signature: request binding identifiers are invalid"},
        {"bad time", [](auto& h, auto&) { h["x-corvantis-requested-at"] = "now"; },
         "invalid_request_signature: requested timestamp is invalid"},
        // Well past either edge: the clock moves on while the cases run, and
        // a late stamp drifts back into the window as it does.
        {"a minute early", [](auto& h, auto&) { h["x-corvantis-requested-at"] = rfc3339_from(std::chrono::system_clock::now() - std::chrono::seconds(360)); },
         "invalid_request_signature: request timestamp is outside the allowed window"},
        {"a minute late", [](auto& h, auto&) { h["x-corvantis-requested-at"] = rfc3339_from(std::chrono::system_clock::now() + std::chrono::seconds(360)); },
         "invalid_request_signature: request timestamp is outside the allowed window"},
        {"unknown session", [](auto& h, auto&) { h["x-corvantis-session-id"] = "session.continuity.unknown"; },
         "unauthorized_session: device-bound session was not found"},
        {"other key", [](auto& h, auto&) { h["x-corvantis-key-id"] = "key.ondova.other"; },
         "invalid_request_signature: session key binding mismatch"},
        {"method written post", [](auto&, auto&) {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value b = body();
        RequestHeaders headers = signed_headers(b, std::string("request.") + std::to_string(&c - cases));
        c.change(headers, b);
        if (!c.error) {
            auto lower = authorize(headers, b, {"sync.push"}, false, "post");
            EXPECT_TRUE(lower) << lower.error();
            continue;
        }
        auto refused = authorize(headers, b);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests"), 1);
}

TEST_F(PairingRequestAuthTest, FreshnessWindowTruncatesTowardZero) {
    // The window is judged in whole seconds: 300.9 s passes, 301 s fails.
    // The margins keep the verdict independent of how long a call takes.
    const auto now = std::chrono::system_clock::now();
    const auto text_at = [](std::chrono::system_clock::time_point at) {
        const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
        const auto s = std::chrono::floor<std::chrono::seconds>(ms);
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>((ms - s).count()));
        std::string text = rfc3339_from(s);
        return text.substr(0, 19) + fraction + "Z";
    };
    const auto future = text_at(now + std::chrono::milliseconds(300'400));
    EXPECT_TRUE(authorize(signed_headers(body(), "request.future", std::nullopt, future), body()));
    const auto offset = rfc3339_from(now - std::chrono::seconds(10));
    const std::string in_offset = offset.substr(0, 19) + "+00:00";
    EXPECT_TRUE(authorize(signed_headers(body(), "request.offset", std::nullopt, in_offset), body()));
    const auto far = text_at(now - std::chrono::milliseconds(302'000));
    auto refused = authorize(signed_headers(body(), "request.past", std::nullopt, far), body());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_request_signature: request timestamp is outside the allowed window");
}

TEST_F(PairingRequestAuthTest, SessionStateScopesAndSignature) {
    const struct {
        const char* name;
        const char* sql;
        std::vector<std::string> scopes;
        const char* error;
    } cases[] = {
        {"scope on neither", nullptr, {"sync.blob"}, "forbidden_scope: session does not grant the required capability"},
        {"scope on the session only", "UPDATE ondova_trusted_devices SET scopes_json = '[\"sync.pull\"]'", {"sync.push"},
         "forbidden_scope: session does not grant the required capability"},
        {"scope on the trust only", "UPDATE ondova_device_sessions SET scopes_json = '[\"sync.pull\"]'", {"sync.push"},
         "forbidden_scope: session does not grant the required capability"},
        {"unreadable scopes", "UPDATE ondova_device_sessions SET scopes_json = 'nope'", {"sync.push"}, "invalid JSON"},
        {"expired at this second", "UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')",
         {}, "expired_session: device-bound session has expired"},
        {"expiry unreadable", "UPDATE ondova_device_sessions SET expires_at = 'never'", {},
         "pairing_repair_required: session expiry is invalid"},
        {"session revoked before expiry",
         "UPDATE ondova_device_sessions SET revoked_at = '2026-01-01T00:00:00Z', expires_at = '2000-01-01T00:00:00Z'", {},
         "revoked_session: trusted device or session has been revoked"},
        {"device revoked", "UPDATE ondova_trusted_devices SET state = 'revoked'", {},
         "revoked_session: trusted device or session has been revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT scenario"));
        if (c.sql) exec(c.sql);
        auto refused = authorize(signed_headers(body(), "request.scenario"), body(), c.scopes);
        ASSERT_TRUE(db().exec("ROLLBACK TO scenario; RELEASE scenario"));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    }

    // A wrong signature and a malformed one give the same sentence.
    auto headers = signed_headers(body(), "request.forged");
    json::Value tampered = body();
    tampered["events"] = {"x"};
    auto wrong = authorize(headers, tampered);
    headers["x-corvantis-signature"] = "not base64url!";
    auto malformed = authorize(headers, body());
    ASSERT_FALSE(wrong);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(wrong.error(), SIGNATURE_FAILED);
    EXPECT_EQ(malformed.error(), SIGNATURE_FAILED);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests"), 0) << "no replay row before verification";
}

TEST_F(PairingRequestAuthTest, IdempotencyKeyIsSignedTrimmedAndBlankIsEmptyText) {
    RequestHeaders headers = signed_headers(body(), "request.idem", std::string(""));
    headers["idempotency-key"] = "   ";
    EXPECT_TRUE(authorize(headers, body()));
    RequestHeaders keyed = signed_headers(body(), "request.keyed", std::string("push-1"));
    keyed["idempotency-key"] = "  push-1 ";
    EXPECT_TRUE(authorize(keyed, body()));
    RequestHeaders unsigned_key = signed_headers(body(), "request.nullkey");
    unsigned_key["idempotency-key"] = "";
    EXPECT_EQ(authorize(unsigned_key, body()).error(), SIGNATURE_FAILED);
}

// Regression: after 4,096 signed requests in 24 hours every request of the
// phone was refused for the rest of the day; a phone syncing every 15 s
// sends 5,760. A flood is slowed by the minute instead, and only a runaway
// rate held for hours meets the daily cap.
TEST_F(PairingRequestAuthTest, ReplayRowsArePrunedAndTheRateIsBoundedByTheMinute) {
    // `rows` replay rows, the i-th accepted `spacing` * i seconds before now
    // plus `offset` seconds.
    const auto fill = [&](int rows, const std::string& label, int spacing, int offset = 0) {
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
             ") INSERT INTO ondova_session_requests SELECT 'account.42', '" + m_session_id + "', 'filler." + label +
             ".' || i, 'h', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || (" + std::to_string(offset) + " + i * " +
             std::to_string(spacing) + ") || ' seconds') FROM n");
    };
    const auto rate_limited = [](const Result<std::string>& answer) {
        return !answer && answer.error().starts_with(
                              "request_rate_limited: too many signed requests from this device; retry after ");
    };
    // A day of a phone syncing every 5 s (push, pull, ack, dispatch pull and
    // preferences), an upload of 200 chunks and agent turns long-polling in
    // the last minutes; rows older than a day are pruned first.
    fill(86000, "day", 1, 120);
    fill(200, "upload", 0, 100);
    fill(90, "turns", 0, 30);
    fill(10, "old", 0, 90000);
    const auto normal = authorize(signed_headers(body(), "request.normal"), body());
    EXPECT_TRUE(normal) << normal.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests"), 86000 + 200 + 90 + 1);

    // A flood: the minute's places run out; the answer says when one frees.
    fill(static_cast<int>(SESSION_REQUESTS_PER_MINUTE) - 91, "flood", 0, 0);
    const auto slowed = authorize(signed_headers(body(), "request.flood"), body());
    ASSERT_TRUE(rate_limited(slowed)) << (slowed ? *slowed : slowed.error());
    const std::string wait = slowed.error().substr(slowed.error().rfind("after ") + 6);
    const int seconds = std::stoi(wait);
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, REQUEST_RATE_WINDOW_SECONDS);
    EXPECT_TRUE(wait.ends_with(" seconds")) << wait;
    // A redelivery of a recorded id meets the replay rule, not the rate.
    EXPECT_TRUE(authorize(signed_headers(body(), "request.normal"), body(), {"sync.push"}, true));
    // Once the minute has passed the phone is served again.
    exec("UPDATE ondova_session_requests SET accepted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-61 seconds') "
         "WHERE accepted_at >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-60 seconds')");
    EXPECT_TRUE(authorize(signed_headers(body(), "request.after"), body()));

    // Only a runaway rate held all day fills the daily cap.
    exec("DELETE FROM ondova_session_requests");
    fill(static_cast<int>(SESSION_REQUEST_CAP), "runaway", 0, 120);
    fill(static_cast<int>(DAILY_CAP_CHECK_FROM), "still", 0, 0);
    const auto capped = authorize(signed_headers(body(), "request.capped"), body());
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), REQUEST_CAPACITY);
}

TEST_F(PairingRequestAuthTest, TwoDeliveriesOfOneRequestLeaveOneRow) {
    const auto headers = signed_headers(body(), "request.race");
    const auto account = authority();
    Result<std::string> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto connection = open();
            results[i] = authorize_ondova_v1_request_scopes_for_authority(connection, headers, "POST", PUSH_PATH,
                                                                          body(), {"sync.push"}, false, account);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value()), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = 'request.race'"), 1);
}

}  // namespace request_auth_test
}  // namespace talix::ondova::pairing
