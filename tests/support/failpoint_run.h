// Crash tests: run a helper program (one linked with the failpoint variant of
// a library, see talix_failpoint_library) until a named failpoint stops it,
// then let the test reopen the data the program left and check nothing was
// lost. Main test thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/result.h"

namespace talix::test {

// Runs `argv` with TALIX_FAILPOINT arming `failpoint` for `action`, in this
// process's environment with `env_changes` applied (as environment_with).
// Succeeds only when the child stopped at that failpoint: it reported
// reaching it, then exited with failpoint::EXIT_CODE ("exit") or was ended by
// SIGABRT ("abort"). A child that ran to its end, stopped elsewhere or timed
// out is an error quoting its output.
[[nodiscard]] Result<void> run_to_failpoint(
    const std::vector<std::string>& argv, std::string_view failpoint, failpoint::Action action,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Runs `argv` as run_to_failpoint does, with `failpoint` armed to hold, and
// once the child says it reached it, kills it with SIGKILL there (kill -9,
// as a user or the system ends a program) and reaps it. Succeeds only when
// the child reached that failpoint and the kill ended it; a child that ran
// to its end, stopped elsewhere or did not get there within `timeout` is an
// error quoting its output.
[[nodiscard]] Result<void> kill_at_failpoint(
    const std::vector<std::string>& argv, std::string_view failpoint,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace talix::test
