// One ring end to end: the production doorbell (libcurl transport, keyring
// session provider) against the account-service stand-in over loopback
// HTTPS, with scripted replies; and the session provider's token read and
// refresh under the transition lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/outbound/doorbell.h"
#include "ondova/outbound/production.h"

namespace talix::ondova::outbound::testing {
namespace ring_test {

using Fault = Standin::Fault;
using Route = Standin::Route;

class RingTest : public DoorbellWorld {};

TEST_F(RingTest, RingSendsTheNoticeWithItsHeadersAndAcceptsTheReceipt) {
    const std::string token = stored_access_token();
    auto bell = doorbell();
    ASSERT_TRUE(bell);
    const auto notice = build_notice(device_id(), PeerSyncTrigger::SyncNow, "seed.one");
    auto rang = bell->notify(notice);
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_TRUE(*rang);
    const auto requests = standin().doorbell_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "Bearer " + token);
    EXPECT_EQ(requests[0].idempotency_key, notice.client_doorbell_id);
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].user_agent, "TALIX-OS/0.1");
    auto body = notice_body(notice);
    ASSERT_TRUE(body);
    EXPECT_EQ(requests[0].body, *body);

    // The same seed rings under the same id; the service calls it a
    // duplicate, which is still a good ring.
    auto again = bell->notify(build_notice(device_id(), PeerSyncTrigger::SyncNow, "seed.one"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(standin().doorbell_requests().at(1).idempotency_key, notice.client_doorbell_id);
}

TEST_F(RingTest, RetriesRefreshesAndGivesUpAsTheStatusSays) {
    struct Case {
        std::string name;
        std::vector<Fault> faults;
        std::string error;  // empty: rang
        std::size_t requests;
        std::size_t refreshes;
    };
    const auto receipt = Fault::answer(200, Standin::receipt_for(Standin::DOORBELL_ID_MARK));
    const std::string exhausted(DOORBELL_RETRY_EXHAUSTED);
    const std::vector<Case> cases = {
        {"200", {receipt}, "", 1, 0},
        {"429 then 200", {Fault::answer(429, "{}"), receipt}, "", 2, 0},
        {"503 then 200", {Fault::answer(503, "busy"), receipt}, "", 2, 0},
        {"500 three times", {Fault::answer(500, ""), Fault::answer(502, ""), Fault::answer(599, "")}, exhausted, 3, 0},
        {"401 then 200", {Fault::unauthorized("expired_mobile_token"), receipt}, "", 2, 1},
        {"401 three times",
         {Fault::unauthorized("a"), Fault::unauthorized("b"), Fault::unauthorized("c")},
         exhausted,
         3,
         3},
        {"404", {Fault::answer(404, "{}")}, "continuity doorbell was rejected (404 Not Found)", 1, 0},
        {"transport failure then 200", {Fault::reset(), receipt}, "", 2, 0},
        {"transport failure three times", {Fault::reset(), Fault::reset(), Fault::reset()},
         std::string(DOORBELL_REQUEST_FAILED), 3, 0},
        {"oversize reply then 200", {Fault::oversize(1 << 20, false), receipt}, "", 2, 0},
        {"oversize reply three times",
         {Fault::oversize(1 << 20, false), Fault::oversize(1 << 20, true), Fault::oversize(1 << 20, false)},
         std::string(DOORBELL_RECEIPT_UNREADABLE),
         3,
         0},
    };
    auto bell = doorbell();
    ASSERT_TRUE(bell);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = standin().doorbell_requests().size();
        const std::size_t refreshes_before = standin().requests(Route::refresh);
        for (const auto& fault : c.faults) standin().fail_next(Route::doorbell, fault);
        const std::string token_before = stored_access_token();
        auto rang = bell->notify(build_notice(device_id(), PeerSyncTrigger::OutboxEnqueued));
        if (c.error.empty()) {
            ASSERT_TRUE(rang) << rang.error();
            EXPECT_TRUE(*rang);
        } else {
            ASSERT_FALSE(rang);
            EXPECT_EQ(rang.error(), c.error);
        }
        const auto requests = standin().doorbell_requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        EXPECT_EQ(standin().requests(Route::refresh) - refreshes_before, c.refreshes);
        // One idempotency key for every attempt; pauses of 125 ms and 300 ms
        // between them. The arrivals are a request apart (a refresh, a
        // megabyte read on a loaded machine), so the upper bound only
        // catches a pause in the wrong unit.
        for (std::size_t i = before + 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].idempotency_key, requests[before].idempotency_key);
            const auto pause = i == before + 1 ? DOORBELL_FIRST_PAUSE : DOORBELL_SECOND_PAUSE;
            const auto gap = requests[i].arrived - requests[i - 1].arrived;
            EXPECT_GE(gap, pause);
            EXPECT_LT(gap, pause + std::chrono::seconds(10))
                << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
        }
        if (c.refreshes > 0) {
            // Each retry after a 401 carries the token the refresh stored.
            EXPECT_NE(requests[before + 1].authorization, "Bearer " + token_before);
            EXPECT_EQ(requests.back().authorization.substr(7) == stored_access_token(), c.error.empty());
        }
    }
}

