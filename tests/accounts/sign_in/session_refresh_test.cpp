// The account session outliving its access token: the memory-session check
// renews an expired session once and checks again, the scheduled renewal
// renews it before it expires, and a renewal the service refuses turns the
// account to reconnect required, from which sign-out, reconnect and a new
// sign-in all lead out. With the renewal failing, the scheduler's ticks
// (each asks the check twice) do not read the keyring every time, while a
// renewal, another process's sign-in and a sign-out are seen by the next
// check; keyring traffic is counted as the calls this process sends to the
// keyring. Against the real keyring, database and stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_state.h"
#include "accounts/service/production_bindings.h"
#include "accounts/service/session_refresh.h"
#include "accounts/sign_in/fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/keyring_call_counter.h"

namespace talix::accounts::sign_in::test {
namespace session_refresh_test {

using Route = AccountServiceStandin::Route;
using Fault = AccountServiceStandin::Fault;
using service::SessionRefreshOutcome;
using talix::test::KeyringCallCounter;

class SessionRefreshTest : public AccountTransitionTest {
protected:
    void SetUp() override {
        AccountTransitionTest::SetUp();
        if (HasFatalFailure()) return;
        install_session_refresher([](std::string_view ref) { (void)service::refresh_expired_account_session(ref); });
    }

    void TearDown() override {
        service::stop_session_refresh();
        install_session_refresher({});
        AccountTransitionTest::TearDown();
    }

    // Signs Ada in with a session that lives `seconds`, then waits until it
    // has expired (bounded by the expiry itself) and gives renewed sessions
    // the stand-in's ordinary lifetime.
    // The lifetime leaves room for a slow sign-in: a session with less than
    // a quarter of its life left is renewed by the sign-in's own checks,
    // before the test's check could see it expire.
    void sign_in_and_let_expire(std::int64_t seconds = 6) {
        m_service->set_access_lifetime(seconds);
        auto signed_in = sign_in(ADA, ADA_PASSWORD);
        ASSERT_TRUE(signed_in) << signed_in.error();
        m_service->set_access_lifetime(900);
        auto stored = stored_session();
        ASSERT_TRUE(stored);
        const auto expiry = session_expiry(*stored);
        ASSERT_TRUE(expiry);
        while (std::chrono::system_clock::now() <= *expiry) std::this_thread::sleep_until(*expiry + std::chrono::milliseconds(20));
    }

    // What one scheduler tick asks of the check for `owner`: its quiet path,
    // reading the rows on the connection the worker keeps, then the whole
    // tick's check, each under the transition lock as the worker holds it.
    // The whole tick's answer.
    Result<void> tick(storage::Connection& kept, std::string_view owner = "account.7") {
        auto guard = authority::transition();
        if (!guard) return fail(guard.error());
        (void)validate_memory_account_session_reading_rows_on(owner, &kept);
        return validate_memory_account_session_during_transition(owner);
    }

    // Waits until the renewal a check started has landed: `requests`
    // renewals reached the stand-in and none is under way.
    void wait_for_renewal(std::size_t requests) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((m_service->requests(Route::refresh) < requests || service::account_session_renewal_in_flight()) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(m_service->requests(Route::refresh), requests);
        ASSERT_FALSE(service::account_session_renewal_in_flight());
    }

