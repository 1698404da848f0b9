// The desktop run: one GTK application per user session ("com.corvantis.zirivuv"),
// assembled with the plugins (shell_plugins.h), its main window
// on the embedded interface, and the worker pools and dispatcher behind the
// command bridge. Called once, from main, on the thread that becomes the main
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/command.h"
#include "dispatcher/state_registry.h"
#include "shell/shell_config.h"

namespace talix::shell {

class ShellPlugins;

// How long an exit may take once it has begun (the windows hidden, the exit
// steps run, the workers drained); past it the process ends where it
// stands.
inline constexpr std::chrono::seconds EXIT_DEADLINE{10};
// What a running instance that is ending answers a later launch: that
// launch waits for it to end (at most PREVIOUS_INSTANCE_WAIT) and starts on
// its own.
inline constexpr int INSTANCE_ENDING_STATUS = 75;
inline constexpr std::chrono::seconds PREVIOUS_INSTANCE_WAIT = EXIT_DEADLINE + std::chrono::seconds(5);

// The application-level events the run-event handler hears.
enum class ShellRunEvent {
    // An exit was asked for: by the window-event handler, by a quit (SIGTERM,
    // SIGINT) or by the last window closing. Never cancelled.
    exit_requested,
    exit,  // the event loop is ending
};

// A window event the window-event handler hears.
struct WindowEvent {
    enum class Kind {
        close_requested,  // the user or the window manager asked the window to close
    };
    Kind kind;
    // The window's label ("main", "velmarr-session-...").
    std::string label;
};

// What the window-event handler may do about the event it is handed. Valid
// only during that call, on the main thread.
class WindowEventControl {
public:
    virtual ~WindowEventControl() = default;
    // Keeps the window open: the close request is cancelled.
    virtual void prevent_close() = 0;
    // Hides the window (it stays open, and keeps the application running).
    virtual void hide_window() = 0;
    // Asks the application to exit with `code`: exit_requested is raised
    // now, and the event loop ends (raising exit) once this handler returns.
    virtual void request_exit(int code) = 0;
};

struct DesktopOptions {
    // The name the single-instance rule goes by on the session bus; tests
    // use one of their own so they never meet a running TALIX OS.
    std::string application_id = std::string(APPLICATION_ID);
    // Every subsystem's commands; a listed name that no table declares answers
    // "Command {name} not found".
    std::vector<dispatcher::CommandTable> commands;
    // The managed states commands take; an empty registry when null. The
    // shell registers its plugins here (as shell::ShellPlugins).
    std::shared_ptr<dispatcher::StateRegistry> states;
    // The plugins the shell is assembled with; null gives the standard
    // plugins with their standard settings.
    std::shared_ptr<ShellPlugins> plugins;
    // The setup step: called once per process, on the main thread, after the
    // main window of the first launch exists and before the event loop
    // handles anything else. Later launches of the program never call it.
    std::move_only_function<void(const std::shared_ptr<dispatcher::AppHandle>&)> setup;
    // Work the setup step will wait on that needs neither the window nor the
    // workspace (a connection to an outside service, say): started on a
    // thread of its own when the first launch starts up, so it runs while
    // the window is being built instead of after. It must give the setup
    // step the same outcome as if the step had done it itself. Joined when
    // the application ends.
    std::move_only_function<void()> warm_up;
    // The window-event handler, on the main thread, for every window the
    // shell opens. It decides what a close request does: untouched, the
    // window closes, and the application goes on while another window is
    // open (closing the last one ends it). Unset, every event passes so.
    std::function<void(const WindowEvent&, WindowEventControl&, dispatcher::AppHandle&)> window_event;
    // The run-event handler, on the main thread. Every exit raises
    // exit_requested at least once and then exit exactly once.
    std::function<void(ShellRunEvent, dispatcher::AppHandle&)> run_event;
};

// Runs the application until it quits and returns the process exit code.
// The first launch opens the main window; a later launch hands its arguments
// to the running instance (see handle_second_instance) and returns.
// "--automation" among the arguments allows WebDriver to drive the windows.
int run_desktop_shell(int argc, char** argv, DesktopOptions options);

}  // namespace talix::shell
