// The whole desktop run in this process: the GTK application opens the main
// window on the interface, calls the setup step once and returns when it quits.
#include "shell/desktop_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "dispatcher/app_handle.h"
#include "shared_display.h"

namespace talix::shell {
namespace {

TEST(DesktopRun, OpensTheMainWindowThenRunsSetupOnce) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();

    int setup_calls = 0;
    bool main_window_open = false;
    DesktopOptions options;
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>& app) {
        ++setup_calls;
        main_window_open = app->window("main") != nullptr;
        // The application quits once the loop runs; its windows close with it.
        g_idle_add(+[](gpointer) -> gboolean {
            g_application_quit(g_application_get_default());
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
    // An application id of its own, so a TALIX OS running on the same session
    // bus never takes this launch over.
    options.application_id = "com.corvantis.zirivuv.shelltest" + std::to_string(::getpid());
    std::vector<std::string> arguments = {"talix-os"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const int status = run_desktop_shell(static_cast<int>(arguments.size()), argv.data(), std::move(options));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_TRUE(main_window_open);
}

}  // namespace
}  // namespace talix::shell
