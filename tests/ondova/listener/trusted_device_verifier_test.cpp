// The per-request verifier of signed phone requests: header and clock
// checks, the trusted session of the signed-in account, the five session
// checks, one signature verification per request, event signatures and the
// runtime-agent helper, over a phone paired through the real consume.
#include <gtest/gtest.h>

#include <functional>

#include "common/rfc3339.h"
#include "ondova/listener/trusted_device_verifier.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/listener/sync_fixture.h"

namespace talix::ondova::listener {
namespace trusted_device_verifier_test {

using Verifier = ProductionContinuityTrustedDeviceVerifier;
using Clock = std::chrono::system_clock;

constexpr const char* PULL_PATH = "/v1/continuity/sync/pull";

class TrustedDeviceVerifierTest : public testing::PairedPhoneTest {
protected:
    json::Value body(const std::string& request_id = "request.one") const {
        return {{"accountRef", "account.42"}, {"requestId", request_id}};
    }

    Result<Verifier> build(const HttpRequest& request, std::vector<std::string> scopes = {"sync.pull"},
                           std::string expected = "request.one", std::optional<Clock::time_point> now = {}) {
        auto parsed = json::parse_strict(request.body);
        EXPECT_TRUE(parsed);
        return Verifier::from_request_at(db(), authority(), request, PULL_PATH, *parsed, std::move(scopes), expected,
                                         now.value_or(Clock::now()));
    }

    HttpRequest request(const std::string& id = "request.one", std::string at = now_rfc3339()) const {
        return signed_request(PULL_PATH, body(id), id, std::nullopt, std::move(at));
    }

    std::int64_t accepted_requests() { return count("SELECT COUNT(*) FROM ondova_session_requests"); }
};

TEST_F(TrustedDeviceVerifierTest, HeadersIdentifiersAndRequestId) {
    using Change = std::function<void(HeaderMap&)>;
    const struct {
        const char* name;
        Change change;
        std::string expected;
        const char* error;
    } cases[] = {
        {"blank signature", [](HeaderMap& h) { h["x-corvantis-signature"] = " \t"; }, "request.one",
         "invalid_request_signature: missing x-corvantis-signature"},
        {"two missing: the first named", [](HeaderMap& h) { h.erase("x-corvantis-requested-at"); h.erase("x-corvantis-key-id"); },
         "request.one", "invalid_request_signature: missing x-corvantis-key-id"},
        {"session id starts with a digit", [](HeaderMap& h) { h["x-corvantis-session-id"] = "9session"; }, "request.one",
         "invalid_request_signature: signed request identifiers are invalid"},
        {"request id of 129 bytes", [](HeaderMap& h) { h["x-corvantis-request-id"] = "r" + std::string(128, 'x'); },
         "r" + std::string(128, 'x'), "invalid_request_signature: signed request identifiers are invalid"},
        {"key id with upper case", [](HeaderMap& h) { h["x-corvantis-key-id"] = "Key.one"; }, "request.one",
         "invalid_request_signature: signed request identifiers are invalid"},
        {"request id of 3 bytes passes the form", [](HeaderMap& h) { h["x-corvantis-request-id"] = "abc"; }, "abc",
         nullptr},
        {"request id not the body's", [](HeaderMap&) {}, "request.two",
         "invalid_request_signature: signed request id does not match the body"},
        {"time not RFC 3339", [](HeaderMap& h) { h["x-corvantis-requested-at"] = "2026-12-18 10:00:00"; }, "request.one",
         "invalid_request_signature: requested timestamp is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r = request();
        c.change(r.headers);
        auto built = build(r, {"sync.pull"}, c.expected);
        if (!c.error) {
            EXPECT_TRUE(built) << built.error();
            continue;
        }
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.error);
    }
    EXPECT_EQ(accepted_requests(), 0);
}

TEST_F(TrustedDeviceVerifierTest, ClockWindowInWholeSecondsTowardZero) {
    const auto now = *common::parse_rfc3339("2026-12-18T12:00:00Z");
    const struct {
        const char* requested_at;
        bool passes;
    } cases[] = {
        {"2026-12-18T11:55:00Z", true},          // 300 s before
        {"2026-12-18T11:54:59.1Z", true},        // 300.9 s before
        {"2026-12-18T11:54:59Z", false},         // 301 s before
        {"2026-12-18T12:05:00Z", true},          // 300 s after
        {"2026-12-18T12:05:01Z", false},         // 301 s after
        {"2026-12-18T14:04:00+02:00", true},     // 240 s after, as an instant
        {"2026-12-18T12:04:00+02:00", false},    // two hours before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested_at);
        auto built = build(request("request.one", c.requested_at), {"sync.pull"}, "request.one", now);
        if (c.passes) {
            // The session expiry is judged at the same injected time.
            EXPECT_TRUE(built) << built.error();
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), "invalid_request_signature: request timestamp is outside the allowed window");
        }
    }
}

