// A sign-in through the account-service stand-in prepares the agents'
// workspace folder of the home folder and says so on standard error under
// the "account activation" context; a failed sign-in prepares nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "workspace/default_workspace.h"

namespace talix::accounts::sign_in::test {
namespace agents_folder_test {

namespace fs = std::filesystem;

class SignInAgentsFolderTest : public AccountTransitionTest {
protected:
    void SetUp() override {
        AccountTransitionTest::SetUp();
        if (HasFatalFailure()) return;
        m_home = m_dir->path() / "home";
        fs::create_directory(m_home);
        m_env.set("HOME", m_home.string());
    }
    fs::path m_home;
};

TEST_F(SignInAgentsFolderTest, ASignInPreparesTheFolderAndReportsItOnStandardError) {
    ::testing::internal::CaptureStderr();
    auto refused = sign_in(ADA, "wrong password");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(lines.find("TALIX workspace ("), std::string::npos) << lines;
    EXPECT_FALSE(fs::exists(m_home / "TALIX OS"));

    ::testing::internal::CaptureStderr();
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_NE(lines.find("TALIX workspace (account activation): created 10 and refreshed 0 item(s)\n"),
              std::string::npos)
        << lines;
    auto agents = talix::test::read_text_file(m_home / "TALIX OS" / "AGENTS.md");
    ASSERT_TRUE(agents) << agents.error();
    EXPECT_EQ(*agents, std::string(workspace::AGENTS_MANAGED_BLOCK) + "\n");

    // Signing in again with everything in place prints nothing about it.
    ::testing::internal::CaptureStderr();
    auto again = sign_in(ADA, ADA_PASSWORD);
    lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(lines.find("TALIX workspace ("), std::string::npos) << lines;
    settle();
}

}  // namespace agents_folder_test
}  // namespace talix::accounts::sign_in::test
