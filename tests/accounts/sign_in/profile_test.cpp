// The local-profile check of a sign-in: an account that another local
// profile of this computer already holds is not added to the active one, and
// its new server session is queued for revocation. Each case resolves the
// process-wide active profile, which ctest gives a process of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "accounts/sign_in/fixture.h"
#include "user_profiles/active_workspace.h"
#include "support/temp_dir.h"
#include "user_profiles/registry.h"

namespace talix::accounts::sign_in::test {
namespace profile_test {

class ProfileCheckTest : public AccountTransitionTest {
protected:
    // Profiles "default" (active) and "work", bound to `work_account` with
    // `label`; the active profile of this process is then "default".
    void set_up_profiles(std::optional<std::int64_t> default_account, std::int64_t work_account,
                         std::optional<std::string> label) {
        const auto data = m_dir->path() / "data";
        m_env.set("XDG_DATA_HOME", data.string());
        auto install = workspace::install_root();
        ASSERT_TRUE(install) << install.error();
        user_profiles::ProfileRegistry registry;
        registry.active_profile_id = "default";
        auto home = user_profiles::new_profile("default", "2026-01-01T00:00:00Z");
        if (default_account) {
            home.account_id = default_account;
            home.account_ref = "account." + std::to_string(*default_account);
        }
        auto work = user_profiles::new_profile("work", "2026-01-01T00:00:00Z");
        work.account_id = work_account;
        work.account_ref = "account." + std::to_string(work_account);
        work.label = std::move(label);
        registry.profiles = {home, work};
        ASSERT_TRUE(user_profiles::write_registry(*install, registry));
        auto resolved = user_profiles::active_workspace_root(*install);
        ASSERT_TRUE(resolved) << resolved.error();
        ASSERT_EQ(user_profiles::active_profile_id(), std::optional<std::string>("default"));
    }
};

TEST_F(ProfileCheckTest, AccountOfAnotherProfileWithALabelIsRefusedAndRevoked) {
    set_up_profiles(std::nullopt, 7, "Ada at work");
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    auto refused = sign_in(ADA, ADA_PASSWORD);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This Corvantis account already has a workspace on this PC (Ada at work). Open it "
                               "from Users instead of adding it again.");
    EXPECT_FALSE(stored_session());
    settle();
    expect_ledger_settled();
    EXPECT_EQ(m_service->live_session_count(), 0u);
}

TEST_F(ProfileCheckTest, AccountOfAnotherProfileWithoutALabelIsRefused) {
    set_up_profiles(std::nullopt, 7, std::nullopt);
    auto refused = sign_in(ADA, ADA_PASSWORD);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This Corvantis account already has a workspace on this PC. Open it from Users "
                               "instead of adding it again.");
    settle();
    expect_ledger_settled();
}

TEST_F(ProfileCheckTest, AccountOfTheActiveProfileItselfSignsIn) {
    set_up_profiles(7, 8, "Bea");
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->account.account_id, 7);
}

// A sign-in records its account on the active profile, with the account's
// e-mail as the label; the other profiles stay as they were.
TEST_F(ProfileCheckTest, ASignInBindsTheActiveProfileToItsAccount) {
    set_up_profiles(std::nullopt, 8, "Bea");
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->account.message.find("Users list"), std::string::npos) << signed_in->account.message;

    auto registry = user_profiles::read_registry(*workspace::install_root());
    ASSERT_TRUE(registry && *registry);
    ASSERT_EQ((*registry)->profiles.size(), 2u);
    const auto& home = (*registry)->profiles[0];
    EXPECT_EQ(home.account_id, 7);
    EXPECT_EQ(home.account_ref, "account.7");
    EXPECT_EQ(home.label, signed_in->account.email);
    EXPECT_EQ((*registry)->profiles[1].account_id, 8);
    EXPECT_EQ((*registry)->profiles[1].label, "Bea");
}

// A registry that cannot be read does not stop the sign-in: the account
// message says the user could not be recorded, and the file is left alone.
TEST_F(ProfileCheckTest, AFailedProfileClaimIsANoteOfASignInThatStands) {
    set_up_profiles(std::nullopt, 8, "Bea");
    const auto path = user_profiles::registry_path(*workspace::install_root());
    std::ofstream(path, std::ios::trunc) << "{not json";
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_TRUE(signed_in->account.signed_in);
    EXPECT_NE(signed_in->account.message.find("This user could not be recorded in the Users list: "),
              std::string::npos)
        << signed_in->account.message;
    EXPECT_EQ(talix::test::read_text_file(path).value_or(""), "{not json");
}

}  // namespace profile_test
}  // namespace talix::accounts::sign_in::test
