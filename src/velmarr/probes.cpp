#include "velmarr/probes.h"

#include "velmarr/runtime_inner.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view PROBE_CACHE_POISONED = "Velmarr runtime probe cache was poisoned.";
constexpr std::string_view USAGE_CACHE_POISONED = "Velmarr usage cache was poisoned.";

// A cached probe whose age in whole seconds is at most 4.
std::optional<RuntimeProbe> fresh_probe(VelmarrRuntime::Inner& inner, RuntimeKind kind) {
    auto found = inner.runtime_probes.with_locked(PROBE_CACHE_POISONED, [&](auto& probes) -> std::optional<RuntimeProbe> {
        auto entry = probes.find(kind);
        if (entry == probes.end()) return std::nullopt;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                          entry->second.second);
        if (age >= PROBE_FRESHNESS) return std::nullopt;
        return entry->second.first;
    });
    return found ? *found : std::nullopt;
}

}  // namespace

void forget_runtime_probe(VelmarrRuntime& runtime, RuntimeKind kind) {
    (void)runtime.inner().runtime_probes.with_locked(PROBE_CACHE_POISONED, [&](auto& probes) { probes.erase(kind); });
}

RuntimeProbe runtime_probe(VelmarrRuntime& runtime, RuntimeKind kind) {
    auto& inner = runtime.inner();
    if (auto cached = fresh_probe(inner, kind)) return *cached;
    // Callers that waited here find the probe the holder just stored. A
    // poisoned probe lock only loses the one-probe-at-a-time guarantee.
    const auto held = inner.probe_lock.lock(PROBE_CACHE_POISONED);
    if (auto cached = fresh_probe(inner, kind)) return *cached;
    RuntimeProbe probe = probe_runtime(kind);
    (void)inner.runtime_probes.with_locked(PROBE_CACHE_POISONED, [&](auto& probes) {
        probes.insert_or_assign(kind, std::make_pair(probe, std::chrono::steady_clock::now()));
    });
    return probe;
}

bool runtime_available_for_target(VelmarrRuntime& runtime, RuntimeKind kind) {
    const RuntimeProbe probe = runtime_probe(runtime, kind);
    return probe.installed && probe.authenticated;
}

void cache_usage(VelmarrRuntime& runtime, std::vector<ModelUsage> rows) {
    (void)runtime.inner().usage_cache.with_locked(USAGE_CACHE_POISONED, [&](auto& cache) {
        cache = CachedUsage{std::move(rows), now_ms()};
    });
}

std::optional<CachedUsage> cached_usage(VelmarrRuntime& runtime) {
    auto copy = runtime.inner().usage_cache.with_locked(USAGE_CACHE_POISONED, [](auto& cache) { return cache; });
    return copy ? *copy : std::nullopt;
}

}  // namespace talix::velmarr
