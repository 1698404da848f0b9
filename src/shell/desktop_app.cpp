#include "shell/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "dispatcher/byte_handoffs.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "shell/main_thread.h"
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

// An exit asked for by the window-event handler: the request is raised now
// and the event loop ends when control returns to it.
void exit_application(Desktop& desktop, int code) {
    desktop.exit_code = code;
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
        }
        return 0;
    }
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    desktop.plugins->second_instance(*desktop.shell->app(), arguments);
    return 0;
}

void on_shutdown(GApplication*, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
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

}  // namespace

int run_desktop_shell(int argc, char** argv, DesktopOptions options) {
    adopt_main_thread();
    Desktop desktop;
    desktop.options = std::move(options);
    desktop.automation = has_argument(argc, argv, AUTOMATION_ARGUMENT);

    // One instance per session bus: a later launch hands its arguments to the
    // running instance (the command-line signal there) and returns. Without a
    // reachable session bus every launch runs on its own.
    GtkApplication* application =
        gtk_application_new(desktop.options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    desktop.application = G_APPLICATION(application);
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &desktop);
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &desktop);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &desktop);
    const guint sigterm_source = g_unix_signal_add(SIGTERM, on_termination_signal, application);
    const guint sigint_source = g_unix_signal_add(SIGINT, on_termination_signal, application);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_source_remove(sigterm_source);
    g_source_remove(sigint_source);
    g_object_unref(application);
    return status != 0 ? status : desktop.exit_code;
}

}  // namespace talix::shell
