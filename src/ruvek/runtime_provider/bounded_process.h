// The one way a coding-agent tool is run to completion: a child in its own
// process group with the runtime environment (optionally an isolated or a
// private home), a bounded standard input, standard output and standard
// error each drained on a thread of its own up to 4 MiB, a poll every 25 ms
// against a deadline and the caller's guard, and the whole group killed and
// reaped before the worker threads are joined. The caller's thread blocks
// for about the time limit at most; the guard runs on it only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/child.h"

namespace talix::process {
class Command;
}

namespace talix::ruvek::runtime_provider {

// Returns nothing while the caller's work may go on, else its sentence.
using Guard = std::function<Result<void>()>;

inline constexpr std::size_t RUN_INPUT_LIMIT = 1024 * 1024;
inline constexpr std::size_t RUN_OUTPUT_CAP = 4 * 1024 * 1024;
inline constexpr std::size_t COLLECT_CHUNK = 8192;
inline constexpr std::chrono::milliseconds RUN_POLL_INTERVAL{25};

// The placeholder key and the dead proxy an isolated run gets.
inline constexpr std::string_view PLACEHOLDER_API_KEY = "qzdummy-sandbox-marker-xyz";
inline constexpr std::string_view DEAD_PROXY = "http://127.0.0.1:9";

inline constexpr std::string_view RUN_TIMED_OUT =
    "Runtime inference timed out; no automatic provider fallback was attempted. Check that the tool can reach its "
    "model service (a slow or lost connection makes it retry), then try again.";
inline constexpr std::string_view RUN_FAILED = "Runtime request failed: check sign-in, quota, and model availability";
inline constexpr std::string_view RUN_OUTPUT_EXCEEDED = "Runtime output exceeded its limit";
inline constexpr std::string_view RUN_UNAVAILABLE = "Runtime is unavailable; check its installation and sign-in";
inline constexpr std::string_view RUN_THREAD_FAILED = "Runtime worker thread could not start";

// A started child the caller must stop: stop() kills its process group and
// reaps it, once; the destructor stops it too.
class OwnedChild {
public:
    explicit OwnedChild(process::Child child) : m_child(std::move(child)) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { stop(); }

    [[nodiscard]] process::Child& child() noexcept { return m_child; }
    [[nodiscard]] bool stopped() const noexcept { return m_stopped; }
    // SIGKILL to the group, then reap. The exit status when the reap
    // succeeded (the real one if the child had already exited).
    std::optional<process::ExitStatus> stop();

private:
    process::Child m_child;
    bool m_stopped = false;
    std::optional<process::ExitStatus> m_status;
};

struct BoundedRun {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string input;
    std::filesystem::path working_dir;
    std::chrono::nanoseconds time_limit{0};
    Guard guard;
    // A throw-away home and a network cut off at the proxy.
    std::optional<std::filesystem::path> isolation_home;
    // Read only with an isolation home: the probe listener standing in for
    // the Anthropic API.
    std::optional<std::uint16_t> probe_port;
    // The tool's home and XDG folders (wins over the isolation home).
    std::optional<std::filesystem::path> private_home;
    // Variables of the program's own environment this run gets besides the
    // runtime environment: a sign-in check asks with the user's key
    // variables, never a run that answers for TALIX Core. Only with no
    // isolation home, whose placeholder key they would replace.
    std::vector<std::string_view> passed_variables;
    // Reads the standard output of a run that exited in failure for the
    // tool's own account of it; a sentence it returns is the run's error in
    // place of RUN_FAILED's.
    std::function<std::optional<std::string>(std::string_view)> explain_failure;
};

// The command for `program` with the runtime environment and the variables
// of the two homes; arguments, folder and streams are the caller's.
[[nodiscard]] process::Command runtime_command(const std::filesystem::path& program,
                                               const std::optional<std::filesystem::path>& isolation_home,
                                               std::optional<std::uint16_t> probe_port,
                                               const std::optional<std::filesystem::path>& private_home);

// Standard output (at most 4 MiB) or one sentence.
[[nodiscard]] Result<std::string> bounded_process_inner(const BoundedRun& run);

// Reads `fd` in 8 KiB chunks until its end; a chunk that would take the
// kept bytes past 4 MiB sets `overflow` and ends reading (that chunk is not
// kept). Closes the descriptor; returns what was kept.
[[nodiscard]] std::string collect_bounded(UniqueFd fd, std::atomic<bool>& overflow);

// RUN_FAILED followed by how the tool ended and, when it wrote one, the last
// line of its error output, screened for credentials: "… availability (the
// tool ended with exit code 1; its last error line: "…")".
[[nodiscard]] std::string run_failed_sentence(const process::ExitStatus& status, const std::optional<std::string>& err);

}  // namespace talix::ruvek::runtime_provider