TEST_F(RingTest, RedirectIsRefusedAndNeverFollowedWithTheToken) {
    auto bell = doorbell();
    ASSERT_TRUE(bell);
    standin().fail_next(Route::doorbell, Fault::redirect());
    auto rang = bell->notify(build_notice(device_id(), PeerSyncTrigger::Startup));
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error(), "continuity doorbell was rejected (302 Found)");
    EXPECT_EQ(standin().redirect_target_hits(), 0u);
}

TEST_F(RingTest, BadNoticesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string name;
        std::function<void(PeerSyncNotice&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"161-byte id", [](PeerSyncNotice& n) { n.client_doorbell_id = std::string(161, 'a'); },
         "continuity doorbell client_doorbell_id is invalid"},
        {"id with a slash", [](PeerSyncNotice& n) { n.client_doorbell_id = "doorbell/talix"; },
         "continuity doorbell client_doorbell_id is invalid"},
        {"id with a non-ASCII byte", [](PeerSyncNotice& n) { n.client_doorbell_id = "doorbell.t\xc3\xa4lix"; },
         "continuity doorbell client_doorbell_id is invalid"},
        {"device id with a blank", [](PeerSyncNotice& n) { n.source_device_id = "device one"; },
         "continuity doorbell source_device_id is invalid"},
        {"time without offset", [](PeerSyncNotice& n) { n.occurred_at = "2026-12-18T10:00:00"; },
         std::string(DOORBELL_OCCURRED_AT_INVALID)},
        {"another device", [](PeerSyncNotice& n) { n.source_device_id = "device.ondova.desktop.other"; },
         std::string(DOORBELL_SOURCE_CHANGED)},
    };
    auto bell = doorbell();
    ASSERT_TRUE(bell);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notice = build_notice(device_id(), PeerSyncTrigger::StateChanged);
        c.change(notice);
        auto rang = bell->notify(notice);
        ASSERT_FALSE(rang);
        EXPECT_EQ(rang.error(), c.error);
    }
    EXPECT_TRUE(standin().doorbell_requests().empty());

    // 160 bytes is still an identifier.
    auto notice = build_notice(device_id(), PeerSyncTrigger::StateChanged);
    notice.client_doorbell_id = std::string(160, 'a');
    auto rang = bell->notify(notice);
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_EQ(standin().doorbell_requests().size(), 1u);
}

