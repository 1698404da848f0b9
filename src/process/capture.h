// run_captured: runs a Command to completion while draining its standard
// output and standard error at the same time (one poll loop, no threads), each
// kept up to a byte cap, optionally feeding standard input and enforcing a
// deadline. Safe to call from any thread; each call owns its child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "process/child.h"

namespace talix::process {

class Command;

struct CaptureLimits {
    // The first this many bytes of each stream are kept; the rest is read and
    // dropped, so the child never blocks on a full pipe.
    std::size_t stdout_cap = 1024 * 1024;
    std::size_t stderr_cap = 1024 * 1024;
    // Bytes written to the child's standard input, which is then closed. When
    // absent the command's own stdin setting applies (a Stdio::pipe() there
    // gives the child an immediate end-of-file).
    std::optional<std::string> stdin_bytes;
    // When the child (with whatever keeps its pipes open) has not finished by
    // then, its group gets SIGTERM, `grace` to exit, then SIGKILL. Without a
    // deadline, a descendant that keeps a pipe open keeps the call waiting.
    std::optional<Deadline> deadline;
    std::chrono::milliseconds grace{2000};
    // When given, a true value stops the child as a passed deadline does
    // (looked at every CANCEL_POLL at least), and the output says so.
    const std::atomic<bool>* cancel = nullptr;
    // A stop requested here ends the run as the deadline does (checked at
    // least every 50 ms), so an owner that is shutting down need not wait
    // for a slow child.
    std::stop_token stop;
};

inline constexpr std::chrono::milliseconds CANCEL_POLL{50};

struct CapturedOutput {
    ExitStatus status = ExitStatus::exited(0);
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    // The deadline passed (or the stop was requested) and the group was
    // stopped.
    bool timed_out = false;
    // The caller's cancel flag was set and the group was stopped.
    bool cancelled = false;
    // Every stdin byte was accepted before the child closed its input.
    bool stdin_complete = true;
};

// Standard output and standard error are always piped, whatever the command
// says. Fails with the OS error text when the child cannot be started or a
// pipe cannot be read; the child's group is then killed and reaped.
[[nodiscard]] Result<CapturedOutput> run_captured(const Command& command, const CaptureLimits& limits);

}  // namespace talix::process
