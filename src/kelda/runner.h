// The Kelda setup tool runner: finds the packaged tool, builds its "check",
// "init" and "detect" command lines, runs it as a supervised child in its own
// process group under a deadline with bounded capture of both streams, and
// turns a failed run into one redacted sentence. The per-thread deadline
// (kelda_deadline) lets a caller bound every run it starts on its thread, and
// the per-thread stop (kelda_stop) lets the exit cut them short. Any
// thread; each run uses the calling thread plus two short reader threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process/child.h"
#include "process/command.h"
#include "kelda/text/failure.h"

namespace talix::kelda {

inline constexpr std::string_view TOOL_RELATIVE_PATH = "tools/talix_cli.py";
inline constexpr std::string_view TOOL_MISSING = "KELDA setup tools are missing from this TALIX OS installation";
inline constexpr std::string_view DEADLINE_EXPIRED = "KELDA operation deadline expired";
inline constexpr std::size_t CAPTURE_CAP = 65536;
inline constexpr std::size_t READ_PIECE = 8192;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{10};
inline constexpr int CHECK_LIMIT_SECONDS = 20;
inline constexpr int INIT_LIMIT_SECONDS = 30;
inline constexpr int DETECT_LIMIT_SECONDS = 5;

using Clock = std::chrono::steady_clock;

struct KeldaCheck {
    enum class Outcome { Verified, Rejected, Unconfigured, Failed };
    Outcome outcome = Outcome::Failed;
    std::string message;  // only for Failed
};

// This thread's shared deadline: every run started on it ends no later.
std::optional<Clock::time_point>& kelda_deadline();

// This thread's stop: once requested, a run started on it ends at once
// (its group killed) with STOPPED_FOR_EXIT, and no new run starts.
inline constexpr std::string_view STOPPED_FOR_EXIT = "KELDA operation stopped because TALIX OS is closing";
std::stop_token& kelda_stop();

// Sets the calling thread's stop for its lifetime and clears it after.
class ScopedKeldaStop {
public:
    explicit ScopedKeldaStop(std::stop_token stop) { kelda_stop() = std::move(stop); }
    ~ScopedKeldaStop() { kelda_stop() = {}; }
    ScopedKeldaStop(const ScopedKeldaStop&) = delete;
    ScopedKeldaStop& operator=(const ScopedKeldaStop&) = delete;
};

// Sets the calling thread's deadline for its lifetime and clears it after.
class ScopedKeldaDeadline {
public:
    explicit ScopedKeldaDeadline(Clock::time_point deadline) { kelda_deadline() = deadline; }
    ~ScopedKeldaDeadline() { kelda_deadline().reset(); }
    ScopedKeldaDeadline(const ScopedKeldaDeadline&) = delete;
    ScopedKeldaDeadline& operator=(const ScopedKeldaDeadline&) = delete;
};

// The tool under the resource folder when it is a safe regular file; else,
// in a development build only, the one of the source tree; else TOOL_MISSING.
// A tool that is a symbolic link, not a regular file, or writable by group
// or others is refused.
[[nodiscard]] Result<std::filesystem::path> kelda_cli_path(const std::optional<std::filesystem::path>& resource_dir);
// Whether `path` is a regular file (not a link) writable only by its owner.
[[nodiscard]] bool is_trusted_tool_file(const std::filesystem::path& path);

// The three command lines, ready to run (python3 through the host launcher).
[[nodiscard]] process::Command kelda_check_command(const std::filesystem::path& tool,
                                                   const std::filesystem::path& config_path,
                                                   std::string_view agent_id);
[[nodiscard]] process::Command kelda_init_command(const std::filesystem::path& tool, const std::filesystem::path& home,
                                                  const std::filesystem::path& config_path,
                                                  std::string_view runtime_id, std::optional<std::string_view> key);
[[nodiscard]] process::Command kelda_detect_command(const std::filesystem::path& tool,
                                                    const std::filesystem::path& home);

// Runs `command` with both streams captured, within `limit_seconds` or the
// thread's earlier deadline; at the deadline the whole group is killed.
[[nodiscard]] Result<KeldaChildOutput> run_kelda_child(process::Command command, int limit_seconds);

[[nodiscard]] KeldaCheck kelda_check(const std::filesystem::path& tool, const std::filesystem::path& config_path,
                                     std::string_view agent_id);
[[nodiscard]] Result<KeldaChildOutput> run_kelda_init(const std::filesystem::path& tool,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& config_path,
                                                      std::string_view runtime_id,
                                                      std::optional<std::string_view> key);

}  // namespace talix::kelda
