// The command state's account fence against a real workspace database, a
// real keyring and a real account session: who may pass, what is checked
// after the operation, and the later fences of a command that did outside
// work in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "accounts/account_session.h"
#include "command_fixture.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands::test {
namespace command_state_test {

namespace authority = accounts::authority;
using store::RuvekStore;

TEST(RuvekCommandStateConstruction, MigratesInPlaceAndReportsTheMigrationsOwnError) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    auto dir = talix::test::TempDir::create("talix-ruvek-state");
    ASSERT_TRUE(dir) << dir.error();
    talix::test::ScopedEnv env;

    // An initialised workspace: the schema is brought up to date in place,
    // and a second construction finds nothing to do.
    const auto root = dir->path() / "workspace";
    env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
    ASSERT_TRUE(workspace::initialize_workspace_at(root).has_value());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto state = integration::RuvekCommandState::production(root, nullptr);
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ((*state)->database_path(), root / "system" / "talix.db");
    }

    // A missing system folder is created; the migrations then meet a
    // database without the core tables and their own error comes back.
    const auto bare = dir->path() / "bare";
    auto refused = integration::RuvekCommandState::production(bare, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(bare / "system"));
    EXPECT_TRUE(refused.error().starts_with("Unable to apply Ondova migration")) << refused.error();

    // A root that is a file cannot hold the folder.
    const auto file_root = dir->path() / "a-file";
    std::FILE* f = std::fopen(file_root.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto no_folder = integration::RuvekCommandState::production(file_root, nullptr);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error(), integration::DIRECTORY_FAILED);
}

using RuvekFence = RuvekCommands;

TEST_F(RuvekFence, NobodySignedInOpensNoStore) {
    sign_out();
    bool ran = false;
    auto out = m_state->with_active_store([&](RuvekStore&, const ActiveAccountAuthority&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), authority::NO_ACTIVE_ACCOUNT);
    EXPECT_FALSE(ran);
    auto command = call("read_ruvek_runtime_snapshot");
    EXPECT_FALSE(command.ok);
    EXPECT_EQ(command.error(), authority::NO_ACTIVE_ACCOUNT);
}

TEST_F(RuvekFence, PassesTheCapturedAuthorityAndTheOperationsResult) {
    auto out = m_state->with_active_store([&](RuvekStore& store, const ActiveAccountAuthority& a) -> Result<std::string> {
        EXPECT_EQ(store.owner_account_ref(), "account.7");
        return a.owner_account_ref;
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "account.7");
    auto refused = m_state->with_active_store(
        [&](RuvekStore&, const ActiveAccountAuthority&) -> Result<int> { return fail("the operation's own sentence"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the operation's own sentence");
}

// The final check runs whatever the operation returned: an account change
// while the operation ran is what the caller sees, and a committed write
// stays.
TEST_F(RuvekFence, AnAccountChangeDuringTheOperationWins) {
    struct Case {
        const char* name;
        bool operation_fails;
    };
    for (const Case c : {Case{"operation succeeds", false}, Case{"operation fails", true}}) {
        SCOPED_TRACE(c.name);
        sign_in(7);
        const auto before = count("SELECT COUNT(*) FROM ruvek_conversations");
        auto out = m_state->with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
            EXPECT_TRUE(store.create_conversation(std::string("written before the change")));
            // A sign-in elsewhere, as the transition would leave the rows
            // (this thread holds the transition lock already).
            auto database = db();
            EXPECT_TRUE(database.execute("UPDATE account_state SET account_id = 8 WHERE id = 'default'"));
            EXPECT_TRUE(authority::synchronize_with_account_state(database));
            if (c.operation_fails) return fail("the operation's own sentence");
            return {};
        });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), authority::AUTHORITY_CHANGED);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversations"), before + 1);
    }
}

TEST_F(RuvekFence, AnExpiredSessionStopsBeforeTheStore) {
    accounts::session::AccountSessionSecret expired{
        7, SecretString(std::string_view("eyJhbGciOiJIUzI1NiJ9.cnV2ZWs.c2ln")),
        SecretString(std::string_view("rfr_ruvek_commands")), "Bearer", "2020-01-01T00:00:00Z",
        "2030-01-01T00:00:00Z"};
    ASSERT_TRUE(accounts::session::store_account_session(expired));
    bool ran = false;
    auto out = m_state->with_active_store([&](RuvekStore&, const ActiveAccountAuthority&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), accounts::MEMORY_SESSION_EXPIRED);
    EXPECT_FALSE(ran);
    auto opened = m_state->open_store_for_authority({"account.7", 7, 1});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), accounts::MEMORY_SESSION_EXPIRED);
    // Regression: sign-out and reconnect opened the store this way to cancel
    // the account's runs, so an expired session kept the user from signing
    // out. Their opening skips the session check.
    auto retiring = m_state->open_store_for_retirement({"account.7", 7, 1});
    ASSERT_TRUE(retiring) << retiring.error();
    EXPECT_TRUE(retiring->cancel_active_runs());
}

TEST_F(RuvekFence, FollowUpFenceRefusesAnotherAccountBeforeOpeningItsStore) {
    const auto first = m_state->with_active_store(
        [&](RuvekStore&, const ActiveAccountAuthority& a) -> Result<ActiveAccountAuthority> { return a; });
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(m_state->assert_authority_current(*first));

    sign_in(8);
    auto changed = m_state->assert_authority_current(*first);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), authority::AUTHORITY_CHANGED);

    bool ran = false;
    auto refused = m_state->with_follow_up_store(
        first->owner_account_ref, CHANGED_SAVING_SERVER, [&](RuvekStore&, const ActiveAccountAuthority&) -> Result<void> {
            ran = true;
            return {};
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CHANGED_SAVING_SERVER);
    EXPECT_FALSE(ran);
    // The new account's store was never opened, so it has no rows at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_identity WHERE owner_account_ref = 'account.8'"), 0);

    sign_out();
    auto nobody = m_state->with_follow_up_store(first->owner_account_ref, CHANGED_SAVING_SERVER,
                                                [&](RuvekStore&, const ActiveAccountAuthority&) -> Result<void> {
                                                    ran = true;
                                                    return {};
                                                });
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), authority::NO_ACTIVE_ACCOUNT);
    EXPECT_FALSE(ran);
}

TEST_F(RuvekFence, ProviderOAuthTokensNeverReachTheKeyring) {
    // The token storage has no payload under this reference: its own error
    // comes back, and the keyring was not asked (an entry planted there under
    // the same names is not what answers).
    ASSERT_TRUE(keyring::os_credential_store().set_password("TALIX_OS_PROVIDER_OAUTH_TOKEN", "oauth.ref", "planted"));
    auto token = m_state->credentials()->load("TALIX_OS_PROVIDER_OAUTH_TOKEN", "oauth.ref");
    EXPECT_FALSE(token.has_value() && token->reveal() == "planted");
    // A name that differs only in case is an ordinary keyring credential.
    ASSERT_TRUE(keyring::os_credential_store().set_password("talix_os_provider_oauth_token", "oauth.ref", "keyed"));
    auto keyed = m_state->credentials()->load("talix_os_provider_oauth_token", "oauth.ref");
    ASSERT_TRUE(keyed) << keyed.error();
    EXPECT_EQ(keyed->reveal(), "keyed");
}

}  // namespace command_state_test
}  // namespace talix::ruvek::commands::test