TEST_F(TrustedDeviceVerifierTest, SessionLoadedOnlyForTheSignedInAccount) {
    const struct {
        const char* name;
        const char* sql;
        const char* error;
    } cases[] = {
        {"unknown session", "UPDATE ondova_device_sessions SET session_id = 'session.other'",
         "unauthorized_session: device-bound session was not found"},
        {"device scopes unreadable", "UPDATE ondova_trusted_devices SET scopes_json = '{\"a\":1}'",
         "pairing_repair_required: trusted-device scopes are invalid"},
        {"session scopes unreadable", "UPDATE ondova_device_sessions SET scopes_json = '[1]'",
         "pairing_repair_required: session scopes are invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT scenario"));
        exec(c.sql);
        auto built = build(request());
        ASSERT_TRUE(db().exec("ROLLBACK TO scenario; RELEASE scenario"));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.error);
    }
    // The session of account 42 seen from account 43 is not found (401), not forbidden.
    sign_in(43);
    auto other = load_continuity_trusted_session_for_authority(db(), m_session_id, authority());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "unauthorized_session: device-bound session was not found");
}

TEST_F(TrustedDeviceVerifierTest, SessionChecksInOrder) {
    const auto now = Clock::now();
    const std::string expiry_now = rfc3339_from(std::chrono::floor<std::chrono::seconds>(now));
    using Block = std::function<void(ledger::ContinuityAuthContext&)>;
    const struct {
        const char* name;
        std::string sql;
        Block block;
        std::vector<std::string> scopes;
        bool at_expiry;
        const char* error;
    } cases[] = {
        {"other session in the block", "", [](auto& b) { b.session_id = "session.other"; }, {"sync.pull"}, false,
         "unauthorized_session: session identity binding failed"},
        {"other device in the block", "", [](auto& b) { b.trusted_device_id = "device.other"; }, {"sync.pull"}, false,
         "unauthorized_session: session identity binding failed"},
        {"trusted but revoked_at set", "UPDATE ondova_trusted_devices SET revoked_at = '2026-01-01T00:00:00Z'",
         [](auto&) {}, {"sync.pull"}, false, "revoked_session: trusted device or session has been revoked"},
        {"session revoked", "UPDATE ondova_device_sessions SET revoked_at = '2026-01-01T00:00:00Z'", [](auto&) {},
         {"sync.pull"}, false, "revoked_session: trusted device or session has been revoked"},
        {"expiry unreadable", "UPDATE ondova_device_sessions SET expires_at = 'soon'", [](auto&) {}, {"sync.pull"},
         false, "pairing_repair_required: session expiry is invalid"},
        {"expiry is this second", "UPDATE ondova_device_sessions SET expires_at = '" + expiry_now + "'", [](auto&) {},
         {"sync.pull"}, true, "expired_session: device-bound session has expired"},
        {"algorithm in lower case", "UPDATE ondova_trusted_devices SET public_key_algorithm = 'ed25519'",
         [](auto&) {}, {"sync.pull"}, false, "invalid_request_signature: session key binding mismatch"},
        {"block key not the session's", "", [](auto& b) { b.device_binding_key_id = "key.other"; }, {"sync.pull"},
         false, "invalid_request_signature: session key binding mismatch"},
        {"device grants only one of two", "UPDATE ondova_trusted_devices SET scopes_json = '[\"sync.pull\"]'",
         [](auto&) {}, {"sync.pull", "sync.push"}, false,
         "forbidden_scope: session does not grant the required continuity scope"},
        {"session lacks the scope", "UPDATE ondova_device_sessions SET scopes_json = '[\"sync.push\"]'",
         [](auto&) {}, {"sync.pull"}, false, "forbidden_scope: session does not grant the required continuity scope"},
        {"no scope required", "UPDATE ondova_device_sessions SET scopes_json = '[]'", [](auto&) {}, {}, false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT scenario"));
        if (!c.sql.empty()) exec(c.sql);
        // The request is signed a second before the expiry case's instant.
        auto built = build(request("request.one", rfc3339_from(now - std::chrono::seconds(1))), c.scopes,
                           "request.one",
                           c.at_expiry ? std::chrono::floor<std::chrono::seconds>(now) : now);
        ASSERT_TRUE(built) << built.error();
        ledger::ContinuityAuthContext block = built->auth_context();
        c.block(block);
        auto checked = built->authorize_session(block);
        ASSERT_TRUE(db().exec("ROLLBACK TO scenario; RELEASE scenario"));
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_EQ(accepted_requests(), 0) << "nothing is written before the signature step";
}

TEST_F(TrustedDeviceVerifierTest, OneSignatureVerificationPerRequest) {
    auto first = build(request());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->auth_context().trusted_device_id, m_phone.device_id);
    EXPECT_EQ(first->auth_context().device_binding_key_id, m_phone.key_id);
    ASSERT_TRUE(first->authenticate_request(first->auth_context()));
    EXPECT_TRUE(first->request_verified());
    // The ledger's call after authentication does nothing: no replay of its own id.
    EXPECT_TRUE(first->verify_request_signature(first->auth_context(), "ignored"));
    EXPECT_EQ(accepted_requests(), 1);

    // A second delivery of the same request: refused unless repeats are allowed.
    auto again = build(request());
    ASSERT_TRUE(again);
    auto refused = again->authenticate_request(again->auth_context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), pairing::REQUEST_REPLAY);
    EXPECT_FALSE(again->request_verified());
    auto repeat = build(request());
    ASSERT_TRUE(repeat);
    repeat->allow_replay();
    EXPECT_TRUE(repeat->authenticate_request(repeat->auth_context()));

    // Unverified, the ledger's call verifies; a device other than the signer is refused.
    auto unverified = build(request("request.two"), {"sync.pull"}, "request.two");
    ASSERT_TRUE(unverified);
    auto bound = unverified->verify_request_signature_once("device.ondova.phone.other");
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "unauthorized_session: signed request device binding failed");

    // A forged signature fails in the pairing module's words.
    HttpRequest forged = request("request.three");
    forged.body = R"({"accountRef":"account.42","requestId":"request.three","extra":1})";
    auto tampered = build(forged, {"sync.pull"}, "request.three");
    ASSERT_TRUE(tampered);
    auto signature = tampered->verify_request_signature(tampered->auth_context(), "");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error(), pairing::SIGNATURE_FAILED);
}

