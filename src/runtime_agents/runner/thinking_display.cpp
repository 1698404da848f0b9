#include "runtime_agents/runner/thinking_display.h"

#include <filesystem>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::runtime_agents::runner {
namespace {

constexpr std::size_t PROBE_OUTPUT_CAP = 8192;
constexpr std::string_view CACHE_POISONED = "thinking display cache lock is poisoned";

std::string cache_key(const std::string& executable) {
    return std::filesystem::path(executable).lexically_normal().string();
}

}  // namespace

ThinkingDisplayProbe::ThinkingDisplayProbe(Clock clock, std::chrono::milliseconds deadline)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_deadline(deadline) {}

bool ThinkingDisplayProbe::supported(const std::string& executable, const std::optional<std::string>& path_value,
                                     const std::optional<std::string>& home) {
    const std::string key = cache_key(executable);
    if (auto guard = m_lock.lock(CACHE_POISONED)) {
        const auto it = m_cache.find(key);
        if (it != m_cache.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(m_clock() - it->second.probed_at) < THINKING_PROBE_CACHE_TIME) {
            return it->second.supported;
        }
    }
    const bool result = probe(executable, path_value, home);
    if (auto guard = m_lock.lock(CACHE_POISONED)) m_cache[key] = Entry{m_clock(), result};
    return result;
}

bool ThinkingDisplayProbe::probe(const std::string& executable, const std::optional<std::string>& path_value,
                                 const std::optional<std::string>& home) const {
    process::Command command = host_process::host_command_with_path(
        executable, path_value ? std::optional<std::string_view>(*path_value) : std::nullopt);
    if (path_value) command.env("PATH", *path_value);
    if (home) command.env("HOME", *home);
    command.args({"--thinking-display", "__talix_probe__", "--version"});
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = PROBE_OUTPUT_CAP;
    limits.stderr_cap = PROBE_OUTPUT_CAP;
    limits.deadline = std::chrono::steady_clock::now() + m_deadline;
    limits.grace = std::chrono::milliseconds(200);
    auto captured = process::run_captured(command, limits);
    if (!captured || captured->timed_out) return false;
    std::string text;
    if (unicode::is_valid_utf8(captured->stdout_bytes)) text += captured->stdout_bytes;
    if (unicode::is_valid_utf8(captured->stderr_bytes)) text += captured->stderr_bytes;
    return text.find("--thinking-display") != std::string::npos && text.find("summarized") != std::string::npos;
}

bool claude_supports_thinking_display(const std::string& executable, const std::optional<std::string>& path_value,
                                      const std::optional<std::string>& home) {
    static ThinkingDisplayProbe probe;
    return probe.supported(executable, path_value, home);
}

}  // namespace talix::runtime_agents::runner
