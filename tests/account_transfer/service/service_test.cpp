#include "account_transfer/service/service.h"

#include <gtest/gtest.h>

#include <ctime>

#include "account_transfer/service/envelope.h"
#include "base/json.h"
#include "support/account_service_standin.h"
#include "support/scoped_env.h"

namespace talix::account_transfer::service {
namespace service_test {

using test::AccountServiceStandin;
using Route = AccountServiceStandin::Route;
using Fault = AccountServiceStandin::Fault;

constexpr std::string_view SOURCE_EMAIL = "ada@example.com";
constexpr std::string_view SOURCE_PASSWORD = "correct horse battery";
constexpr std::string_view DESTINATION_EMAIL = "bob@example.com";
constexpr std::string_view DESTINATION_PASSWORD = " bob's pass \"quoted\" ";
const std::string PREVIEW_HASH(64, 'a');
const std::string RECEIPT_HASH(64, 'c');

consent::Password password(std::string_view text) { return consent::Password::make(std::string(text)).value(); }

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = AccountServiceStandin::start(std::string(SOURCE_EMAIL), std::string(SOURCE_PASSWORD), 7);
        ASSERT_TRUE(started.has_value()) << started.error();
        standin = std::move(*started);
        standin->add_account(std::string(DESTINATION_EMAIL), std::string(DESTINATION_PASSWORD), 9);
        env.set("TALIX_ACCOUNT_SERVICE_URL", standin->base_url());
        env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", standin->ca_file().string());
        auto made = HttpTransport::production();
        ASSERT_TRUE(made.has_value()) << made.error();
        transport.emplace(std::move(*made));
        service.emplace(*transport);
    }

    Session sign_in(std::string_view email, std::string_view secret) {
        auto session = service->login(email, password(secret));
        EXPECT_TRUE(session.has_value()) << session.error();
        return std::move(*session);
    }

    std::string prepared_id() {
        Session source = sign_in(SOURCE_EMAIL, SOURCE_PASSWORD);
        auto prepared = service->prepare(source, DESTINATION_EMAIL, PREVIEW_HASH, password(SOURCE_PASSWORD));
        EXPECT_TRUE(prepared.has_value()) << prepared.error();
        return prepared ? prepared->transfer_id : std::string();
    }

    // The destination's confirmation of the prepared transfer, and the
    // approval it carries checked against the pinned key.
    struct ConfirmedApproval {
        Confirmed confirmed;
        VerifiedApproval approval;
    };
    ConfirmedApproval confirmed_approval(const Session& destination, const std::string& id) {
        auto key = service->public_key().value();
        auto confirmed = service->confirm(destination, id, PREVIEW_HASH, password(DESTINATION_PASSWORD)).value();
        auto approval = verify_approval(confirmed.approval_token.reveal(), key, {id, DEVICE_ID, PREVIEW_HASH, 7, 9},
                                        std::time(nullptr))
                            .value();
        return {std::move(confirmed), std::move(approval)};
    }

    std::unique_ptr<AccountServiceStandin> standin;
    test::ScopedEnv env;
    std::optional<HttpTransport> transport;
    std::optional<Service> service;
};

TEST_F(ServiceTest, PrepareConfirmVerifyAndComplete) {
    const std::string id = prepared_id();
    ASSERT_TRUE(consent::valid_transfer_id(id)) << id;

    Session destination = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    EXPECT_EQ(destination.account_id(), 9);
    auto key = service->public_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    auto confirmed = service->confirm(destination, id, PREVIEW_HASH, password(DESTINATION_PASSWORD));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_FALSE(confirmed->approval_expires_at.empty());

    const ApprovalClaims claims{id, DEVICE_ID, PREVIEW_HASH, 7, 9};
    auto approval = verify_approval(confirmed->approval_token.reveal(), *key, claims, std::time(nullptr));
    ASSERT_TRUE(approval.has_value()) << approval.error();

    auto before = service->status(destination, id);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->status, "both_confirmed");
    EXPECT_FALSE(before->completed_at.has_value());

    auto completed = service->complete(destination, *approval, RECEIPT_HASH);
    ASSERT_TRUE(completed.has_value()) << completed.error();
    auto after = service->status(destination, id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, "completed");
    EXPECT_EQ(after->completed_at, completed->completed_at);
    EXPECT_EQ(after->retention_until, completed->retention_until);
    EXPECT_EQ(standin->transfer(id)->receipt_hash, RECEIPT_HASH);
}

