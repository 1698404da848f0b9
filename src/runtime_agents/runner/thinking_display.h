// Whether an installed Claude Code can show summarised thinking: its
// "--thinking-display" flag is probed once per executable, the answer kept
// for 600 seconds. The probe runs on the calling thread (a turn's runner
// thread, before the tool starts) and never holds the cache lock while the
// program runs. Any thread. Lock order: the cache lock is a leaf.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"

namespace talix::runtime_agents::runner {

// How long one answer is reused, and how long the probe program may run.
inline constexpr std::chrono::seconds THINKING_PROBE_CACHE_TIME{600};
inline constexpr std::chrono::seconds THINKING_PROBE_DEADLINE{10};

class ThinkingDisplayProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` tells the cache's age (the steady clock in production);
    // `deadline` bounds each probe run.
    explicit ThinkingDisplayProbe(Clock clock = {}, std::chrono::milliseconds deadline = THINKING_PROBE_DEADLINE);

    // Runs `executable --thinking-display __talix_probe__ --version` (PATH and
    // HOME set when given) unless a probe of the same path is younger than
    // 600 seconds; supported when the output names "--thinking-display" and
    // "summarized". Any failure (no start, time-out) means not supported.
    [[nodiscard]] bool supported(const std::string& executable, const std::optional<std::string>& path_value,
                                 const std::optional<std::string>& home);

private:
    struct Entry {
        std::chrono::steady_clock::time_point probed_at;
        bool supported;
    };
    bool probe(const std::string& executable, const std::optional<std::string>& path_value,
               const std::optional<std::string>& home) const;

    Clock m_clock;
    std::chrono::milliseconds m_deadline;
    PoisonableMutex m_lock;
    std::map<std::string, Entry> m_cache;  // guarded by m_lock; keyed by normalised path
};

// The process-wide probe the runner uses.
[[nodiscard]] bool claude_supports_thinking_display(const std::string& executable,
                                                    const std::optional<std::string>& path_value,
                                                    const std::optional<std::string>& home);

}  // namespace talix::runtime_agents::runner