    AccountState account_state() {
        auto connection = db();
        auto state = load_account_state(connection);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : AccountState{};
    }
};

// Regression: the check compared the stored expiry with the clock and
// refused, while a renewal happened only after a 401 from the service, so
// fifteen minutes after sign-in every memory, Ruvek and Velmarr call failed
// with "memory authorization denied: Corvantis session expired".
TEST_F(SessionRefreshTest, ExpiredSessionIsRenewedOnceByTheCheck) {
    sign_in_and_let_expire();
    const std::string expired = stored_access_token();

    auto valid = validate_memory_account_session_during_transition("account.7");
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_NE(stored_access_token(), expired);
    EXPECT_EQ(m_service->session_by_access_token(expired)->state, SessionState::rotated);
    EXPECT_EQ(m_service->requests(Route::refresh), 1u);
    EXPECT_EQ(account_state().status, "active");

    // The renewed session is good: the next checks ask the service nothing.
    ASSERT_TRUE(validate_memory_account_session_during_transition("account.7"));
    EXPECT_EQ(m_service->requests(Route::refresh), 1u);
}

TEST_F(SessionRefreshTest, CheckUnderTheTransitionLockOrBesideAHolder) {
    struct Case {
        const char* name;
        bool this_thread_holds;  // else another thread holds the lock throughout
        bool renewed;
    };
    const Case cases[] = {
        // A command that checks while holding the lock answers at once: the
        // renewal runs beside it (those waiting for its lock do not wait for
        // the service too) and stores its session once the lock is free.
        {"held by the checking thread", true, true},
        // Someone else's account change: the check gives up after a short
        // wait instead of deadlocking against a holder that waits for the
        // memory lock its caller may hold.
        {"held by another thread", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_and_let_expire();
        const std::size_t before = m_service->requests(Route::refresh);
        const std::string expired = stored_access_token();
        Result<void> valid;
        if (c.this_thread_holds) {
            auto guard = authority::transition();
            ASSERT_TRUE(guard) << guard.error();
            const auto denied = validate_memory_account_session_during_transition("account.7");
            ASSERT_FALSE(denied);
            EXPECT_EQ(denied.error(), MEMORY_SESSION_EXPIRED);
            EXPECT_TRUE(service::account_session_renewal_in_flight());
            EXPECT_EQ(stored_access_token(), expired) << "nothing is stored under another's lock";
        }
        if (c.this_thread_holds) {
            wait_for_renewal(before + 1);
            EXPECT_NE(stored_access_token(), expired);
            valid = validate_memory_account_session_during_transition("account.7");
        } else {
            std::promise<void> taken;
            std::promise<void> release;
            std::thread holder([&] {
                auto guard = authority::transition();
                taken.set_value();
                release.get_future().wait();
            });
            taken.get_future().wait();
            valid = validate_memory_account_session_during_transition("account.7");
            release.set_value();
            holder.join();
        }
        EXPECT_EQ(valid.has_value(), c.renewed);
        if (!c.renewed && !valid) {
            EXPECT_EQ(valid.error(), MEMORY_SESSION_EXPIRED);
        }
        EXPECT_EQ(m_service->requests(Route::refresh), before + (c.renewed ? 1u : 0u));
        ASSERT_TRUE(sign_out());
        settle();
    }
}

TEST_F(SessionRefreshTest, UnreachableServiceLeavesTheAccountSignedIn) {
    sign_in_and_let_expire();
    m_service->fail_next(Route::refresh, AccountServiceStandin::Fault::reset());
    auto valid = validate_memory_account_session_during_transition("account.7");
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), MEMORY_SESSION_EXPIRED);
    // A service that cannot be reached says nothing about the session.
    const AccountState state = account_state();
    EXPECT_TRUE(state.signed_in);
    EXPECT_EQ(state.status, "active");
}

// Regression: with the renewal refused there was no way out: sign-out and
// reconnect opened the Ruvek store under the session check and failed with
// the same denial, also after a restart.
TEST_F(SessionRefreshTest, RefusedRenewalAsksToSignInAgainAndEveryWayOutWorks) {
    struct Case {
        const char* name;
        std::function<Result<workspace::AppState>()> leave;
    };
    const Case cases[] = {
        {"sign out", [this] { return sign_out(); }},
        {"reconnect", [this] { return reconnect(); }},
        // A new sign-in over the old account replaces its session.
        {"sign in again at once", [this] { return sign_in(ADA, ADA_PASSWORD); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_and_let_expire();
        m_service->refuse_refreshes(true);
        const std::string refused = stored_access_token();

        auto valid = validate_memory_account_session_during_transition("account.7");
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), MEMORY_SESSION_EXPIRED);
        AccountState state = account_state();
        EXPECT_TRUE(state.signed_in);
        EXPECT_EQ(state.status, RECONNECT_REQUIRED_STATUS);
        EXPECT_EQ(state.message, RECONNECT_REQUIRED_MESSAGE);
        // Refused once is enough: later checks do not ask again.
        const std::size_t asked = m_service->requests(Route::refresh);
        EXPECT_FALSE(validate_memory_account_session_during_transition("account.7"));
        EXPECT_EQ(m_service->requests(Route::refresh), asked);

        m_service->refuse_refreshes(false);
        auto left = c.leave();
        ASSERT_TRUE(left) << left.error();
        settle();
        // The refused session is revoked by the cleanup worker either way.
        EXPECT_EQ(m_service->session_by_access_token(refused)->state, SessionState::revoked);

        if (!left->account.signed_in) {
            ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
        }
        EXPECT_EQ(account_state().status, "active");
        auto again = validate_memory_account_session_during_transition("account.7");
        EXPECT_TRUE(again) << (again ? "" : again.error());
        ASSERT_TRUE(sign_out());
        settle();
        expect_ledger_settled();
    }
}

TEST_F(SessionRefreshTest, ScheduledRenewalComesBeforeTheExpiry) {
    // A session of 8 s is renewed 2 s before it expires, so a check made
    // after its expiry finds a live session without asking the service.
    m_service->set_access_lifetime(8);
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    const auto expiry = session_expiry(*stored_session());
    ASSERT_TRUE(expiry);
    service::start_session_refresh();
    // Bounded wait for the renewal (well past the first expiry).
    for (int i = 0; i < 3000 && stored_access_token() == first; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(stored_access_token(), first);
    EXPECT_EQ(m_service->session_by_access_token(first)->state, SessionState::rotated);
    const std::size_t asked = m_service->requests(Route::refresh);
    while (std::chrono::system_clock::now() <= *expiry) std::this_thread::sleep_until(*expiry + std::chrono::milliseconds(20));
    m_service->set_access_lifetime(900);
    auto valid = validate_memory_account_session_during_transition("account.7");
    EXPECT_TRUE(valid) << (valid ? "" : valid.error());
    // Only a renewal that was due since could have asked again.
    EXPECT_LE(m_service->requests(Route::refresh), asked + 1);
}

TEST_F(SessionRefreshTest, ScheduledRenewalRenewsTheSessionItStoredWithItsRotatedToken) {
    // The thread schedules its next renewal from the session its own
    // renewal stored: the second renewal sends the refresh token the first
    // one was given (the service accepts only that one), and a check finds
    // the session it stored.
    m_service->set_access_lifetime(8);
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string first = stored_access_token();
    service::start_session_refresh();
    std::string second;
    for (int i = 0; i < 3000 && (second = stored_access_token()) == first; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(second, first);
    std::string third;
    for (int i = 0; i < 3000 && (third = stored_access_token()) == second; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(third, second);
    service::stop_session_refresh();
    EXPECT_EQ(m_service->session_by_access_token(first)->state, SessionState::rotated);
    EXPECT_EQ(m_service->session_by_access_token(second)->state, SessionState::rotated);
    EXPECT_EQ(m_service->session_by_access_token(third)->state, SessionState::live);
    EXPECT_EQ(m_service->requests(Route::refresh), 2u);
    EXPECT_EQ(account_state().status, "active");
    m_service->set_access_lifetime(900);
    auto valid = validate_memory_account_session_during_transition("account.7");
    EXPECT_TRUE(valid) << (valid ? "" : valid.error());
}

// Regression: once the access token had expired and its renewal failed, every
// five-second tick read the keyring (several times) to find the same expired
// record, all night on a laptop that is offline.
TEST_F(SessionRefreshTest, TicksWithRenewalsFailingReadTheKeyringOnlyWhenTheRenewalIsRetried) {
    struct Case {
        const char* name;
        bool refused;  // else the service cannot be reached
        const char* status;
    };
    const Case cases[] = {
        // First: the refusals would otherwise meet the resets queued below.
        {"renewal refused", true, RECONNECT_REQUIRED_STATUS.data()},
        {"service unreachable", false, "active"},
    };
    // One retry of the renewal reads the stored record a few times (the
    // check, the refresher, the renewal under the lock, the check again),
    // two calls on the bus each; the bound leaves room for a new session.
    constexpr std::uint64_t CALLS_PER_RETRY = 16;
    constexpr int TICKS = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_and_let_expire();
        if (c.refused) {
            m_service->refuse_refreshes(true);
        } else {
            for (int i = 0; i < 2 * TICKS; ++i) m_service->fail_next(Route::refresh, Fault::reset());
        }
        auto kept = db();
        auto first = tick(kept);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), MEMORY_SESSION_EXPIRED);
        // The tick holds the transition lock: its renewal runs beside it,
        // and the next tick sees what it marked and remembers its denial.
        wait_for_renewal(1);
        EXPECT_EQ(account_state().status, c.status);
        EXPECT_FALSE(tick(kept));
        wait_for_renewal(1);

        const std::size_t asked = m_service->requests(Route::refresh);
        KeyringCallCounter counter;
        for (int i = 0; i < TICKS; ++i) {
            auto answer = tick(kept);
            ASSERT_FALSE(answer);
            // The page still learns why account work is refused.
            EXPECT_EQ(answer.error(), MEMORY_SESSION_EXPIRED);
        }
        const std::uint64_t calls = counter.calls();
        const std::size_t retries = m_service->requests(Route::refresh) - asked;
        // Only a retry of the renewal reads the keyring (every
        // EXPIRED_SESSION_RECHECK_AFTER for an unreachable service, never
        // for a refused one), not every tick.
        EXPECT_LE(calls, CALLS_PER_RETRY * retries) << calls << " calls over " << TICKS << " ticks";
        if (c.refused) {
            EXPECT_EQ(retries, 0u);
        }

        wait_for_renewal(asked + retries);
        m_service->refuse_refreshes(false);
        ASSERT_TRUE(sign_out());
        settle();
    }
}

TEST_F(SessionRefreshTest, ARememberedDenialGivesWayToTheNextChange) {
    struct Case {
        const char* name;
        // Makes the change; the owner whose check must pass after it (empty:
        // nobody's, the session is gone).
        std::function<void()> change;
        const char* owner_after;
    };
    const std::string helper = talix::test::in_build_tree(TALIX_ACCOUNT_TRANSITION_CRASH_HELPER);
    const Case cases[] = {
        // The scheduled renewal's path, once the service answers again.
        {"renewal in this process",
         [] {
             auto guard = authority::transition();
             ASSERT_TRUE(guard) << guard.error();
             EXPECT_EQ(service::refresh_account_session(service::service_settings_from_environment(),
                                                        std::chrono::seconds(0)),
                       service::SessionRefreshOutcome::refreshed);
         },
         "account.7"},
        // Another program on this account signs Bea in: it commits the
        // account rows, which the remembered denial was read with.
        {"sign-in by another process",
         [&helper] {
             auto ran = talix::test::run_command({helper, "sign_in", BEA, BEA_PASSWORD}, std::chrono::seconds(120));
             ASSERT_TRUE(ran) << ran.error();
             EXPECT_EQ(ran->exit_code, 0) << ran->output;
         },
         "account.8"},
        {"sign-out", [this] { ASSERT_TRUE(sign_out()); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_and_let_expire();
        // The first tick's renewal cannot reach the service; the next ones
        // are answered by the remembered denial.
        m_service->fail_next(Route::refresh, Fault::reset());
        auto kept = db();
        const std::size_t before = m_service->requests(Route::refresh);
        ASSERT_FALSE(tick(kept));
        wait_for_renewal(before + 1);
        {
            KeyringCallCounter counter;
            auto again = tick(kept);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), MEMORY_SESSION_EXPIRED);
            EXPECT_EQ(counter.calls(), 0u) << "the denial was not remembered";
        }

        c.change();
        if (HasFatalFailure()) return;
        // The very next tick sees it.
        if (*c.owner_after != '\0') {
            auto after = tick(kept, c.owner_after);
            EXPECT_TRUE(after) << after.error();
        } else {
            auto after = tick(kept);
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error(), MEMORY_SESSION_UNAVAILABLE);
        }
        settle();
        if (account_state().signed_in) {
            ASSERT_TRUE(sign_out());
            settle();
        }
    }
}