TEST_F(RingTest, StoredSessionMustBelongToTheSignedInAccountAndBeBearer) {
    struct Case {
        std::string name;
        std::string access;
        std::string refresh;
        std::string type;
        std::int64_t account;
        std::string error;  // empty: the access token
    };
    const std::vector<Case> cases = {
        {"Bearer", "token-a", "refresh-a", "Bearer", ACCOUNT_ID, ""},
        {"bearer in capitals", "token-a", "refresh-a", "BEARER", ACCOUNT_ID, ""},
        {"trailing blank", "token-a", "refresh-a", "bearer ", ACCOUNT_ID, std::string(DOORBELL_AUTHORITY_CHANGED)},
        {"another scheme", "token-a", "refresh-a", "MAC", ACCOUNT_ID, std::string(DOORBELL_AUTHORITY_CHANGED)},
        {"blank access token", "  ", "refresh-a", "Bearer", ACCOUNT_ID, std::string(DOORBELL_AUTHORITY_CHANGED)},
        {"blank refresh token", "token-a", " ", "Bearer", ACCOUNT_ID, std::string(DOORBELL_AUTHORITY_CHANGED)},
        {"another account", "token-a", "refresh-a", "Bearer", ACCOUNT_ID + 1, std::string(DOORBELL_AUTHORITY_CHANGED)},
    };
    ProductionDoorbellSessionProvider provider(service_settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_session(c.access, c.refresh, c.type, c.account);
        auto token = provider.access_token();
        if (c.error.empty()) {
            ASSERT_TRUE(token) << token.error();
            EXPECT_EQ(token->reveal(), c.access);
        } else {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error(), c.error);
        }
    }

    auto removed = accounts::session::delete_account_session();
    ASSERT_TRUE(removed) << removed.error();
    auto missing = provider.access_token();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DOORBELL_AUTHORIZATION_UNAVAILABLE);

    sign_out();
    auto signed_out = provider.access_token();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_FALSE(bound_account_access_token());
}

TEST_F(RingTest, RefreshReusesAStoredTokenThatAlreadyChanged) {
    ProductionDoorbellSessionProvider provider(service_settings());
    const std::string refused = stored_access_token();
    const std::string replaced = sign_in();
    auto token = provider.refresh_after_unauthorized(SecretString(refused));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->reveal(), replaced);
    EXPECT_EQ(standin().requests(Route::refresh), 0u);

    // The exported helpers trim and refresh the same way.
    auto bound = bound_account_access_token();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->reveal(), replaced);
    auto renewed = refresh_bound_account_access_token(SecretString(replaced));
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->reveal(), replaced);
    EXPECT_EQ(renewed->reveal(), stored_access_token());
    EXPECT_EQ(standin().requests(Route::refresh), 1u);
}

TEST_F(RingTest, RefreshFailuresKeepTheStoredSession) {
    struct Case {
        std::string name;
        Fault fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused", Fault::unauthorized("invalid_mobile_session"), std::string(DOORBELL_REFRESH_FAILED)},
        {"another account", Fault::different_account(), std::string(DOORBELL_REFRESH_CHANGED_AUTHORITY)},
        {"no access token", Fault::missing_access_token(), std::string(DOORBELL_REFRESH_FAILED)},
    };
    ProductionDoorbellSessionProvider provider(service_settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = stored_access_token();
        standin().fail_next(Route::refresh, c.fault);
        auto token = provider.refresh_after_unauthorized(SecretString(before));
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), c.error);
        EXPECT_EQ(stored_access_token(), before);
    }
}

// Regression: a refresh held the transition lock while it called the
// service, so a stalled renewal held every account-bound command (and a
// sign-out) up to the client's deadline. The lock is free while the stand-in
// holds the request, and the stall ends as the service not answering, the
// stored session kept.
TEST_F(RingTest, AStalledRefreshHoldsNoLockAndEndsAsTheServiceNotAnswering) {
    auto settings = service_settings();
    // Long enough for the request to reach the stand-in on a loaded machine;
    // the stand-in holds it far longer than that.
    settings.request_timeout = std::chrono::seconds(5);
    ProductionDoorbellSessionProvider provider(settings);
    standin().fail_next(Route::refresh, Fault::delay_by(std::chrono::minutes(5)));
    const std::string refused = stored_access_token();
    auto refresh = std::async(std::launch::async, [&] {
        return provider.refresh_after_unauthorized(SecretString(refused));
    });
    while (standin().requests(Route::refresh) == 0 &&
           refresh.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    ASSERT_EQ(standin().requests(Route::refresh), 1u) << "the request reached the stand-in";
    {
        auto sign_out_guard = accounts::authority::transition();
        ASSERT_TRUE(sign_out_guard) << sign_out_guard.error();
        EXPECT_NE(refresh.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the lock was taken while the stand-in still held the request";
    }
    auto refreshed = refresh.get();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), DOORBELL_REFRESH_UNANSWERED);
    EXPECT_EQ(stored_access_token(), refused);
    EXPECT_EQ(standin().requests(Route::refresh), 1u);
}

}  // namespace ring_test
}  // namespace talix::ondova::outbound::testing
