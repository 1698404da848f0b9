// The governed launch of a native runtime turn's tool: the account's
// execution policy applied to one launch (paused dispatch refused, the access
// level as the tool's launch mode) and, during a memory test, the tool wrapped
// in Bubblewrap with every excluded folder empty inside. Runs on the turn's
// thread; reads the policy afresh each time and shares nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "process/command.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/backends/execution_policy.h"

namespace talix::velmarr::execution_policy {

// Bubblewrap is used only from this path, never from the search path.
inline constexpr std::string_view BWRAP_PATH = "/usr/bin/bwrap";

struct GovernedLaunch {
    VelmarrExecutionPolicy policy;
    // Only "claude-code" and "codex" get one.
    std::optional<LaunchMode> launch_mode;

    // The command unchanged without a memory test; else a Bubblewrap command
    // (the whole file system bound, a private process-id namespace, killed
    // with its parent, an empty folder over each existing excluded source)
    // running it, with the same working folder and environment changes.
    // Errors: "Memory test isolation requires Bubblewrap on Linux.", "Memory
    // source unavailable.", "The TALIX workspace cannot be excluded." (a
    // source that is or holds the workspace folder, both with links
    // resolved).
    [[nodiscard]] Result<process::Command> isolate(process::Command command,
                                                   const std::filesystem::path& workspace) const;
};

// The account's policy for one launch of `runtime_id` from the workspace
// database under `root`. Errors: "Velmarr local dispatch is paused. Enable it
// in Velmarr Permissions.", "Invalid Velmarr permission settings.", "Choose
// Codex or Claude Code for these permissions." (another tool with a memory
// test or an access other than "full"), and the database's errors.
[[nodiscard]] Result<GovernedLaunch> governed_launch(const std::filesystem::path& root, std::string_view account_ref,
                                                     std::string_view runtime_id);

// As governed_launch, on the caller's connection.
[[nodiscard]] Result<GovernedLaunch> governed_launch_with_conn(storage::Connection& connection,
                                                               std::string_view account_ref,
                                                               std::string_view runtime_id);

}  // namespace talix::velmarr::execution_policy