// The offline laptop back on line: the remembered denial does not stop the
// renewal's retries. The check that reads the keyring again once the denial
// is due for a recheck asks the service again and finds it answering.
TEST_F(SessionRefreshTest, AnUnreachableServiceIsAskedAgainWhenTheDenialIsRechecked) {
    sign_in_and_let_expire();
    m_service->fail_next(Route::refresh, Fault::reset());
    auto kept = db();
    auto first = tick(kept);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), MEMORY_SESSION_EXPIRED);
    wait_for_renewal(1);
    ASSERT_EQ(m_service->requests(Route::refresh), 1u);

    // Ticks until the check passes, bounded well past the recheck interval.
    const auto give_up = std::chrono::steady_clock::now() + 8 * EXPIRED_SESSION_RECHECK_AFTER;
    Result<void> answer = first;
    while (!answer && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        answer = tick(kept);
        if (!answer) {
            ASSERT_EQ(answer.error(), MEMORY_SESSION_EXPIRED);
        }
    }
    // The retry's renewal ran beside a tick: the next tick passes.
    if (answer) {
        wait_for_renewal(2);
    }
    ASSERT_TRUE(answer) << answer.error();
    // One retry, not one a tick, and it renewed the session.
    EXPECT_EQ(m_service->requests(Route::refresh), 2u);
    EXPECT_EQ(account_state().status, "active");
}