TEST_F(ServiceTest, RequestsCarryExactBodiesAndOnlyCompleteCarriesTheApproval) {
    const std::string id = prepared_id();
    Session destination = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    auto [confirmed, approval] = confirmed_approval(destination, id);
    ASSERT_TRUE(service->status(destination, id).has_value());
    ASSERT_TRUE(service->cancel(destination, "aat_unknown").error() == "The transfer was not found.");
    ASSERT_TRUE(service->complete(destination, approval, RECEIPT_HASH).has_value());

    const std::string prefix(AccountServiceStandin::TRANSFERS_PATH);
    struct Expected {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        bool approval;
    };
    const std::vector<Expected> expected = {
        {"POST", prefix + "prepare",
         R"({"destinationEmail":"bob@example.com","deviceId":"talix-os-desktop","password":"correct horse battery","previewHash":")" +
             PREVIEW_HASH + "\"}",
         false},
        {"GET", prefix + "public-key", std::nullopt, false},
        {"POST", prefix + id + "/confirm",
         R"({"deviceId":"talix-os-desktop","password":" bob's pass \"quoted\" ","previewHash":")" + PREVIEW_HASH + "\"}",
         false},
        {"GET", prefix + id, std::nullopt, false},
        {"POST", prefix + "aat_unknown/cancel", "{}", false},
        {"POST", prefix + id + "/complete", R"({"receiptHash":")" + RECEIPT_HASH + "\"}", true},
    };
    const auto requests = standin->transfer_requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        const auto& request = requests[i];
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.path, expected[i].path);
        EXPECT_EQ(request.user_agent, "TALIX-OS/0.1");
        if (expected[i].body) {
            EXPECT_EQ(request.body, *expected[i].body);
            EXPECT_EQ(request.content_type, "application/json");
        } else {
            EXPECT_EQ(request.body, "");
        }
        const bool needs_bearer = request.route != Route::transfer_public_key;
        EXPECT_EQ(request.authorization.has_value(), needs_bearer);
        EXPECT_EQ(request.approval.has_value(), expected[i].approval);
        if (expected[i].approval) EXPECT_EQ(*request.approval, confirmed.approval_token.reveal());
    }
}

TEST_F(ServiceTest, ServiceRefusalsBecomeSentences) {
    const std::string id = prepared_id();
    Session source = sign_in(SOURCE_EMAIL, SOURCE_PASSWORD);
    Session destination = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    EXPECT_EQ(service->confirm(destination, id, PREVIEW_HASH, password("wrong")).error(),
              "The password was not accepted.");
    EXPECT_EQ(service->confirm(destination, id, std::string(64, 'b'), password(DESTINATION_PASSWORD)).error(),
              "The data changed since prepare; run prepare again.");
    EXPECT_EQ(service->confirm(source, id, PREVIEW_HASH, password(SOURCE_PASSWORD)).error(),
              "The signed-in destination does not match the one named at prepare.");
    EXPECT_EQ(service->prepare(source, SOURCE_EMAIL, PREVIEW_HASH, password(SOURCE_PASSWORD)).error(),
              "The source and destination are the same account.");
    EXPECT_EQ(service->status(Session(SecretString(std::string_view("not-a-token")), 7), id).error(),
              "The account session is not valid; sign in again.");
    EXPECT_EQ(service->login(SOURCE_EMAIL, password("wrong")).error(), "Sign-in was refused (401).");
}

