// The process-wide environment of the phone-run agents: the home folder, the
// host label shown to the phone, the settings of agent child processes, the
// replaceable operations (database, executables, probes, doorbell) and the
// 60-second cache of the parallel runtime probe. production() publishes one
// instance in a once-cell; tests build their own with make(). Any thread; the
// probe cache has its own leaf lock, never held while probing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::runtime_agents {

inline constexpr std::string_view NO_HOME_FOLDER = "TALIX OS could not find your home folder.";
inline constexpr std::string_view DEFAULT_HOST_LABEL = "Desktop";
inline constexpr std::chrono::seconds PRODUCTION_TURN_TIME_LIMIT{1800};
// A probe younger than this (whole seconds elapsed at most 59) is reused.
inline constexpr std::chrono::seconds PROBE_CACHE_LIFETIME{60};
// The runtimes in probe order.
inline constexpr std::string_view PROBED_RUNTIMES[] = {"claude", "codex", "grok"};

struct ProbeResult {
    std::string runtime_id;
    bool installed = false;
    bool ready = false;  // never true when not installed
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// The label from the two variables and the hostname file: COMPUTERNAME (or,
// only when it is unset or not UTF-8, HOSTNAME), then the file, then
// "Desktop"; each trimmed, blank counting as absent; the chosen value cut at
// its first ".".
[[nodiscard]] std::string host_label_from(const std::optional<std::string>& computername,
                                          const std::optional<std::string>& hostname,
                                          const std::filesystem::path& hostname_file);

class RuntimeAgentsEnv {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    std::filesystem::path home;
    std::string host_label;
    std::optional<std::string> path_override;  // PATH of agent children; inherited when absent
    std::chrono::seconds turn_time_limit = PRODUCTION_TURN_TIME_LIMIT;
    std::function<Result<storage::Connection>()> open_db;
    std::function<std::optional<std::string>()> resolve_claude;
    std::function<std::optional<std::string>()> resolve_codex;
    // (installed, ready) for "claude", "codex", "grok"; none for other ids.
    std::function<std::optional<std::pair<bool, bool>>(std::string_view runtime_id)> probe_runtime;
    // The turn-changed hook: rings the phone's doorbell with the turn id as
    // its seed, on a short-lived thread.
    std::function<void(std::string seed)> ring_doorbell;
    bool set_home = false;  // children get HOME = home
    MonotonicClock monotonic_now = [] { return std::chrono::steady_clock::now(); };

    // The shared instance, built on first use; NO_HOME_FOLDER when the
    // platform reports no home folder (a later call tries again).
    [[nodiscard]] static Result<std::shared_ptr<RuntimeAgentsEnv>> production();
    // An instance with the production operations for `home` and `host_label`,
    // not published; the caller may replace any member before sharing it.
    [[nodiscard]] static std::shared_ptr<RuntimeAgentsEnv> make(std::filesystem::path home, std::string host_label);

    // <home>/TALIX OS/Agents.
    [[nodiscard]] std::filesystem::path agents_root() const;
    // Three results in the order claude, codex, grok: from the cache when
    // it is younger than 60 s, else probed in parallel.
    [[nodiscard]] std::vector<ProbeResult> probe_runtimes();
    // Empties the cache; the next probe_runtimes probes afresh.
    void forget_probe_cache();

    struct ProbeCache {
        std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<ProbeResult>>> taken;
    };
    inline static constexpr std::string_view PROBE_CACHE_POISONED = "The runtime probe cache is unusable.";
    // The cache's lock, a leaf: nothing else is locked while it is held.
    Poisonable<ProbeCache>& probe_cache() { return m_probe_cache; }

private:
    Poisonable<ProbeCache> m_probe_cache;
};

// "Claude", "Codex", else "Grok" / "Claude Code", "Codex CLI", else "Grok CLI".
[[nodiscard]] std::string_view runtime_label(std::string_view runtime_id);
[[nodiscard]] std::string_view runtime_product(std::string_view runtime_id);

// The catalog entry of one probed runtime, keys in sorted order.
[[nodiscard]] json::Value runtime_entry(std::string_view runtime_id, bool installed, bool signed_in);

}  // namespace talix::runtime_agents