// Regression: a renewal held the transition lock for its whole request, so
// while the service stalled it (up to the client's 20 s) the window's state,
// Memory, Messages and a chat turn waited for it, and an exit met its
// deadline. Each step here happens while the stand-in still holds the
// renewal's request: the lock is free, a second check answers at once, a
// second renewal waits for the first instead of sending the rotated token
// again, a sign-out wins over the renewal, and the exit ends the request.
TEST_F(SessionRefreshTest, AStalledRenewalHoldsNothingElse) {
    using namespace std::chrono_literals;
    // Waits (bounded) until `n` renewals reached the stand-in.
    const auto until_requests = [this](std::size_t n, std::future<Result<void>>& check) {
        while (m_service->requests(Route::refresh) < n && check.wait_for(5ms) != std::future_status::ready) {
        }
        ASSERT_EQ(m_service->requests(Route::refresh), n) << "the renewal's request reached the stand-in";
    };
    const auto stalled_check = [this] {
        m_service->fail_next(Route::refresh, Fault::delay_by(5min));
        return std::async(std::launch::async,
                          [] { return validate_memory_account_session_during_transition("account.7"); });
    };

    {
        SCOPED_TRACE("other work and a second check");
        sign_in_and_let_expire();
        const std::size_t before = m_service->requests(Route::refresh);
        auto first = stalled_check();
        until_requests(before + 1, first);
        {
            auto guard = authority::transition();
            ASSERT_TRUE(guard) << guard.error();
        }
        const auto second = validate_memory_account_session_during_transition("account.7");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), MEMORY_SESSION_EXPIRED);
        EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the stand-in still holds the request";
        EXPECT_TRUE(service::account_session_renewal_in_flight());

        // The exit: the request ends at once, not at the client's limit.
        service::stop_session_refresh();
        EXPECT_FALSE(service::account_session_renewal_in_flight());
        const auto ended = first.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), MEMORY_SESSION_EXPIRED);
        EXPECT_EQ(account_state().status, "active") << "a stall says nothing about the session";
        EXPECT_EQ(m_service->requests(Route::refresh), before + 1);
        install_session_refresher([](std::string_view ref) { (void)service::refresh_expired_account_session(ref); });
        ASSERT_TRUE(sign_out());
        settle();
    }
    {
        SCOPED_TRACE("the scheduled renewal");
        m_service->set_access_lifetime(8);
        ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
        m_service->set_access_lifetime(900);
        const std::size_t before = m_service->requests(Route::refresh);
        m_service->fail_next(Route::refresh, Fault::delay_by(5min));
        service::start_session_refresh();
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (m_service->requests(Route::refresh) == before && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(m_service->requests(Route::refresh), before + 1);
        {
            auto guard = authority::transition();
            ASSERT_TRUE(guard) << guard.error();
        }
        EXPECT_TRUE(service::account_session_renewal_in_flight());
        service::stop_session_refresh();
        EXPECT_FALSE(service::account_session_renewal_in_flight()) << "the exit ended the request";
        install_session_refresher([](std::string_view ref) { (void)service::refresh_expired_account_session(ref); });
        ASSERT_TRUE(sign_out());
        settle();
    }
    {
        SCOPED_TRACE("a second renewal waits for the first");
        sign_in_and_let_expire();
        const std::string expired = stored_access_token();
        const std::size_t before = m_service->requests(Route::refresh);
        m_service->fail_next(Route::refresh, Fault::delay_by(1s));
        auto first = std::async(std::launch::async,
                                [] { return validate_memory_account_session_during_transition("account.7"); });
        until_requests(before + 1, first);
        // The doorbell's or the account check's renewal after a 401.
        const auto renewed = service::refresh_stored_access_token(service::service_settings_from_environment(),
                                                                  SecretString(expired));
        ASSERT_TRUE(renewed) << renewed.error();
        ASSERT_TRUE(*renewed);
        EXPECT_EQ((*renewed)->reveal(), stored_access_token());
        EXPECT_NE(stored_access_token(), expired);
        EXPECT_TRUE(first.get());
        EXPECT_EQ(m_service->requests(Route::refresh), before + 1) << "the rotated token was sent once";
        ASSERT_TRUE(sign_out());
        settle();
    }
    {
        SCOPED_TRACE("a sign-out while the request is out");
        sign_in_and_let_expire();
        const std::size_t before = m_service->requests(Route::refresh);
        m_service->fail_next(Route::refresh, Fault::delay_by(2s));
        auto first = std::async(std::launch::async,
                                [] { return validate_memory_account_session_during_transition("account.7"); });
        until_requests(before + 1, first);
        ASSERT_TRUE(sign_out());
        EXPECT_FALSE(first.get());
        wait_for_renewal(before + 1);
        settle();
        EXPECT_FALSE(stored_session()) << "the renewal stored nothing after the sign-out";
        EXPECT_FALSE(account_state().signed_in);
        EXPECT_EQ(m_service->live_session_count(), 0u) << "no server session outlives the sign-out";
    }
}

TEST(SessionRefreshMarginTest, AQuarterOfWhatIsLeftAtMostAMinute) {
    using std::chrono::seconds;
    struct Case {
        seconds remaining;
        seconds margin;
    };
    const Case cases[] = {{seconds(900), seconds(60)}, {seconds(45), seconds(11)}, {seconds(8), seconds(2)},
                          {seconds(0), seconds(0)},     {seconds(-30), seconds(0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining.count());
        EXPECT_EQ(service::refresh_margin(c.remaining), c.margin);
    }
}

}  // namespace session_refresh_test
}  // namespace talix::accounts::sign_in::test
