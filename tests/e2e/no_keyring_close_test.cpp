// A first start on a desktop without a keyring, in the real window: start-up
// stops before it makes anything, the stop screen says that nothing was made
// (there is no workspace it could have preserved), and closing the window
// still writes nothing. Regression: the phone sync of the exit and of the
// close request resolved the user profile, which made "users/registry.json"
// and an empty "users/default/" as the window closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace no_keyring_close_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr const char* NOTHING_MADE = "TALIX OS could not finish starting. Nothing was made on this computer.";

class NoKeyringWindowTest : public WindowTest {
protected:
    void SetUp() override {
        auto started = start_harness({});
        ASSERT_TRUE(started) << started.error();
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }
    // Everything the program keeps for this user lives below here.
    fs::path install_root() const { return m_harness->root() / "data" / "com.corvantis.zirivuv" / "TALIX_OS"; }
};

TEST_F(NoKeyringWindowTest, TheStopScreenSaysNothingWasMadeAndClosingItWritesNothing) {
    auto stopped = wait_until("the stop screen", [&]() -> Result<bool> {
        return TRY(texts(".startup-stopped .startup-message")) == std::vector<std::string>{NOTHING_MADE};
    });
    ASSERT_TRUE(stopped) << failure(stopped.error());
    auto heading = one_text("#startup-title");
    ASSERT_TRUE(heading) << heading.error();
    EXPECT_EQ(*heading, "Start-up stopped");
    screenshot("no-keyring-stop");
    EXPECT_FALSE(fs::exists(install_root() / "users"));

    // The user closes the window with its close button: the program goes
    // through its exit and ends.
    auto probe = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(probe) << probe.error();
    auto asked = (*probe)->request_close("TALIX OS");
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_TRUE(*asked) << "no window to close";
    auto ended = wait_until("the program ended", [&]() -> Result<bool> {
        return m_harness->programs_under_driver(BINARY).empty();
    });
    ASSERT_TRUE(ended) << ended.error() << "\nlog: " << m_harness->log_tail();
    EXPECT_FALSE(fs::exists(install_root() / "users" / "registry.json"));
    EXPECT_FALSE(fs::exists(install_root() / "users" / "default"));
    EXPECT_FALSE(fs::exists(install_root() / "users"));
}

}  // namespace no_keyring_close_test
}  // namespace talix::e2e