// Replies of every shape the envelope must judge, sent over the real
// transport to the status call.
TEST_F(ServiceTest, EnvelopeAndTransportFailures) {
    const std::string id = prepared_id();
    Session session = sign_in(SOURCE_EMAIL, SOURCE_PASSWORD);
    struct Case {
        const char* name;
        Fault fault;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"200 without ok", Fault::answer(200, R"({"transfer":{"transferId":"x","status":"y"}})"),
         "The account service refused the request (unknown, 200)."},
        {"200 with ok false", Fault::answer(200, R"({"ok":false,"error":{"code":"transfer_expired"}})"),
         "The transfer expired; start a new one."},
        {"ok as text", Fault::answer(200, R"({"ok":"true"})"), "The account service refused the request (unknown, 200)."},
        {"409 transfer_expired", Fault::answer(409, R"({"ok":false,"error":{"code":"transfer_expired"}})"),
         "The transfer expired; start a new one."},
        {"unlisted code", Fault::answer(400, R"({"ok":false,"error":{"code":"foo"}})"),
         "The account service refused the request (foo, 400)."},
        {"code not text", Fault::answer(400, R"({"ok":false,"error":{"code":7}})"),
         "The account service refused the request (unknown, 400)."},
        {"non-JSON 502", Fault::non_json(502), "The account service returned an unreadable response (502)"},
        {"302 with empty body", Fault::redirect(), "The account service returned an unreadable response (302)"},
        {"302 with JSON", Fault::answer(302, R"({"moved":true})"), "The account service refused the request (unknown, 302)."},
        {"exactly 1 MiB", Fault::oversize(1'048'576, true), "The account service returned an unreadable response (200)"},
        {"1 MiB + 1 announced", Fault::oversize(1'048'577, true), "The account service response was too large"},
        {"1 MiB + 1 chunked", Fault::oversize(1'048'577, false), "The account service response was too large"},
        {"connection reset", Fault::reset(), "Unable to reach the TALIX account service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin->fail_next(Route::transfer_status, c.fault);
        auto status = service->status(session, id);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), c.sentence);
    }
    EXPECT_EQ(standin->redirect_target_hits(), 0u);
}

TEST_F(ServiceTest, ReplyFieldsAreCheckedPerOperation) {
    const std::string id = prepared_id();
    Session session = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    auto status_with = [&](std::string body) {
        standin->fail_next(Route::transfer_status, Fault::answer(200, std::move(body)));
        return service->status(session, id);
    };
    auto partial = status_with(R"({"ok":true,"transfer":{"transferId":"aat_x","status":"pending","completedAt":5,"expiresAt":"t"}})");
    ASSERT_TRUE(partial.has_value()) << partial.error();
    EXPECT_FALSE(partial->completed_at.has_value());
    EXPECT_EQ(partial->expires_at, "t");
    EXPECT_EQ(status_with(R"({"ok":true,"transfer":{"transferId":"aat_x"}})").error(),
              "The account service response is missing a field");

    standin->fail_next(Route::transfer_confirm,
                       Fault::answer(200, R"({"ok":true,"status":"confirmed","approvalToken":"a.b.c","approvalExpiresAt":"t"})"));
    EXPECT_EQ(service->confirm(session, id, PREVIEW_HASH, password(DESTINATION_PASSWORD)).error(),
              "The service did not record both confirmations");
    standin->fail_next(Route::transfer_confirm, Fault::answer(200, R"({"ok":true,"status":"both_confirmed"})"));
    EXPECT_EQ(service->confirm(session, id, PREVIEW_HASH, password(DESTINATION_PASSWORD)).error(),
              "The account service response is missing a field");

    struct KeyCase {
        const char* name;
        std::string body;
        const char* sentence;
    };
    const std::string key = standin->approval_public_key();
    const std::vector<KeyCase> key_cases = {
        {"lower-case algorithm", R"({"ok":true,"algorithm":"ed25519","audience":"talix-account-transfer","publicKey":")" + key + "\"}",
         "The service approval key has an unexpected algorithm or audience"},
        {"other audience", R"({"ok":true,"algorithm":"Ed25519","audience":"other","publicKey":")" + key + "\"}",
         "The service approval key has an unexpected algorithm or audience"},
        {"padded key", R"({"ok":true,"algorithm":"Ed25519","audience":"talix-account-transfer","publicKey":")" + key + "=\"}",
         "The service approval key is invalid"},
        {"31 bytes", R"({"ok":true,"algorithm":"Ed25519","audience":"talix-account-transfer","publicKey":")" + std::string(41, 'A') + "Q\"}",
         "The service approval key is invalid"},
        {"33 bytes", R"({"ok":true,"algorithm":"Ed25519","audience":"talix-account-transfer","publicKey":")" + std::string(44, 'A') + "\"}",
         "The service approval key is invalid"},
        {"no curve point", R"({"ok":true,"algorithm":"Ed25519","audience":"talix-account-transfer","publicKey":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         "The service approval key is invalid"},
        {"algorithm missing", R"({"ok":true,"audience":"talix-account-transfer","publicKey":")" + key + "\"}",
         "The account service response is missing a field"},
    };
    for (const auto& c : key_cases) {
        SCOPED_TRACE(c.name);
        standin->fail_next(Route::transfer_public_key, Fault::answer(200, c.body));
        auto result = service->public_key();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.sentence);
    }
}

