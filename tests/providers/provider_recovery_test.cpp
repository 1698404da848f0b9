// What a stopped process leaves of provider credentials and the start-up that
// removes it, with a real workspace and keyring: an API-key save killed at
// each of its steps by a failpoint in a child process, then the start-up's
// reconciliation; and what that reconciliation must leave alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_credential_recovery.h"
#include "providers/provider_state.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::providers {
namespace provider_recovery_test {

using test::ProviderCommands;

class ProviderRecovery : public ProviderCommands {
protected:
    std::optional<std::string> cleanup_status(const std::string& ref) {
        return text("SELECT status FROM provider_cleanup_status WHERE owner_account_id = 7 AND credential_ref = '" +
                    ref + "'");
    }
    std::int64_t recorded(const std::string& ref) {
        return count("SELECT COUNT(*) FROM provider_secret_entries WHERE credential_ref = '" + ref + "'");
    }
};

// A key save stopped between its keyring write and its commit, between the
// commit and the clean-up of the key it replaced, or with that clean-up
// staged and nothing removed yet (also for a replaced key written before
// keys were recorded, which only its staged clean-up names): after the next
// start exactly one key of the provider is left, the one the state names.
TEST_F(ProviderRecovery, AKilledKeySaveLeavesOnlyTheKeyTheStateNamesAfterRestart) {
    struct Case {
        const char* failpoint;
        bool committed;        // the new key is the state's when the save stops
        bool staged;           // the replaced key's clean-up row is "pending"
        bool unrecorded_first; // the replaced key has no record (an older build wrote it)
    };
    const Case cases[] = {
        {"provider_setup.secret_stored", false, false, false},
        {"provider_setup.committed", true, false, false},
        {"provider_cleanup.staged", true, true, false},
        {"provider_cleanup.staged", true, true, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.failpoint) + (c.unrecorded_first ? " (unrecorded first key)" : ""));
        const std::string provider = "Crashcase" + std::to_string(i);
        const std::string prefix = "account:7:provider:crashcase" + std::to_string(i) + ":";

        const auto first = save_key(provider, "sk-first-" + std::to_string(i));
        ASSERT_TRUE(first.ok) << first.error();
        const std::string first_ref = first.value["provider"]["credentialRef"].get<std::string>();
        if (c.unrecorded_first) exec("DELETE FROM provider_secret_entries WHERE credential_ref = '" + first_ref + "'");

        auto env = s_keyring->child_environment();
        env.emplace_back("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        env.emplace_back("TALIX_TEST_PROVIDER_KEY", "sk-second-" + std::to_string(i));
        auto stopped = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_PROVIDERS_CRASH_HELPER), provider}, c.failpoint,
                                                     failpoint::Action::exit, env);
        ASSERT_TRUE(stopped) << stopped.error();

        // What the stopped save left: two keys, one of them named by nothing.
        const auto left = stored_key_refs(prefix);
        ASSERT_EQ(left.size(), 2u);
        const std::string named = stored_ref().value_or("");
        EXPECT_EQ(named == first_ref, !c.committed);
        EXPECT_EQ(cleanup_status(first_ref), c.staged ? std::optional<std::string>("pending") : std::nullopt);

        // The next start.
        EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
        EXPECT_EQ(stored_key_refs(prefix), std::vector<std::string>{named});
        EXPECT_EQ(stored_ref(), named);
        for (const std::string& ref : left) {
            if (ref == named) continue;
            EXPECT_EQ(cleanup_status(ref), "cleaned");
            EXPECT_EQ(recorded(ref), 0) << "the removed key is still recorded";
        }
        EXPECT_EQ(recorded(named), 1);
        if (c.committed) {
            auto secret = load_provider_secret(named);
            ASSERT_TRUE(secret) << secret.error();
            EXPECT_EQ(secret->reveal(), "sk-second-" + std::to_string(i));
        }

        // A second start has nothing more to do.
        EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
        EXPECT_EQ(stored_key_refs(prefix), std::vector<std::string>{named});
    }
}

// The reconciliation removes nothing whose disuse it cannot prove: a key of
// this account that the workspace never recorded (another workspace's), a
// recorded key of another account, a key whose save is still in progress,
// and the key the state names even when a clean-up of it was staged by a
// change that never committed. Nobody signed in: nothing happens at all.
TEST_F(ProviderRecovery, WhatTheStartUpCannotProveUnusedStays) {
    const auto live = save_key("Sweepcase", "sk-live");
    ASSERT_TRUE(live.ok) << live.error();
    const std::string live_ref = live.value["provider"]["credentialRef"].get<std::string>();

    const std::string foreign = provider_credential_id("Sweepcase", 7);
    ASSERT_TRUE(store_provider_secret(foreign, "sk-elsewhere"));
    const std::string other_account = provider_credential_id("Sweepcase", 8);
    ASSERT_TRUE(record_provider_secret_entry(m_root, 8, "Sweepcase", other_account));
    ASSERT_TRUE(store_provider_secret(other_account, "sk-account-8"));
    const std::string saving = provider_credential_id("Sweepcase", 7);
    std::optional<ProviderSaveInFlight> in_flight;
    in_flight.emplace(saving);
    ASSERT_TRUE(record_provider_secret_entry(m_root, 7, "Sweepcase", saving));
    ASSERT_TRUE(store_provider_secret(saving, "sk-being-saved"));
    {
        auto connection = db();
        auto state = load_provider_state_for_account(connection, 7);
        ASSERT_TRUE(state) << state.error();
        ASSERT_TRUE(stage_provider_cleanup(connection, *state));
    }

    EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
    for (const std::string& ref : {live_ref, foreign, other_account, saving}) {
        SCOPED_TRACE(ref);
        EXPECT_TRUE(key_present(ref));
    }
    EXPECT_EQ(cleanup_status(live_ref), "pending");
    EXPECT_EQ(stored_ref(), live_ref);

    // Signed out, nothing is looked at, not even the abandoned save.
    in_flight.reset();
    exec("UPDATE account_state SET signed_in = 0, account_id = NULL");
    exec("UPDATE ondova_account_authority SET active_account_ref = NULL, transition_state = 'signed_out'");
    EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
    EXPECT_TRUE(key_present(saving));

    // Back in, the save that ended without its commit is the only removal.
    sign_in(7);
    EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
    EXPECT_FALSE(key_present(saving));
    for (const std::string& ref : {live_ref, foreign, other_account}) {
        SCOPED_TRACE(ref);
        EXPECT_TRUE(key_present(ref));
    }
    EXPECT_EQ(recorded(saving), 0);
    EXPECT_EQ(recorded(other_account), 1);
}

}  // namespace provider_recovery_test
}  // namespace talix::providers
