// The runtime's shared record, seen by the runtime's own source files only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "velmarr/fences.h"
#include "velmarr/governor.h"
#include "velmarr/owned_process.h"
#include "velmarr/probes.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr {

inline constexpr std::string_view SUBMISSION_GATE_POISONED = "Velmarr submission gate was poisoned.";

// Longest text of an event field the runtime stores or emits (labels, log
// tails, errors).
inline constexpr std::size_t EVENT_TEXT_LIMIT = 20000;

// Writes one line to standard error: the prefix, then the error sanitised and
// cut to `limit` characters.
void report(std::string_view prefix, std::string_view error, std::size_t limit = 400);

// The status line of a session resting while its background jobs run.
std::string resting_text(std::uint64_t jobs);

// The text without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

// A session whose turn ended in memory while the write of that ending
// failed: the turn's own last line, the line that shows the failure
// instead, and whether its queue starts once the ending is stored.
struct UnsavedEnding {
    std::string owner;
    std::uint64_t generation = 0;
    std::string summary;
    std::string shown;
    bool start_next = false;
};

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
    // Phone runs that may neither be submitted nor keep running; taken
    // after the submission gate.
    Poisonable<std::set<ContinuityRunIdentity>> continuity_fences;
    PoisonableMutex job_scan_lock;
    PoisonableMutex probe_lock;
    // Each kind's last probe and when it was taken.
    Poisonable<std::map<RuntimeKind, std::pair<RuntimeProbe, std::chrono::steady_clock::time_point>>> runtime_probes;
    Poisonable<std::optional<CachedUsage>> usage_cache;
    std::atomic<bool> shutting_down{false};
    // Turn workers still running, their last step (recording how the turn
    // ended) included; shutdown waits for them so that none is cut off
    // while the process exits.
    std::mutex turn_workers_mutex;
    std::condition_variable turn_workers_done;
    std::size_t turn_workers = 0;
    // Endings not yet on disk by session id, and whether their writer thread
    // runs; both read and changed only under the state lock.
    std::map<std::string, UnsavedEnding, std::less<>> unsaved_endings;
    bool ending_writer_running = false;
    Poisonable<std::shared_ptr<const ConsentProbe>> consent;
    std::function<std::optional<std::string>()> signed_in_owner;
    // The last measurement of each SSH computer, taken at the given time.
    Poisonable<std::map<std::string, std::pair<RemoteHeadroom, std::chrono::steady_clock::time_point>, std::less<>>>
        remote_headroom;
};

}  // namespace talix::velmarr
