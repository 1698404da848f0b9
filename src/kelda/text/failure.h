// The setup tool's output as the desktop reads it: a finished run's captured
// streams, and the one redacted sentence that describes a failed run. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "process/child.h"

namespace talix::kelda {

// The result of a finished run; each stream holds at most the first 65,536
// bytes the child wrote on it.
struct KeldaChildOutput {
    process::ExitStatus status = process::ExitStatus::exited(0);
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// "exit status: 3", or "signal: 9 (SIGKILL)".
[[nodiscard]] std::string kelda_exit_text(const process::ExitStatus& status);
// The last five lines of stderr and stdout joined by " | ", redacted and cut
// to 500 characters, after "KELDA tool failed (exit <status>): ".
[[nodiscard]] std::string kelda_child_failure(const KeldaChildOutput& output);
// Replaces node keys, secret-key and bearer/token values, and every run of
// 40 or more token characters with "[redacted]". Linear in the input.
[[nodiscard]] std::string redact_kelda_text(std::string_view text);

}  // namespace talix::kelda