TEST_F(ServiceTest, SignInReplies) {
    struct Case {
        const char* name;
        Fault fault;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"401 without code", Fault::answer(401, R"({"ok":false})"), "Sign-in was refused (401)."},
        {"401 code unknown", Fault::unauthorized("unknown"), "Sign-in was refused (401)."},
        {"rate limited", Fault::answer(429, R"({"error":{"code":"rate_limited"}})"),
         "Too many attempts; wait a few minutes and retry."},
        {"empty token", Fault::answer(200, R"({"access_token":"","account":{"id":7}})"), "Sign-in did not return a session"},
        {"no token", Fault::answer(200, R"({"account":{"id":7}})"), "Sign-in did not return a session"},
        {"id 0", Fault::answer(200, R"({"access_token":"t","account":{"id":0}})"),
         "Sign-in did not return a stable account identifier"},
        {"id -5", Fault::answer(200, R"({"access_token":"t","account":{"id":-5}})"),
         "Sign-in did not return a stable account identifier"},
        {"id 1.5", Fault::answer(200, R"({"access_token":"t","account":{"id":1.5}})"),
         "Sign-in did not return a stable account identifier"},
        {"id as text", Fault::answer(200, R"({"access_token":"t","account":{"id":"42"}})"),
         "Sign-in did not return a stable account identifier"},
        {"id past 64 bits", Fault::answer(200, R"({"access_token":"t","account":{"id":9223372036854775808}})"),
         "Sign-in did not return a stable account identifier"},
        {"ok is not required", Fault::answer(200, R"({"ok":false,"access_token":"t","account":{"id":42}})"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin->fail_next(Route::login, c.fault);
        auto session = service->login(SOURCE_EMAIL, password(SOURCE_PASSWORD));
        if (c.sentence == nullptr) {
            ASSERT_TRUE(session.has_value()) << session.error();
            EXPECT_EQ(session->account_id(), 42);
            EXPECT_EQ(session->access_token().reveal(), "t");
        } else {
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), c.sentence);
        }
    }
}

TEST_F(ServiceTest, InputsAreCheckedBeforeAnythingIsSent) {
    Session session = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    const std::string upper = std::string(63, 'a') + "A";
    const std::string long_id = "aat_" + std::string(69, 'x');
    auto pw = password(DESTINATION_PASSWORD);
    struct Case {
        const char* name;
        Result<void> result;
        const char* sentence;
    };
    auto drop = [](auto result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"prepare, 63 digits", drop(service->prepare(session, SOURCE_EMAIL, std::string(63, 'a'), pw)),
         "The preview hash is not valid"},
        {"prepare, 65 digits", drop(service->prepare(session, SOURCE_EMAIL, std::string(65, 'a'), pw)),
         "The preview hash is not valid"},
        {"prepare, capital digit", drop(service->prepare(session, SOURCE_EMAIL, upper, pw)), "The preview hash is not valid"},
        {"confirm checks the hash first", drop(service->confirm(session, "aat", upper, pw)), "The preview hash is not valid"},
        {"confirm, short id", drop(service->confirm(session, "aat", PREVIEW_HASH, pw)), "Invalid transfer id"},
        {"confirm, 73-byte id", drop(service->confirm(session, long_id, PREVIEW_HASH, pw)), "Invalid transfer id"},
        {"status, dot", drop(service->status(session, "aat_a.b")), "Invalid transfer id"},
        {"status, slash", drop(service->status(session, "aat_a/../b")), "Invalid transfer id"},
        {"cancel, query", service->cancel(session, "aat_a?x=1"), "Invalid transfer id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error(), c.sentence);
    }
    EXPECT_TRUE(standin->transfer_requests().empty());
    // The id rule takes the bare prefix: it reaches the service.
    EXPECT_EQ(service->status(session, "aat_").error(), "The transfer was not found.");
}

