#include "shell/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "dispatcher/byte_handoffs.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "shell/main_thread.h"
#include "shell/single_instance.h"
#include "shell/shell_config.h"
#include "shell/shell_plugins.h"
#include "shell/web_shell.h"

namespace talix::shell {
namespace {

// What lives between the application's startup and shutdown signals, in the
// primary instance only.
struct Desktop {
    DesktopOptions options;
    GApplication* application = nullptr;
    bool automation = false;
    int exit_code = 0;
    bool exit_requested_raised = false;
    // Set when the exit begins; from then on a later launch is told to wait
    // for this process to end instead of being handed to it.
    bool ending = false;
    std::shared_ptr<ShellPlugins> plugins;
    std::shared_ptr<dispatcher::PoolExecutor> executor;
    std::unique_ptr<WebShell> shell;
    // Last, so it is joined before anything it might still reach goes.
    std::jthread warm_up;
};

// Runs `release` on the main loop once `delay` has passed: a handoff the page
// never fetched leaves memory on time, without a timer ticking while none is
// held.
void release_on_main_later(std::chrono::milliseconds delay, std::function<void()> release) {
    using Release = std::function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<Release*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Release(std::move(release)), [](gpointer data) { delete static_cast<Release*>(data); });
}

bool has_argument(int argc, char** argv, std::string_view wanted) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && wanted == argv[i]) return true;
    return false;
}

void raise_run_event(Desktop& desktop, ShellRunEvent event) {
    if (!desktop.options.run_event || !desktop.shell) return;
    if (event == ShellRunEvent::exit_requested) desktop.exit_requested_raised = true;
    try {
        desktop.options.run_event(event, *desktop.shell->app());
    } catch (...) {
        // The handler reports nothing and must never stop an exit.
    }
}

