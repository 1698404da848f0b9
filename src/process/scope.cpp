#include "process/scope.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "process/helper_program.h"
#include "process/proc_stat.h"

namespace talix::process {

namespace {

// Read by threads that may outlive static destruction.
HelperProgram& scope_helper() {
    static auto* helper = new HelperProgram("talix-seat-scope");
    return *helper;
}

}  // namespace

void set_scope_program(std::filesystem::path program) { scope_helper().set(std::move(program)); }

std::optional<std::filesystem::path> scope_program() { return scope_helper().find(); }

Result<ScopedCommand> in_scope(const Command& command, std::chrono::milliseconds grace) {
    const auto scope = scope_program();
    if (!scope) return ScopedCommand{command, false};
    // Found here, against the tool's own PATH, so a missing tool fails the
    // start with the same text as before.
    const std::string program = TRY(command.resolve_program());
    Command scoped(scope->string());
    scoped.arg(std::to_string(grace.count()));
    scoped.arg(program);
    scoped.arg(command.arg0_setting().value_or(command.program()));
    scoped.args(command.arguments());
    if (command.working_dir()) scoped.current_dir(*command.working_dir());
    if (command.env_cleared()) scoped.env_clear();
    for (const auto& [name, value] : command.env_edits()) {
        if (value) scoped.env(name, *value);
        else scoped.env_remove(name);
    }
    scoped.set_stdin(command.stdin_setting());
    scoped.set_stdout(command.stdout_setting());
    scoped.set_stderr(command.stderr_setting());
    return ScopedCommand{std::move(scoped), true};
}

void kill_everything_below(pid_t scope, std::chrono::milliseconds settle) {
    if (scope <= 1) return;
    const auto give_up = std::chrono::steady_clock::now() + settle;
    std::set<pid_t> killed;
    for (;;) {
        const std::vector<pid_t> below = live_descendants(scope);
        if (below.empty()) return;
        bool found_new = false;
        for (const pid_t pid : below) {
            if (killed.insert(pid).second) found_new = true;
            ::kill(pid, SIGKILL);
        }
        // Only what was killed is left, dying: nothing more can appear, so
        // the wait for it to be gone may end.
        if (!found_new && std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(found_new ? 1 : 5));
    }
}

Result<ExitStatus> stop_scope(Child& child, std::chrono::milliseconds wait) {
    TRY(child.signal_group(SIGTERM));
    const bool exited = TRY(child.wait_until_exited(std::chrono::steady_clock::now() + wait));
    if (!exited) kill_everything_below(child.pid());
    // The scope has stopped what was below it, or it was killed just now;
    // what is left is its own group.
    TRY(child.signal_group(SIGKILL));
    return child.reaped_with_group();
}

}  // namespace talix::process
