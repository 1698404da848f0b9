// Runs the `tailscale` command-line program, the desktop's only way to learn
// about Tailscale and to change its Serve configuration. Each run is one
// child in its own process group, found on PATH through the clean launcher,
// with both output pipes drained together, each up to a cap, and a deadline
// after which the whole group is killed. Nothing is kept between runs; any
// thread (a run holds its caller for at most the deadline plus the reaping).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "process/child.h"

namespace talix::ondova::transport {

inline constexpr std::chrono::milliseconds TAILSCALE_DEADLINE{8000};
// Far above the program's real JSON; more is a fault, never an answer.
inline constexpr std::size_t TAILSCALE_OUTPUT_CAP = 4 * 1024 * 1024;

inline constexpr std::string_view TAILSCALE_DEADLINE_ERROR = "Tailscale command exceeded its bounded deadline";

struct TailscaleRunLimits {
    std::chrono::milliseconds deadline = TAILSCALE_DEADLINE;
    std::size_t output_cap = TAILSCALE_OUTPUT_CAP;
};

struct TailscaleOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    process::ExitStatus status = process::ExitStatus::exited(0);
    // A stream went past the cap: the group was killed and the output is
    // incomplete; callers read it as unreadable output.
    bool oversized = false;
};

// The three command lines.
[[nodiscard]] std::vector<std::string> tailscale_status_arguments();
[[nodiscard]] std::vector<std::string> tailscale_serve_status_arguments();
[[nodiscard]] std::vector<std::string> tailscale_serve_setup_arguments(std::uint16_t listener_port);

// Runs `tailscale` with the arguments. An error means the program could not
// be run (not installed, not startable, a pipe failed, or the deadline
// passed); a non-zero exit is not an error here.
[[nodiscard]] Result<TailscaleOutput> run_tailscale_command(const std::vector<std::string>& arguments,
                                                            const TailscaleRunLimits& limits = {});

// The exit code to report: the code, or -1 when a signal ended the program.
[[nodiscard]] int reported_exit_code(const process::ExitStatus& status);

}  // namespace talix::ondova::transport