// The exit's deadline: once it passes, the process ends where it stands.
// Everything it writes commits in transactions and replaces files
// atomically, so an end here is no worse than a kill, which start-up
// already recovers from; a process that stays without a window would keep
// the session's name and swallow every later launch.
void arm_exit_deadline(int code) {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        std::thread([code] {
            set_current_thread_name("talix-exit-deadline");
            std::this_thread::sleep_for(EXIT_DEADLINE);
            std::fputs("TALIX OS did not finish exiting in time and ends now.\n", stderr);
            std::_Exit(code);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the exit goes on unbounded, as it always could.
    }
}

// The exit begins: the windows go from the screen at once, whatever the
// exit steps still wait for, and the deadline starts.
void begin_exit(Desktop& desktop) {
    if (desktop.ending) return;
    desktop.ending = true;
    if (desktop.shell) desktop.shell->hide_windows();
    arm_exit_deadline(desktop.exit_code);
}

// An exit asked for by the window-event handler: the request is raised now
// and the event loop ends when control returns to it.
void exit_application(Desktop& desktop, int code) {
    desktop.exit_code = code;
    begin_exit(desktop);
    raise_run_event(desktop, ShellRunEvent::exit_requested);
    g_application_quit(desktop.application);
}

class DesktopWindowEventControl final : public WindowEventControl {
public:
    DesktopWindowEventControl(Desktop& desktop, std::string_view label) : m_desktop(desktop), m_label(label) {}

    void prevent_close() override { m_close_prevented = true; }
    void hide_window() override {
        if (GtkWindow* window = m_desktop.shell->window(m_label)) gtk_widget_hide(GTK_WIDGET(window));
    }
    void request_exit(int code) override { exit_application(m_desktop, code); }

    bool close_prevented() const { return m_close_prevented; }

private:
    Desktop& m_desktop;
    std::string m_label;
    bool m_close_prevented = false;
};

// A window was asked to close: the window-event handler decides whether it
// stays open. The request is no exit by itself; the application ends when
// the handler asks for that or when its last window has closed.
bool on_close_requested(Desktop& desktop, std::string_view label) {
    if (!desktop.options.window_event || !desktop.shell) return false;
    DesktopWindowEventControl control(desktop, label);
    const WindowEvent event{WindowEvent::Kind::close_requested, std::string(label)};
    try {
        desktop.options.window_event(event, control, *desktop.shell->app());
    } catch (...) {
        // Nothing may unwind into GTK; what the handler did before it failed
        // still counts.
    }
    return control.close_prevented();
}

void on_startup(GApplication* application, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    if (desktop.options.warm_up)
        desktop.warm_up = start_named_thread("talix-warm-up", std::move(desktop.options.warm_up));
    desktop.executor = std::make_shared<dispatcher::PoolExecutor>(dispatcher::PoolExecutor::Options{}, post_to_main);
    auto states = desktop.options.states ? desktop.options.states : std::make_shared<dispatcher::StateRegistry>();
    // The shell's plugins, in their order: single instance (this
    // application's command-line handling, with the plugins' second-launch
    // callback), launch at login, dialogs, notifications and the opener.
    // Commands find them as a managed state.
    desktop.plugins = desktop.options.plugins ? desktop.options.plugins : std::make_shared<ShellPlugins>();
    if (!states->manage(desktop.plugins)) desktop.plugins = states->get<ShellPlugins>();
    // Bytes commands hand to the page through the interface scheme.
    auto handoffs = std::make_shared<dispatcher::ByteHandoffs>(release_on_main_later);
    if (!states->manage(handoffs)) handoffs = states->get<dispatcher::ByteHandoffs>();
    // Work a subsystem starts itself (an indexing pass, not a call) runs in
    // a lane of the same executor as the commands of that lane.
    states->manage(std::shared_ptr<dispatcher::Executor>(desktop.executor));
    auto dispatcher = dispatcher::Dispatcher::create(std::move(desktop.options.commands), std::move(states),
                                                     desktop.executor);
    if (!dispatcher) {
        std::fprintf(stderr, "error while building TALIX OS: %s\n", dispatcher.error().c_str());
        desktop.exit_code = 1;
        g_application_quit(application);
        return;
    }
    WebShell::Options options;
    options.automation = desktop.automation;
    options.application = GTK_APPLICATION(application);
    options.plugins = desktop.plugins;
    options.handoffs = std::move(handoffs);
    options.close_requested = [&desktop](std::string_view label) { return on_close_requested(desktop, label); };
    desktop.shell = WebShell::create(std::make_shared<const dispatcher::Dispatcher>(std::move(*dispatcher)), options);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    if (!desktop.shell) return desktop.exit_code;
    if (!g_application_command_line_get_is_remote(command_line)) {
        if (desktop.shell->window(MAIN_WINDOW_LABEL) == nullptr) {
            auto opened = desktop.shell->open_window(MAIN_WINDOW);
            if (!opened) {
                std::fprintf(stderr, "error while building TALIX OS: %s\n", opened.error().c_str());
                return 1;
            }
        }
        if (desktop.options.setup) {
            auto setup = std::move(desktop.options.setup);
            desktop.options.setup = nullptr;
            try {
                setup(desktop.shell->app());
            } catch (const std::exception& error) {
                // Nothing may unwind into GLib; the setup step reports its own
                // failures, so reaching here is a fault worth a line.
                std::fprintf(stderr, "TALIX OS setup step failed unexpectedly: %s\n", error.what());
            } catch (...) {
                std::fputs("TALIX OS setup step failed unexpectedly.\n", stderr);
            }
            // What the pages called while a step of the setup served them.
            desktop.shell->release_held_commands();
        }
        return 0;
    }
    // A launch that reaches an instance on its way out waits for it to end
    // and then starts on its own.
    if (desktop.ending) return INSTANCE_ENDING_STATUS;
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    // An instance whose main window has gone (closed while the instance went
    // on) opens it again for a launch that wants it; one started at login
    // changes nothing.
    const bool at_login = std::ranges::find(arguments, BACKGROUND_ARGUMENT) != arguments.end();
    if (!at_login && desktop.shell->window(MAIN_WINDOW_LABEL) == nullptr) {
        if (auto opened = desktop.shell->open_window(MAIN_WINDOW); !opened)
            std::fprintf(stderr, "TALIX OS could not open its window again: %s\n", opened.error().c_str());
    }
    desktop.plugins->second_instance(*desktop.shell->app(), arguments);
    return 0;
}

void on_shutdown(GApplication*, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    begin_exit(desktop);
    // An exit nobody asked for through the window-event handler (a quit, the
    // last window closing) still counts as a request first, so the exit
    // steps always see both events.
    if (!desktop.exit_requested_raised) raise_run_event(desktop, ShellRunEvent::exit_requested);
    raise_run_event(desktop, ShellRunEvent::exit);
    // Workers finish first (their answers are posted to the main context),
    // then the windows go.
    if (desktop.executor) desktop.executor->shutdown();
    desktop.shell.reset();
}

// SIGTERM and SIGINT end the application through its normal quit, so the exit
// sequence still winds the children and listeners down.
gboolean on_termination_signal(gpointer application) {
    g_application_quit(G_APPLICATION(application));
    return G_SOURCE_CONTINUE;
}

// Whether someone owns `name` on the session bus; false when the bus cannot
// be asked.
bool application_name_owned(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Waits, bounded, until the instance that owns the application's name has
// let it go; true when it did.
bool wait_for_previous_instance(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + PREVIOUS_INSTANCE_WAIT;
    while (application_name_owned(name)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace

int run_desktop_shell(int argc, char** argv, DesktopOptions options) {
    adopt_main_thread();
    Desktop desktop;
    desktop.options = std::move(options);
    desktop.automation = has_argument(argc, argv, AUTOMATION_ARGUMENT);

    // One instance per session bus: a later launch hands its arguments to the
    // running instance (the command-line signal there) and returns. Without a
    // reachable session bus every launch runs on its own. A running instance
    // that is ending does not answer, or answers INSTANCE_ENDING_STATUS: this
    // launch then waits for it to end and starts again, once.
    for (int attempt = 0;; ++attempt) {
        const bool last_attempt = attempt > 0;
        GtkApplication* application =
            gtk_application_new(desktop.options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        desktop.application = G_APPLICATION(application);
        g_signal_connect(application, "startup", G_CALLBACK(on_startup), &desktop);
        g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &desktop);
        g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &desktop);
        if (!last_attempt) {
            GError* error = nullptr;
            const bool registered = g_application_register(desktop.application, nullptr, &error) != FALSE;
            if (error != nullptr) g_error_free(error);
            const bool remote = registered && g_application_get_is_remote(desktop.application);
            int status = 0;
            if (remote) status = g_application_run(desktop.application, argc, argv);
            if (registered && !(remote && status != 0)) {
                if (remote) {
                    g_object_unref(application);
                    return status;
                }
                // The primary instance: run below as always.
            } else {
                g_object_unref(application);
                desktop.application = nullptr;
                PREVIOUS_INSTANCE_ENDED.store(wait_for_previous_instance(desktop.options.application_id));
                continue;
            }
        }
        const guint sigterm_source = g_unix_signal_add(SIGTERM, on_termination_signal, application);
        const guint sigint_source = g_unix_signal_add(SIGINT, on_termination_signal, application);
        const int status = g_application_run(G_APPLICATION(application), argc, argv);
        g_source_remove(sigterm_source);
        g_source_remove(sigint_source);
        g_object_unref(application);
        return status != 0 ? status : desktop.exit_code;
    }
}

}  // namespace talix::shell
