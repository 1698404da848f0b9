// The whole desktop run in this process: the GTK application opens the main
// window on the interface, calls the setup step once and returns when it
// quits; it is assembled with its plugins, which commands find as a managed
// state; and what closing a window does is the window-event handler's to
// decide: a close it lets pass only closes that window, and the application
// exits when the handler asks for it or when its last window has closed.
#include "shell/desktop_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command.h"
#include "page_script.h"
#include "plugins/plugin_fixtures.h"
#include "shared_display.h"
#include "shell/plugins/notifications.h"
#include "shell/shell_plugins.h"

namespace talix::shell {
namespace desktop_app_test {

using testing::INVOKE_BODY;
using testing::iterate_until;
using testing::run_in_page;

// An application id of its own for every run, so neither a TALIX OS on the
// same session bus nor an earlier run of this program takes a launch over.
std::string private_application_id() {
    static std::atomic<int> runs = 0;
    return "com.corvantis.zirivuv.shelltest" + std::to_string(::getpid()) + "r" + std::to_string(++runs);
}

int run_with(DesktopOptions options) {
    options.application_id = private_application_id();
    std::vector<std::string> arguments = {"talix-os"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return run_desktop_shell(static_cast<int>(arguments.size()), argv.data(), std::move(options));
}

// Runs `scenario` once the application's event loop runs (the setup step is
// called before that, during the launch).
void once_running(std::function<void()> scenario) {
    auto* held = new std::function<void()>(std::move(scenario));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The shell's main window, found among the toplevels by its title.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* title = gtk_window_get_title(window);
        if (title != nullptr && std::string_view(title) == "TALIX OS" && gtk_window_get_application(window) != nullptr)
            found = window;
    }
    g_list_free(toplevels);
    return found;
}

void quit(GtkWindow* any_window_of_the_application) {
    g_application_quit(G_APPLICATION(gtk_window_get_application(any_window_of_the_application)));
}

// What the run-event handler heard, and whether the main window was still
// open at each event.
struct HeardEvent {
    ShellRunEvent event;
    bool main_window_open;
    bool operator==(const HeardEvent&) const = default;
};

std::function<void(ShellRunEvent, dispatcher::AppHandle&)> record_into(std::vector<HeardEvent>& heard) {
    return [&heard](ShellRunEvent event, dispatcher::AppHandle& app) {
        heard.push_back({event, app.window(MAIN_WINDOW_LABEL) != nullptr});
    };
}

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
        once_running([] { quit(main_window()); });
    };
    EXPECT_EQ(run_with(std::move(options)), 0);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_TRUE(main_window_open);
}

// The warm-up runs on a thread of its own from the start of the launch, so the
// setup step can find its work done (here it waits for it), and the run does
// not return before it has finished.
TEST(DesktopRun, TheWarmUpRunsOnItsOwnThreadBeforeSetupAndIsJoinedAtTheEnd) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();

    std::promise<std::string> started;
    auto started_on = started.get_future();
    std::promise<void> release;
    auto released = release.get_future();
    std::atomic<bool> finished = false;
    bool ready_at_setup = false;
    DesktopOptions options;
    options.warm_up = [&] {
        started.set_value(std::string(current_thread_name()));
        released.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    };
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>&) {
        ready_at_setup = started_on.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        once_running([&] {
            release.set_value();
            quit(main_window());
        });
    };
    EXPECT_EQ(run_with(std::move(options)), 0);
    EXPECT_TRUE(ready_at_setup);
    EXPECT_TRUE(finished) << "the run returned before the warm-up ended";
    ASSERT_EQ(started_on.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(started_on.get(), "talix-warm-up");
}

// ------------------------------------------------------------ plugins

// A command that takes the shell's plugins as a managed state.
Result<void> open_external_url(ShellPlugins& plugins, const std::string& url) { return plugins.open_url(url); }

TEST(DesktopRun, IsAssembledWithItsPluginsWhichCommandsReach) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();
    // The opener's browser is a stand-in that records what it was given.
    auto fakes = plugins::testing::FakePrograms::create();
    ASSERT_TRUE(fakes.has_value()) << fakes.error();
    ASSERT_TRUE((*fakes)->add("xdg-open").has_value());
    ASSERT_TRUE((*fakes)->add("notify-send").has_value());

    auto states = std::make_shared<dispatcher::StateRegistry>();
    DesktopOptions options;
    options.states = states;
    dispatcher::CommandTable table;
    table.push_back(dispatcher::command<&open_external_url>(
        "open_external_url", dispatcher::state<ShellPlugins>("plugins"), dispatcher::arg<std::string>("url")));
    options.commands.push_back(std::move(table));

    std::shared_ptr<ShellPlugins> registered_at_setup;
    Result<json::Value> page_answer = fail("the page was not asked");
    Result<void> notified = fail("no notification was sent");
    std::optional<plugins::NotificationRoute> notification_route;
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>&) {
        registered_at_setup = states->get<ShellPlugins>();
        once_running([&] {
            // The interface calls a command that takes the plugins, as any
            // page of the application would.
            GtkWindow* window = main_window();
            // The window holds its web view in an overlay (which also takes
            // the child views laid over it).
            GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
            auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(overlay)));
            if (iterate_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }))
                page_answer = run_in_page(
                    view, INVOKE_BODY,
                    {{"name", "open_external_url"}, {"args", R"({"url":"https://example.invalid/docs"})"}});
            // Notifications go through the running application itself.
            notification_route = plugins::current_notification_route();
            if (registered_at_setup) notified = registered_at_setup->notify("TALIX OS", "The shell is assembled.");
            quit(window);
        });
    };
    EXPECT_EQ(run_with(std::move(options)), 0);

    // Registered before the setup step runs, as the one managed state of its
    // type.
    ASSERT_NE(registered_at_setup, nullptr);
    EXPECT_EQ(states->get<ShellPlugins>(), registered_at_setup);
    // Launch at login with the shell's own settings.
    const auto& login = registered_at_setup->launch_at_login().settings();
    EXPECT_EQ(login.entry_name, "TALIX OS");
    EXPECT_EQ(login.arguments, std::vector<std::string>{"--background"});
    // The opener, reached from the page through the bridge and the dispatcher.
    ASSERT_TRUE(page_answer.has_value()) << page_answer.error();
    EXPECT_EQ(*page_answer, json::Value::parse(R"({"ok":null})"));
    EXPECT_EQ((*fakes)->arguments_of("xdg-open"), Result<std::vector<std::string>>(
                                                        std::vector<std::string>{"https://example.invalid/docs"}));
    EXPECT_TRUE(notified.has_value()) << notified.error();
    EXPECT_EQ(notification_route, plugins::NotificationRoute::Application);
    EXPECT_FALSE((*fakes)->was_started("notify-send"));
}

