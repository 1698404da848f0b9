// Whether a coding-agent tool is usable right now, asked often and answered
// from a short-lived cache: one probe per runtime kind at most every five
// seconds, and at most one probe running in the whole runtime. Beside it the
// latest usage rows the usage command collected. Lock order: the probe lock,
// then the probe cache's lock; neither is held while a probe's child runs
// except the probe lock. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "velmarr/backends/discovery.h"
#include "velmarr/backends/models.h"
#include "velmarr/backends/usage.h"
#include "velmarr/runtime.h"

namespace talix::velmarr {

// A probe younger than this is answered from the cache.
inline constexpr std::chrono::seconds PROBE_FRESHNESS{5};

struct CachedUsage {
    std::vector<ModelUsage> rows;
    std::uint64_t captured_at_ms = 0;
};

// The probe of `kind`, fresh or cached; never fails (a failed probe says so
// in its flags and detail).
[[nodiscard]] RuntimeProbe runtime_probe(VelmarrRuntime& runtime, RuntimeKind kind);
// Drops the cached probe of `kind`, so that the next read probes again (the
// user has just started the tool's own sign-in).
void forget_runtime_probe(VelmarrRuntime& runtime, RuntimeKind kind);
// Whether the probe of `kind` finds the tool installed and signed in.
[[nodiscard]] bool runtime_available_for_target(VelmarrRuntime& runtime, RuntimeKind kind);

// Replaces the usage cache with `rows`, stamped now.
void cache_usage(VelmarrRuntime& runtime, std::vector<ModelUsage> rows);
// A copy of the cache; none before the first cache_usage or when its lock
// is poisoned.
[[nodiscard]] std::optional<CachedUsage> cached_usage(VelmarrRuntime& runtime);

}  // namespace talix::velmarr
