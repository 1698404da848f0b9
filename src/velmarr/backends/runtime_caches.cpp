#include "velmarr/backends/runtime_caches.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view CACHE_POISONED = "Velmarr runtime probe cache was poisoned.";
constexpr std::string_view PROBE_POISONED = "Velmarr runtime probe lock was poisoned.";
constexpr std::string_view USAGE_POISONED = "Velmarr usage cache was poisoned.";

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

RuntimeCaches::RuntimeCaches(Prober prober, Clock clock)
    : m_prober(prober ? std::move(prober) : Prober([](RuntimeKind kind) { return probe_runtime(kind); })),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<RuntimeProbe> RuntimeCaches::fresh(RuntimeKind kind) {
    auto probes = m_probes.lock(CACHE_POISONED);
    if (!probes) return std::nullopt;
    const auto found = (*probes)->find(kind);
    if (found == (*probes)->end()) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(m_clock() - found->second.at);
    if (age >= RUNTIME_PROBE_FRESH_FOR) return std::nullopt;
    return found->second.probe;
}

RuntimeProbe RuntimeCaches::runtime_probe(RuntimeKind kind) {
    if (auto cached = fresh(kind)) return std::move(*cached);
    // One probe at a time; a broken probe lock only loses that guarantee.
    auto one_at_a_time = m_probe_lock.lock(PROBE_POISONED);
    if (auto cached = fresh(kind)) return std::move(*cached);
    RuntimeProbe probe = m_prober(kind);
    if (auto probes = m_probes.lock(CACHE_POISONED)) (**probes)[kind] = Entry{probe, m_clock()};
    return probe;
}

bool RuntimeCaches::runtime_available(RuntimeKind kind) {
    const RuntimeProbe probe = runtime_probe(kind);
    return probe.installed && probe.authenticated;
}

void RuntimeCaches::forget_runtime_probe(RuntimeKind kind) {
    if (auto probes = m_probes.lock(CACHE_POISONED)) (*probes)->erase(kind);
}

void RuntimeCaches::cache_usage(std::vector<ModelUsage> rows) {
    auto usage = m_usage.lock(USAGE_POISONED);
    if (!usage) return;
    **usage = CachedUsageRows{std::move(rows), wall_clock_ms()};
}

std::optional<CachedUsageRows> RuntimeCaches::cached_usage() {
    auto usage = m_usage.lock(USAGE_POISONED);
    if (!usage) return std::nullopt;
    return **usage;
}

RuntimeCaches& runtime_caches() {
    static RuntimeCaches caches;
    return caches;
}

}  // namespace talix::velmarr