// ------------------------------------------------------------ closing windows

TEST(DesktopRun, ClosingTheMainWindowWhileAnotherIsOpenIsNoExit) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();

    std::vector<HeardEvent> heard;
    std::vector<HeardEvent> heard_after_main_closed;
    std::vector<std::string> close_requests;
    bool main_window_closed = false;
    DesktopOptions options;
    options.run_event = record_into(heard);
    // A handler that lets every close pass, as the companion does while it
    // is not registered.
    options.window_event = [&](const WindowEvent& event, WindowEventControl&, dispatcher::AppHandle&) {
        if (event.kind == WindowEvent::Kind::close_requested) close_requests.push_back(event.label);
    };
    std::shared_ptr<dispatcher::AppHandle> app;
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>& handle) {
        app = handle;
        once_running([&] {
            GtkWindow* main = main_window();
            // Another window of the application (a session window would do
            // the same) keeps it alive.
            GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_application_add_window(gtk_window_get_application(main), GTK_WINDOW(other));
            gtk_widget_show(other);

            gtk_window_close(main);
            main_window_closed = iterate_until([&] { return app->window(MAIN_WINDOW_LABEL) == nullptr; });
            heard_after_main_closed = heard;
            // Closing the last window ends the application.
            gtk_widget_destroy(other);
        });
    };
    EXPECT_EQ(run_with(std::move(options)), 0);

    EXPECT_TRUE(main_window_closed);
    EXPECT_EQ(close_requests, std::vector<std::string>{"main"});
    EXPECT_TRUE(heard_after_main_closed.empty()) << "closing the main window raised an exit event";
    EXPECT_EQ(heard, (std::vector<HeardEvent>{{ShellRunEvent::exit_requested, false}, {ShellRunEvent::exit, false}}));
}

TEST(DesktopRun, TheWindowEventHandlerMayCancelACloseAndAskForTheExit) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();

    std::vector<HeardEvent> heard;
    DesktopOptions options;
    options.run_event = record_into(heard);
    options.window_event = [](const WindowEvent& event, WindowEventControl& control, dispatcher::AppHandle&) {
        if (event.kind != WindowEvent::Kind::close_requested || event.label != MAIN_WINDOW_LABEL) return;
        control.prevent_close();
        control.request_exit(7);
    };
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>&) {
        once_running([] { gtk_window_close(main_window()); });
    };
    // The exit code the handler asked for is the run's.
    EXPECT_EQ(run_with(std::move(options)), 7);
    // The request came while the window was still open (the close was
    // cancelled), once, and the loop's end followed.
    EXPECT_EQ(heard, (std::vector<HeardEvent>{{ShellRunEvent::exit_requested, true}, {ShellRunEvent::exit, true}}));
}

TEST(DesktopRun, TheWindowEventHandlerMayHideTheWindowInsteadOfClosingIt) {
    auto display = testing::SharedDisplay::ensure();
    ASSERT_TRUE(display.has_value()) << display.error();

    std::vector<HeardEvent> heard;
    std::vector<HeardEvent> heard_while_hidden;
    std::optional<bool> visible_after_close;
    bool still_open_after_close = false;
    DesktopOptions options;
    options.run_event = record_into(heard);
    options.window_event = [](const WindowEvent& event, WindowEventControl& control, dispatcher::AppHandle&) {
        if (event.kind != WindowEvent::Kind::close_requested) return;
        control.prevent_close();
        control.hide_window();
    };
    std::shared_ptr<dispatcher::AppHandle> app;
    options.setup = [&](const std::shared_ptr<dispatcher::AppHandle>& handle) {
        app = handle;
        once_running([&] {
            GtkWindow* main = main_window();
            gtk_window_close(main);
            iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); }, std::chrono::seconds(20));
            visible_after_close = gtk_widget_get_visible(GTK_WIDGET(main)) == TRUE;
            still_open_after_close = app->window(MAIN_WINDOW_LABEL) != nullptr;
            heard_while_hidden = heard;
            quit(main);
        });
    };
    EXPECT_EQ(run_with(std::move(options)), 0);

    EXPECT_EQ(visible_after_close, false);
    EXPECT_TRUE(still_open_after_close);
    EXPECT_TRUE(heard_while_hidden.empty());
    // A quit from elsewhere still raises both events.
    EXPECT_EQ(heard, (std::vector<HeardEvent>{{ShellRunEvent::exit_requested, true}, {ShellRunEvent::exit, true}}));
}

}  // namespace desktop_app_test
}  // namespace talix::shell
