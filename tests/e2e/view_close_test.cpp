// The end of a WebDriver session closes the program's window as its close
// button does, also when the program was started through a wrapper (a
// launcher script, a tracer in front of it) that the driver ends in its
// place: the program then ends by itself, within its exit deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/process_probe.h"

namespace talix::e2e {
namespace view_close_test {

using namespace std::chrono_literals;

// The program's exit deadline (10 s) with room for a loaded machine.
constexpr auto EXIT_WAIT = 40s;

class ViewCloseTest : public WindowTest {};

// Regression: no handler took the web view's close request, so after the
// driver had ended the wrapper the program went on with its window shown,
// its parent pid 1, until something killed it.
TEST_F(ViewCloseTest, TheProgramEndsWhenItsSessionEndsThroughAWrapper) {
    ASSERT_TRUE(start_harness({}));
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    const std::filesystem::path wrapper = m_harness->root() / "launch-talix-os";
    {
        // Not exec: the shell stays in front of the program, as a tracer does.
        std::ofstream out(wrapper);
        out << "#!/bin/sh\n'" << binary << "' \"$@\"\nexit $?\n";
    }
    ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
    ASSERT_TRUE(m_harness->open_session({"talix-os", wrapper.string(), {"--automation"}}, WAIT));
    ASSERT_TRUE(wait_until("start-up to end", [&]() -> Result<bool> {
        auto over = TRY(driver().execute(std::string(STARTUP_OVER_SCRIPT), json::array()));
        return over == true;
    }));
    const auto programs = m_harness->programs_under_driver(binary);
    ASSERT_EQ(programs.size(), 1u);
    const pid_t program = programs.front();

    (void)driver().delete_session();
    const bool ended = talix::test::wait_until_gone(program, EXIT_WAIT);
    if (!ended) ::kill(program, SIGKILL);
    EXPECT_TRUE(ended) << "the program still ran " << EXIT_WAIT.count() << " s after its session ended";
}

}  // namespace view_close_test
}  // namespace talix::e2e
