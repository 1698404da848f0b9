// The runtime's two short-memory caches: one probe per coding-agent runtime,
// fresh for five seconds, with at most one probe running at a time; and the
// latest usage rows the usage command collected, with the time they were
// stored. One set lives for the whole process (the runtime is one per
// process); tests make their own over a stand-in probe and clock. Any
// thread; no lock is held while a probe runs or a caller uses a copy.
//
// Lock order: the probe lock, then the cache lock. The usage lock is taken
// alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/models.h"
#include "velmarr/backends/usage.h"

namespace talix::velmarr {

// A probe stays fresh while its age in whole seconds is at most 4.
inline constexpr std::chrono::seconds RUNTIME_PROBE_FRESH_FOR{5};

struct CachedUsageRows {
    std::vector<ModelUsage> rows;
    std::uint64_t stored_at_ms = 0;
};

class RuntimeCaches {
public:
    using Prober = std::function<RuntimeProbe(RuntimeKind)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Over `probe_runtime` and the monotonic clock unless given.
    explicit RuntimeCaches(Prober prober = {}, Clock clock = {});
    RuntimeCaches(const RuntimeCaches&) = delete;
    RuntimeCaches& operator=(const RuntimeCaches&) = delete;

    // The runtime's probe: the cached one while fresh, else a new probe
    // (stored whatever it found). Never fails; a poisoned cache lock turns
    // the cache off for the call.
    [[nodiscard]] RuntimeProbe runtime_probe(RuntimeKind kind);
    // Installed and signed in, by runtime_probe.
    [[nodiscard]] bool runtime_available(RuntimeKind kind);
    // Drops the kind's entry, so that the next read probes again (after the
    // user started the tool's own sign-in).
    void forget_runtime_probe(RuntimeKind kind);

    // Replaces the usage rows, stamped now; dropped when the lock is
    // poisoned.
    void cache_usage(std::vector<ModelUsage> rows);
    // A copy of the last rows and their time; none before the first or when
    // the lock is poisoned.
    [[nodiscard]] std::optional<CachedUsageRows> cached_usage();

private:
    struct Entry {
        RuntimeProbe probe;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<RuntimeProbe> fresh(RuntimeKind kind);

    Prober m_prober;
    Clock m_clock;
    PoisonableMutex m_probe_lock;
    Poisonable<std::map<RuntimeKind, Entry>> m_probes;
    Poisonable<std::optional<CachedUsageRows>> m_usage;
};

// The process's caches.
[[nodiscard]] RuntimeCaches& runtime_caches();

}  // namespace talix::velmarr
