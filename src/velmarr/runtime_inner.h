// The runtime's shared record, seen by the runtime's own source files only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/poisonable_mutex.h"
#include "velmarr/governor.h"
#include "velmarr/owned_process.h"
#include "velmarr/probes.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr {

inline constexpr std::string_view SUBMISSION_GATE_POISONED = "Velmarr submission gate was poisoned.";

struct VelmarrRuntime::Inner {
    std::filesystem::path root;
    StatePaths paths;
    std::map<std::string, std::filesystem::path> native_skill_paths;
    std::unique_ptr<StateStore> state;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    Poisonable<std::map<std::string, ActiveRun, std::less<>>> active_runs;
    Poisonable<std::map<std::string, ActiveBackgroundJob, std::less<>>> active_background_jobs;
    std::shared_ptr<ResourceGovernor> governor;
    Poisonable<std::map<std::string, std::uint64_t, std::less<>>> owner_generations;
    PoisonableMutex checkpoint_gate;
    PoisonableMutex submission_gate;
    PoisonableMutex job_scan_lock;
    PoisonableMutex probe_lock;
    // Each kind's last probe and when it was taken.
    Poisonable<std::map<RuntimeKind, std::pair<RuntimeProbe, std::chrono::steady_clock::time_point>>> runtime_probes;
    Poisonable<std::optional<CachedUsage>> usage_cache;
    std::atomic<bool> shutting_down{false};
    Poisonable<std::shared_ptr<const ConsentProbe>> consent;
    std::function<std::optional<std::string>()> signed_in_owner;
    // The last measurement of each SSH computer, taken at the given time.
    Poisonable<std::map<std::string, std::pair<RemoteHeadroom, std::chrono::steady_clock::time_point>, std::less<>>>
        remote_headroom;
};

}  // namespace talix::velmarr
