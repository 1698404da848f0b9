// The guarded Codex run: Codex answers only in a private home whose sign-in
// file is a link to the user's, after an MCP preflight lists no server and
// the working folder is found empty; afterwards the link is proved intact
// and the home removed. A link found changed trips a process-wide latch that
// stops every later Codex inference until the program restarts. Blocks the
// caller's thread (a blocking worker); the latch is one atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "ruvek/runtime_provider/bounded_process.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::chrono::seconds MCP_PREFLIGHT_LIMIT{5};

// CODEX_AUTH_STORAGE_COMPROMISED: false at start, set for good by a failed
// sign-in link verification.
[[nodiscard]] std::atomic<bool>& codex_auth_storage_compromised();

// The MCP preflight's arguments: "mcp", "list", "--json" and every "-c"
// pair of the inference arguments, in order.
[[nodiscard]] std::vector<std::string> mcp_preflight_args(const std::vector<std::string>& inference_args);

// Proves `home`/auth.json is still the link to `expected` and removes the
// home. A changed link trips the latch and answers the paused sentence; if
// the tool replaced the link by a file of its own (which may hold the only
// copy of a refreshed sign-in) that file is kept, 0600, in the program's
// state folder and the place is named on the standard-error line.
[[nodiscard]] Result<void> verify_and_remove_codex_home(const std::filesystem::path& home,
                                                        const std::filesystem::path& expected);

// Where a sign-in file found in place of the link is kept: XDG_STATE_HOME
// (else HOME/.local/state) joined with "TALIX OS/codex-sign-in".
[[nodiscard]] Result<std::filesystem::path> kept_sign_in_folder();

// Latch, preflight, empty working folder, the inference (`run` with its
// private home set to `home`), then always the link verification, whose
// error replaces any outcome. Standard output or one sentence.
[[nodiscard]] Result<std::string> run_guarded_codex(const std::filesystem::path& home,
                                                    const std::filesystem::path& expected, BoundedRun run);

}  // namespace talix::ruvek::runtime_provider
