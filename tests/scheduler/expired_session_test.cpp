// The scheduler worker's tick on an account whose session expired and whose
// renewal was refused (reconnect required): the ticks stay quarantined and
// answer from the account rows alone, without reading the keyring on each
// tick, until a sign-in changes the account. Keyring traffic is counted as
// the calls this process sends to the suite's private keyring.
#include <gtest/gtest.h>

#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "scheduler/worker.h"
#include "scheduler_fixture.h"
#include "support/keyring_call_counter.h"

namespace talix::scheduler::testing {
namespace {

class ExpiredSessionTickTest : public SchedulerSuite {
protected:
    void tick() { worker::run_tick(*m_states, *m_state); }
    std::string status() {
        auto runtime = m_state->runtime();
        return runtime ? runtime->status : "<poisoned>";
    }
};

// Regression: with the session expired, every five-second tick read the
// keyring (the quiet path's check, then the whole tick's) to find the same
// expired record, for as long as the program ran.
TEST_F(ExpiredSessionTickTest, TicksOnARefusedExpiredSessionLeaveTheKeyringAloneUntilASignIn) {
    tick();
    ASSERT_EQ(status(), "ready");

    // What a refused renewal leaves: the expired record and the mark.
    auto stored = accounts::session::load_account_session();
    ASSERT_TRUE(stored) << stored.error();
    stored->expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(accounts::session::store_account_session(*stored));
    {
        auto database = db();
        auto marked = accounts::mark_account_reconnect_required(database, 7);
        ASSERT_TRUE(marked && *marked);
    }
    tick();
    EXPECT_EQ(status(), "quarantined");

    {
        talix::test::KeyringCallCounter counter;
        for (int i = 0; i < 30; ++i) {
            tick();
            ASSERT_EQ(status(), "quarantined");
        }
        EXPECT_EQ(counter.calls(), 0u);
    }

    // A new sign-in (its rows and its record) is seen by the next tick.
    sign_in(7);
    tick();
    EXPECT_EQ(status(), "ready");
}

}  // namespace
}  // namespace talix::scheduler::testing
