// A crash test's helper program run to its end with no failpoint armed, as
// the crash tests do after stopping it at one. Header-only: a test program
// that includes it links talix_process.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::test {

// Runs `argv` (the program first) within a minute; what it printed on
// standard output, or its standard error when it did not exit with 0.
inline Result<std::string> run_to_end(const std::vector<std::string>& argv) {
    process::Command command(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = TRY(process::run_captured(command, limits));
    if (!ran.status.success()) return fail(ran.stderr_bytes);
    return ran.stdout_bytes;
}

}  // namespace talix::test