TEST_F(ServiceTest, CompleteChecksTheReceiptHashFirst) {
    const std::string id = prepared_id();
    Session destination = sign_in(DESTINATION_EMAIL, DESTINATION_PASSWORD);
    auto [confirmed, approval] = confirmed_approval(destination, id);
    const auto sent = standin->transfer_requests().size();
    EXPECT_EQ(service->complete(destination, approval, std::string(64, 'C')).error(), "The receipt hash is not valid");
    EXPECT_EQ(standin->transfer_requests().size(), sent);
    standin->fail_next(Route::transfer_complete,
                       Fault::answer(200, R"({"ok":true,"status":"pending","completedAt":"a","retentionUntil":"b"})"));
    EXPECT_EQ(service->complete(destination, approval, RECEIPT_HASH).error(), "The service did not record completion");
}

TEST(ExplainTest, EveryListedCodeHasItsSentence) {
    const std::pair<const char*, const char*> table[] = {
        {"rate_limited", "Too many attempts; wait a few minutes and retry."},
        {"transfer_expired", "The transfer expired; start a new one."},
        {"transfer_not_found", "The transfer was not found."},
        {"mobile_auth_required", "The account session is not valid; sign in again."},
        {"expired_mobile_token", "The account session is not valid; sign in again."},
        {"invalid_mobile_session", "The account session is not valid; sign in again."},
        {"transfer_not_pending", "The transfer is not in the expected state; check its status."},
        {"transfer_not_confirmed", "The transfer is not in the expected state; check its status."},
        {"transfer_state_changed", "The transfer is not in the expected state; check its status."},
        {"invalid_receipt_hash", "The service rejected the request as malformed."},
        {"invalid_transfer_request", "The service rejected the request as malformed."},
        {"transfer_same_account", "The source and destination are the same account."},
        {"transfer_pending_limit", "This account already has 3 pending transfers; cancel or wait for one to expire."},
        {"transfer_wrong_account", "This account is not a party to that transfer."},
        {"transfer_device_mismatch", "Both accounts must sign in on this desktop."},
        {"transfer_preview_mismatch", "The data changed since prepare; run prepare again."},
        {"invalid_transfer_approval", "The approval was refused by the service."},
        {"transfer_destination_mismatch", "The signed-in destination does not match the one named at prepare."},
        {"transfer_reauthentication_failed", "The password was not accepted."},
        {"transfer_owner_account_restricted", "That account cannot be used for a transfer."},
        {"Rate_Limited", "The account service refused the request (Rate_Limited, 429)."},
        {"unknown", "The account service refused the request (unknown, 429)."},
    };
    for (const auto& [code, sentence] : table) {
        SCOPED_TRACE(code);
        EXPECT_EQ(explain(code, 429), sentence);
    }
}

class TransportSettingsTest : public ::testing::Test {
protected:
    test::ScopedEnv env;
};

TEST_F(TransportSettingsTest, RefusesPlainHttpAndUnreadableTrust) {
    env.set("TALIX_ACCOUNT_SERVICE_URL", "http://127.0.0.1:9");
    env.unset("TALIX_ACCOUNT_SERVICE_CA_FILE");
    EXPECT_EQ(HttpTransport::production().error(), "Unable to create the account service client");
    env.set("TALIX_ACCOUNT_SERVICE_URL", "https://127.0.0.1:9");
    env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", "/nonexistent/ca.pem");
    EXPECT_EQ(HttpTransport::production().error(), "Unable to create the account service client");
}

TEST_F(TransportSettingsTest, CertificatesAreAlwaysChecked) {
    auto standin = AccountServiceStandin::start().value();
    env.set("TALIX_ACCOUNT_SERVICE_URL", standin->base_url());
    env.unset("TALIX_ACCOUNT_SERVICE_CA_FILE");  // the stand-in's authority is not trusted
    auto transport = HttpTransport::production().value();
    EXPECT_EQ(transport.base_address(), standin->base_url());
    Call call;
    call.path = "/api/v1/account/transfers/public-key";
    call.method = "GET";
    EXPECT_EQ(transport.send(call).error(), "Unable to reach the TALIX account service");
    call.method = "PUT";
    EXPECT_EQ(transport.send(call).error(), "Invalid request method");
    EXPECT_EQ(standin->requests(Route::transfer_public_key), 0u);
}

}  // namespace service_test
}  // namespace talix::account_transfer::service
