// An expired session whose renewal fails, as the scheduler's ticks see it:
// every tick asks the memory-session check twice (its quiet path on the
// connection it keeps, then the whole tick's own check), and must not read
// the keyring each time while nothing changed; a renewal, another process's
// sign-in and a sign-out are still seen by the next check. Keyring traffic is
// counted as the calls this process sends to the real keyring on the
// private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_state.h"
#include "accounts/service/session_refresh.h"
#include "accounts/sign_in/fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/keyring_call_counter.h"

namespace talix::accounts::sign_in::test {
namespace expired_session_test {

using Route = AccountServiceStandin::Route;
using Fault = AccountServiceStandin::Fault;

using talix::test::KeyringCallCounter;

class ExpiredSessionTest : public AccountTransitionTest {
protected:
    void SetUp() override {
        AccountTransitionTest::SetUp();
        if (HasFatalFailure()) return;
        install_session_refresher([](std::string_view ref) { (void)service::refresh_expired_account_session(ref); });
    }

    void TearDown() override {
        install_session_refresher({});
        AccountTransitionTest::TearDown();
    }

    // Signs Ada in with a session that lives a few seconds and waits until
    // it has expired (bounded by the expiry itself); sessions issued later
    // get the ordinary lifetime.
    void sign_in_and_let_expire() {
        m_service->set_access_lifetime(6);
        auto signed_in = sign_in(ADA, ADA_PASSWORD);
        ASSERT_TRUE(signed_in) << signed_in.error();
        m_service->set_access_lifetime(900);
        auto stored = stored_session();
        ASSERT_TRUE(stored);
        const auto expiry = session_expiry(*stored);
        ASSERT_TRUE(expiry);
        while (std::chrono::system_clock::now() <= *expiry)
            std::this_thread::sleep_until(*expiry + std::chrono::milliseconds(20));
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

    AccountState account_state() {
        auto connection = db();
        auto state = load_account_state(connection);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : AccountState{};
    }
};

// Regression: once the access token had expired and its renewal failed, every
// five-second tick read the keyring (several times) to find the same expired
// record, all night on a laptop that is offline.
TEST_F(ExpiredSessionTest, TicksWithRenewalsFailingReadTheKeyringOnlyWhenTheRenewalIsRetried) {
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
        EXPECT_EQ(account_state().status, c.status);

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

        m_service->refuse_refreshes(false);
        ASSERT_TRUE(sign_out());
        settle();
    }
}

TEST_F(ExpiredSessionTest, ARememberedDenialGivesWayToTheNextChange) {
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
        ASSERT_FALSE(tick(kept));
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

}  // namespace expired_session_test
}  // namespace talix::accounts::sign_in::test
