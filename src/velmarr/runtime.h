// The one Velmarr runtime, held as managed state; copies of the shared
// pointer refer to one runtime. It owns the state store, the runs and
// background jobs in flight, the owner generations and the resource
// governor. Members may be called from any thread.
//
// Lock order, outermost first: the submission gate, the checkpoint gate,
// the memory account lease's locks (account-authority transition lock,
// memory session lock), the state lock, then either the generation lock or
// the process lock. A launch control's locks come after the process lock.
// The background-job lock is taken alone; shutdown takes the process lock
// and then the background-job lock, never both at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr {

class StateStore;
class LaunchControl;
class OwnedProcessTermination;
class ResourceGovernor;
struct StatePaths;

inline constexpr std::string_view PROCESS_LOCK_POISONED = "Velmarr process lock was poisoned.";
inline constexpr std::string_view GENERATION_LOCK_POISONED = "Velmarr generation lock was poisoned.";
inline constexpr std::string_view BACKGROUND_JOB_LOCK_POISONED = "Velmarr background-job lock was poisoned.";
inline constexpr std::string_view SHUTTING_DOWN = "TALIX OS is shutting down; queued work remains saved.";

// One session's run in flight. The cancel flag's identity names the run.
struct ActiveRun {
    std::string owner_account_ref;
    std::vector<std::string> request_ids;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<LaunchControl> launch;
};

// A background job whose process runs.
struct ActiveBackgroundJob {
    std::string owner_account_ref;
    std::string session_id;
    std::shared_ptr<OwnedProcessTermination> process;
};

// Whether the signed-in owner has acknowledged this computer for dispatch:
// true, false, or an error sentence.
using ConsentProbe = std::function<Result<bool>()>;

inline constexpr std::string_view CONSENT_REFUSAL =
    "Velmarr would start a coding CLI on this computer for this turn, running with the reach of the account that "
    "started TALIX, and you have not acknowledged this machine yet. Open Teams, read what a run started here is "
    "allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";
inline constexpr std::string_view CONSENT_LOCK_POISONED = "Velmarr consent lock was poisoned.";

// The production probe: asks the signed-in account's Teams document whether
// this computer was acknowledged (an error when nobody is signed in or the
// document cannot be read).
[[nodiscard]] ConsentProbe default_local_dispatch_consent();

// What a test may change about a runtime; production uses the defaults.
struct RuntimeOptions {
    // The governor (empty: one over the fixed capacity sample).
    std::shared_ptr<ResourceGovernor> governor{};
    // The consent probe (empty: default_local_dispatch_consent).
    ConsentProbe consent{};
    // The signed-in account's owner reference, none when nobody is signed
    // in (empty: asked of the memory command state).
    std::function<std::optional<std::string>()> signed_in_owner{};
};

class VelmarrRuntime : public std::enable_shared_from_this<VelmarrRuntime> {
public:
    // The runtime over the workspace at `root`, sharing `memory`, built in
    // start-up order: seed the skill catalog, recover the state file, fold
    // the journals, repair what the restart cut off, persist, then delete
    // the journals.
    [[nodiscard]] static Result<std::shared_ptr<VelmarrRuntime>> production(
        const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory);
    [[nodiscard]] static Result<std::shared_ptr<VelmarrRuntime>> create(
        const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory,
        RuntimeOptions options);

    ~VelmarrRuntime();
    VelmarrRuntime(const VelmarrRuntime&) = delete;
    VelmarrRuntime& operator=(const VelmarrRuntime&) = delete;

    [[nodiscard]] const StatePaths& paths() const;
    [[nodiscard]] StateStore& state();
    [[nodiscard]] ResourceGovernor& governor();
    [[nodiscard]] const std::filesystem::path& native_skill_path(std::string_view skill_id) const;
    [[nodiscard]] bool is_shutting_down() const;

    // Nothing when the owner acknowledged this computer; else the refusal
    // (or the probe's own error sentence).
    [[nodiscard]] Result<void> require_session_dispatch_consent();

    // The signed-in account's owner reference, if any.
    [[nodiscard]] std::optional<std::string> signed_in_owner();

    // Writes the whole store under the state lock.
    [[nodiscard]] Result<void> persist();

    // The owner's counter (inserting 0), and whether `generation` is it.
    [[nodiscard]] Result<std::uint64_t> owner_generation(std::string_view owner_account_ref);
    [[nodiscard]] bool generation_is_current(std::string_view owner_account_ref, std::uint64_t generation);

    // Registers a new run of the session (replacing any entry), its launch
    // control Reserved.
    [[nodiscard]] Result<ActiveRun> register_run(std::string_view session_id, std::string_view owner_account_ref,
                                                 std::vector<std::string> request_ids);
    // Removes the session's entry when it is this very run.
    void remove_run_control(std::string_view session_id, const std::shared_ptr<std::atomic<bool>>& cancel);
    // As remove_run_control unless the run was cancelled (the canceller
    // cleans up).
    void complete_run_control(std::string_view session_id, const std::shared_ptr<std::atomic<bool>>& cancel);
    [[nodiscard]] Result<std::vector<std::string>> active_run_sessions();

    // Keeps a running background job so that retirement and shutdown reach
    // it.
    [[nodiscard]] Result<void> register_background_job(std::string_view job_id, ActiveBackgroundJob job);
    [[nodiscard]] Result<std::size_t> active_background_job_count();

    // Cancels every launch, stops every turn child (bounded) and every
    // owned background job, then waits (bounded) for the turn workers to
    // end. When they all ended, settles now what the next start would repair
    // of what it cut off (interrupted turns and their native session ids,
    // stopped jobs) and deletes the stream journals the written store holds,
    // so that start has nothing to write. Safe to call more than once.
    void prepare_for_shutdown();

    // A turn worker's start and end, as shutdown counts them.
    void turn_worker_started();
    void turn_worker_ended();

    // Stops the launches, owned child processes and background jobs of the
    // account `owner_account_ref` before the desktop changes account and
    // settles its sessions. The caller holds the account-authority
    // transition lock.
    [[nodiscard]] Result<void> retire_account_under_transition(std::string_view owner_account_ref);
    // The same, giving the number of runs and jobs stopped.
    [[nodiscard]] Result<std::uint64_t> retire_account(std::string_view owner_account_ref);

    // Makes sure the active account's project and feature front door exists.
    [[nodiscard]] Result<void> ensure_kelda_project_front_door();

    // For tests of the poisoned sentences.
    void poison_process_lock_for_test();
    void poison_generation_lock_for_test();
    void poison_background_job_lock_for_test();

    struct Inner;
    [[nodiscard]] Inner& inner() noexcept { return *m_inner; }

private:
    explicit VelmarrRuntime(std::unique_ptr<Inner> inner);
    void stop_for_shutdown();
    void settle_for_exit();
    std::unique_ptr<Inner> m_inner;
};

}  // namespace talix::velmarr