TEST_F(TrustedDeviceVerifierTest, EventSignatures) {
    auto verifier = build(request());
    ASSERT_TRUE(verifier) << verifier.error();
    const json::Value material = {{"eventId", "event.one"}, {"streamId", "stream.test"}};
    const std::string material_text = *json::canonical_json(material);
    ledger::ContinuityEventEnvelope envelope;
    envelope.signature = {"Ed25519", m_phone.key_id, m_phone.sign(material)};
    using Change = std::function<void(ledger::ContinuityEventEnvelope&, ledger::ContinuityAuthContext&, std::string&)>;
    const struct {
        const char* name;
        Change change;
        const char* error;
    } cases[] = {
        {"signed by the session key", [](auto&, auto&, auto&) {}, nullptr},
        {"algorithm differs", [](auto& e, auto&, auto&) { e.signature.algorithm = "ES256"; },
         "invalid_event_signature: event algorithm does not match the trusted session"},
        {"key differs from the block (no crypto needed)",
         [](auto& e, auto&, auto&) { e.signature.key_id = "key.other"; e.signature.value = "!"; },
         "invalid_event_signature: event key does not match the trusted session"},
        {"block key not the session's", [](auto& e, auto& b, auto&) { e.signature.key_id = b.device_binding_key_id = "key.other"; },
         "invalid_event_signature: event key does not match the trusted session"},
        {"material not JSON", [](auto&, auto&, auto& m) { m = "{"; },
         "invalid_event_signature: signed event material is not valid JSON"},
        {"material changed", [](auto&, auto&, auto& m) { m = R"({"eventId":"event.two","streamId":"stream.test"})"; },
         "invalid_event_signature: trusted-device event verification failed"},
        {"signature not base64url", [](auto& e, auto&, auto&) { e.signature.value = "***"; },
         "invalid_event_signature: trusted-device event verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = envelope;
        auto block = verifier->auth_context();
        std::string signed_text = material_text;
        c.change(event, block, signed_text);
        auto checked = verifier->verify_event_signature(block, event, signed_text);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

// The check of canonical bytes as they are answers exactly as the check that
// reads them back first, for every row a canonical text can reach.
TEST_F(TrustedDeviceVerifierTest, CanonicalEventBytesAnswerAsTheReadBackCheck) {
    auto verifier = build(request());
    ASSERT_TRUE(verifier) << verifier.error();
    const json::Value material = {{"eventId", "event.one"},
                                  {"data", {{"text", "\xE2\x80\xA8q\"\\\x01"}, {"n", -0.0}, {"big", 1e21}}}};
    const std::string material_text = *json::canonical_json(material);
    ledger::ContinuityEventEnvelope envelope;
    envelope.signature = {"Ed25519", m_phone.key_id, m_phone.sign(material)};
    using Change = std::function<void(ledger::ContinuityEventEnvelope&, ledger::ContinuityAuthContext&, std::string&)>;
    const struct {
        const char* name;
        Change change;
        bool accepted;
    } cases[] = {
        {"signed by the session key", [](auto&, auto&, auto&) {}, true},
        {"algorithm differs", [](auto& e, auto&, auto&) { e.signature.algorithm = "ES256"; }, false},
        {"block key not the session's",
         [](auto& e, auto& b, auto&) { e.signature.key_id = b.device_binding_key_id = "key.other"; }, false},
        {"material changed", [](auto&, auto&, auto& m) { m = R"({"eventId":"event.two"})"; }, false},
        {"signature of other bytes", [&](auto& e, auto&, auto&) { e.signature.value = m_phone.sign({{"a", 1}}); },
         false},
        {"signature not base64url", [](auto& e, auto&, auto&) { e.signature.value = "***"; }, false},
        {"signature cut short", [](auto& e, auto&, auto&) { e.signature.value.resize(40); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = envelope;
        auto block = verifier->auth_context();
        std::string signed_text = material_text;
        c.change(event, block, signed_text);
        auto read_back = verifier->verify_event_signature(block, event, signed_text);
        auto as_they_are = verifier->verify_canonical_event_signature(block, event, signed_text);
        EXPECT_EQ(read_back.has_value(), c.accepted);
        ASSERT_EQ(as_they_are.has_value(), read_back.has_value());
        if (!read_back) {
            EXPECT_EQ(as_they_are.error(), read_back.error());
        }
    }
}

TEST_F(TrustedDeviceVerifierTest, RuntimeAgentRequestHelper) {
    const HttpRequest r = request();
    auto device = authenticate_signed_continuity_request(db(), authority(), r.headers, PULL_PATH, body(), "sync.pull",
                                                         "request.one");
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->trusted_device_id, m_phone.device_id);
    EXPECT_EQ(device->session_id, m_session_id);
    EXPECT_EQ(device->device_binding_key_id, m_phone.key_id);
    auto repeated = authenticate_signed_continuity_request(db(), authority(), r.headers, PULL_PATH, body(),
                                                           "sync.pull", "request.one");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), pairing::REQUEST_REPLAY);
    auto scope = authenticate_signed_continuity_request(db(), authority(), request("request.two").headers, PULL_PATH,
                                                        body("request.two"), "sync.blob", "request.two");
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error(), "forbidden_scope: session does not grant the required continuity scope");
}

}  // namespace trusted_device_verifier_test
}  // namespace talix::ondova::listener
