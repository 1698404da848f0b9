// The process-wide list of tool installations whose isolation probe passed
// (ISOLATION_PROBES), keyed by everything that could change the tool's
// behaviour: version text, the executable and the program it really runs
// (path, size, time, content digests), the model and the private Codex
// catalog. Tools that cannot be identified cheaply get no key and are probed
// every time. Any thread; the lock is held only for a scan or an append.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::ruvek::runtime_provider {

using Digest = std::array<std::uint8_t, 32>;

struct ProbeKey {
    std::string runtime;
    std::string version;
    std::filesystem::path executable;
    std::uint64_t executable_size = 0;
    std::optional<std::filesystem::file_time_type> executable_modified;
    Digest head_digest{};
    std::filesystem::path target;
    std::uint64_t target_size = 0;
    std::optional<std::filesystem::file_time_type> target_modified;
    Digest target_digest{};
    std::string model;
    std::optional<Digest> catalog_digest;

    friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

// None for shims, node or bun launchers, large or exec-less scripts and
// anything that cannot be read.
[[nodiscard]] std::optional<ProbeKey> probe_key(std::string_view runtime_id, std::string_view version,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& probe_root, std::string_view model);

// The mutex of ISOLATION_PROBES (exposed so its poisoned state can be
// handled and shown).
[[nodiscard]] PoisonableMutex& isolation_probes_lock();
// True when an equal key is listed; false also when the lock is poisoned.
[[nodiscard]] bool probe_cached(const ProbeKey& key);
// Appends; fails only when the lock is poisoned.
[[nodiscard]] Result<void> record_probe(ProbeKey key);

}  // namespace talix::ruvek::runtime_provider
