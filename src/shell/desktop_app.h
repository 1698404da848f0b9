// The desktop run: one GTK application per user session ("com.corvantis.zirivuv"),
// its main window on the embedded interface, and the worker pools and
// dispatcher behind the command bridge. Called once, from main, on the thread
// that becomes the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/command.h"
#include "dispatcher/state_registry.h"
#include "shell/shell_config.h"

namespace talix::shell {

// The application-level events the run-event handler hears.
enum class ShellRunEvent {
    exit_requested,  // the main window was asked to close, or the application to quit; never cancelled
    exit,            // the event loop is ending
};

struct DesktopOptions {
    // The name the single-instance rule goes by on the session bus; tests
    // use one of their own so they never meet a running TALIX OS.
    std::string application_id = std::string(APPLICATION_ID);
    // Every subsystem's commands; a listed name that no table declares answers
    // "Command {name} not found".
    std::vector<dispatcher::CommandTable> commands;
    // The managed states commands take; an empty registry when null.
    std::shared_ptr<dispatcher::StateRegistry> states;
    // The setup step: called once per process, on the main thread, after the
    // main window of the first launch exists and before the event loop
    // handles anything else. Later launches of the program never call it.
    std::move_only_function<void(const std::shared_ptr<dispatcher::AppHandle>&)> setup;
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
