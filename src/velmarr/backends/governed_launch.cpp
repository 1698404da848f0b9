#include "velmarr/backends/governed_launch.h"

#include <cstdlib>
#include <system_error>

#include "host_process/host_process.h"
#include "workspace/database.h"

namespace talix::velmarr::execution_policy {
namespace {

namespace fs = std::filesystem;

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto outer_part = outer.begin();
    auto inner_part = inner.begin();
    for (; outer_part != outer.end(); ++outer_part, ++inner_part) {
        if (outer_part->empty()) continue;  // a trailing separator
        if (inner_part == inner.end() || *inner_part != *outer_part) return false;
    }
    return true;
}

}  // namespace

Result<GovernedLaunch> governed_launch_with_conn(storage::Connection& connection, std::string_view account_ref,
                                                 std::string_view runtime_id) {
    GovernedLaunch launch;
    launch.policy = TRY(load_with_conn(connection, account_ref));
    if (!launch.policy.dispatch_enabled) {
        return fail("Velmarr local dispatch is paused. Enable it in Velmarr Permissions.");
    }
    if (runtime_id == "claude-code" || runtime_id == "codex") {
        if (launch.policy.access == "read-only") {
            launch.launch_mode = LaunchMode::ReadOnly;
        } else if (launch.policy.access == "workspace") {
            launch.launch_mode = LaunchMode::Workspace;
        } else if (launch.policy.access == "full") {
            launch.launch_mode = LaunchMode::Full;
        } else {
            return fail("Invalid Velmarr permission settings.");
        }
        return launch;
    }
    if (launch.policy.memory_test || launch.policy.access != "full") {
        return fail("Choose Codex or Claude Code for these permissions.");
    }
    return launch;
}

Result<GovernedLaunch> governed_launch(const fs::path& root, std::string_view account_ref,
                                       std::string_view runtime_id) {
    auto connection = TRY(workspace::open_database(root));
    return governed_launch_with_conn(connection, account_ref, runtime_id);
}

Result<process::Command> GovernedLaunch::isolate(process::Command command, const fs::path& workspace) const {
    if (!policy.memory_test) return command;
    std::error_code error;
    if (!fs::is_regular_file(fs::path(BWRAP_PATH), error)) {
        return fail("Memory test isolation requires Bubblewrap on Linux.");
    }
    const char* path_value = std::getenv("PATH");
    process::Command wrapper = host_process::host_command_with_path(
        BWRAP_PATH, path_value ? std::optional<std::string_view>(path_value) : std::nullopt);
    wrapper.args({"--die-with-parent", "--unshare-pid", "--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc",
                  "/proc"});

    // The workspace is compared with its links resolved: a workspace reached
    // through a link must not let a source that holds it be hidden.
    fs::path resolved_workspace = fs::weakly_canonical(workspace, error);
    if (error) resolved_workspace = workspace;
    for (const std::string& source : policy.excluded_sources) {
        std::error_code status_error;
        (void)fs::status(source, status_error);
        if (status_error) continue;
        std::error_code canonical_error;
        const fs::path canonical = fs::canonical(source, canonical_error);
        if (canonical_error) return fail("Memory source unavailable.");
        if (is_within(resolved_workspace, canonical) || is_within(workspace, canonical)) {
            return fail("The TALIX workspace cannot be excluded.");
        }
        wrapper.arg("--tmpfs");
        wrapper.arg(canonical.string());
    }
    wrapper.arg("--");
    wrapper.arg(command.program());
    wrapper.args(command.arguments());
    if (command.working_dir()) wrapper.current_dir(*command.working_dir());
    if (command.env_cleared()) wrapper.env_clear();
    for (const auto& [name, value] : command.env_edits()) {
        if (value) {
            wrapper.env(name, *value);
        } else {
            wrapper.env_remove(name);
        }
    }
    return wrapper;
}

}  // namespace talix::velmarr::execution_policy
