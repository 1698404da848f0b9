// The real operations behind the start-up and exit sequences. The shell hands
// in the three things only it has (the resource folder, the single-instance
// guard and the account-commands flag); everything else is bound to the
// owning subsystems' functions. Built once on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.h"
#include "startup/run_events.h"
#include "startup/startup_sequence.h"

namespace talix::startup {

struct ShellBindings {
    // The application's resource folder, none when it does not resolve.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    // acquire_talix_desktop_single_instance_guard.
    std::function<Result<void>()> acquire_single_instance_guard;
    // Stores ACCOUNT_COMMANDS_ENABLED.
    std::function<void(bool enabled)> set_account_commands_enabled;
};

StartupSteps production_startup_steps(ShellBindings shell);

ExitSteps production_exit_steps();

}  // namespace talix::startup
