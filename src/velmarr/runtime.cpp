#include "velmarr/runtime.h"

#include "base/files.h"

#include <fmt/format.h>
#include <functional>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "memory/commands/state.h"
#include "teams/dispatch_consent.h"
#include "velmarr/backends/output.h"
#include "velmarr/front_door.h"
#include "velmarr/governor.h"
#include "velmarr/owned_process.h"
#include "velmarr/restart.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/journal.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/startup.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view AUTHORITY_CHANGED = "Stopped when account authority changed";

// The folder and every missing one above it are made owner-only (0700): they
// lie in the workspace, which other local users must not read.
Result<void> create_state_folder(const std::filesystem::path& folder, std::string_view what) {
    if (auto made = files::ensure_private_dir(folder); !made)
        return fail(fmt::format("Velmarr could not create its {}: {}", what, made.error()));
    return {};
}

}  // namespace

VelmarrRuntime::VelmarrRuntime(std::unique_ptr<Inner> inner) : m_inner(std::move(inner)) {}
VelmarrRuntime::~VelmarrRuntime() = default;

Result<std::shared_ptr<VelmarrRuntime>> VelmarrRuntime::production(
    const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory) {
    return create(root, std::move(memory), RuntimeOptions{});
}

Result<std::shared_ptr<VelmarrRuntime>> VelmarrRuntime::create(
    const std::filesystem::path& root, std::shared_ptr<memory::commands::MemoryCommandState> memory,
    RuntimeOptions options) {
    auto inner = std::make_unique<Inner>();
    inner->root = root;
    inner->native_skill_paths = TRY(seed_native_skill_catalog(root));
    inner->paths = StatePaths::under_workspace(root);
    TRY(create_state_folder(inner->paths.history_dir, "state directory"));
    TRY(create_state_folder(inner->paths.runtime_dir, "runtime directory"));
    TRY(create_state_folder(inner->paths.journal_dir, "stream journal"));
    // Recover, fold the journals, repair, persist, and only then delete the
    // journals (start_state_store keeps that order).
    inner->state = TRY(start_state_store(inner->paths, [&inner](VelmarrStore& store) -> Result<void> {
        repair_store_after_restart(store, inner->paths.runtime_dir, now_ms());
        return {};
    }));
    inner->memory = std::move(memory);
    inner->governor = options.governor ? std::move(options.governor) : std::make_shared<ResourceGovernor>();
    inner->signed_in_owner = std::move(options.signed_in_owner);
    *inner->consent.lock_ignoring_poison() = std::make_shared<const ConsentProbe>(
        options.consent ? std::move(options.consent) : default_local_dispatch_consent());
    return std::shared_ptr<VelmarrRuntime>(new VelmarrRuntime(std::move(inner)));
}

const StatePaths& VelmarrRuntime::paths() const { return m_inner->paths; }
StateStore& VelmarrRuntime::state() { return *m_inner->state; }
ResourceGovernor& VelmarrRuntime::governor() { return *m_inner->governor; }
bool VelmarrRuntime::is_shutting_down() const { return m_inner->shutting_down.load(); }

const std::filesystem::path& VelmarrRuntime::native_skill_path(std::string_view skill_id) const {
    static const std::filesystem::path none;
    auto found = m_inner->native_skill_paths.find(std::string(skill_id));
    return found == m_inner->native_skill_paths.end() ? none : found->second;
}

Result<void> VelmarrRuntime::persist() { return m_inner->state->persist(); }

std::optional<std::string> VelmarrRuntime::signed_in_owner() {
    if (m_inner->signed_in_owner) return m_inner->signed_in_owner();
    if (!m_inner->memory) return std::nullopt;
    auto owner = m_inner->memory->active_account_ref();
    return owner ? std::optional<std::string>(std::move(*owner)) : std::nullopt;
}

ConsentProbe default_local_dispatch_consent() { return teams::local_dispatch_acknowledged; }

Result<void> VelmarrRuntime::require_session_dispatch_consent() {
    auto probe = TRY(m_inner->consent.with_locked(CONSENT_LOCK_POISONED, [](auto& held) { return held; }));
    const bool acknowledged = TRY((*probe)());
    if (!acknowledged) return fail(std::string(CONSENT_REFUSAL));
    return {};
}

// ---- owner generations

Result<std::uint64_t> VelmarrRuntime::owner_generation(std::string_view owner_account_ref) {
    return m_inner->owner_generations.with_locked(GENERATION_LOCK_POISONED, [&](auto& generations) {
        return generations.try_emplace(std::string(owner_account_ref), 0).first->second;
    });
}

bool VelmarrRuntime::generation_is_current(std::string_view owner_account_ref, std::uint64_t generation) {
    auto current = m_inner->owner_generations.with_locked(GENERATION_LOCK_POISONED, [&](auto& generations) {
        auto found = generations.find(owner_account_ref);
        return (found == generations.end() ? 0 : found->second) == generation;
    });
    return current && *current;
}

// ---- run controls

Result<ActiveRun> VelmarrRuntime::register_run(std::string_view session_id, std::string_view owner_account_ref,
                                               std::vector<std::string> request_ids) {
    ActiveRun run{std::string(owner_account_ref), std::move(request_ids), std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<LaunchControl>()};
    TRY(m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED,
                                         [&](auto& runs) { runs.insert_or_assign(std::string(session_id), run); }));
    return run;
}

void VelmarrRuntime::remove_run_control(std::string_view session_id,
                                        const std::shared_ptr<std::atomic<bool>>& cancel) {
    (void)m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& runs) {
        auto found = runs.find(session_id);
        if (found == runs.end() || found->second.cancel != cancel) return;
        found->second.launch->mark_exited();
        runs.erase(found);
    });
}

void VelmarrRuntime::complete_run_control(std::string_view session_id,
                                          const std::shared_ptr<std::atomic<bool>>& cancel) {
    if (cancel->load(std::memory_order_seq_cst)) return;
    remove_run_control(session_id, cancel);
}

Result<std::vector<std::string>> VelmarrRuntime::active_run_sessions() {
    return m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED, [](auto& runs) {
        std::vector<std::string> ids;
        for (const auto& [id, run] : runs) ids.push_back(id);
        return ids;
    });
}

Result<void> VelmarrRuntime::register_background_job(std::string_view job_id, ActiveBackgroundJob job) {
    return m_inner->active_background_jobs.with_locked(
        BACKGROUND_JOB_LOCK_POISONED, [&](auto& jobs) { jobs.insert_or_assign(std::string(job_id), std::move(job)); });
}

Result<std::size_t> VelmarrRuntime::active_background_job_count() {
    return m_inner->active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED,
                                                       [](auto& jobs) { return jobs.size(); });
}

// ---- shutdown

namespace {

using StopStep = std::function<Result<void>()>;

// A run's child, once its worker has handed it over (or it has exited):
// SIGTERM to its group, the grace, then SIGKILL.
Result<void> stop_run_child(LaunchControl& launch) {
    auto owned = TRY(launch.wait_for_owned_or_exited(STOP_CONFIRMATION));
    if (owned) TRY(owned->terminate_and_confirm(STOP_CONFIRMATION));
    return {};
}

// Runs every stop at once, each on a thread of its own, so that children
// which ignore SIGTERM cost one grace period together rather than one each.
// A thread that cannot be started runs its stop here instead. The answers
// come back in the order of the steps.
std::vector<Result<void>> stop_all_at_once(std::vector<StopStep> stops) {
    std::vector<Result<void>> answers(stops.size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(stops.size());
        for (std::size_t i = 0; i < stops.size(); ++i) {
            try {
                threads.push_back(start_named_thread("velmarr-stop", [&, i] { answers[i] = stops[i](); }));
            } catch (const std::system_error&) {
                answers[i] = stops[i]();
            }
        }
    }
    return answers;
}

}  // namespace

void VelmarrRuntime::turn_worker_started() {
    std::lock_guard lock(m_inner->turn_workers_mutex);
    ++m_inner->turn_workers;
}

void VelmarrRuntime::turn_worker_ended() {
    std::lock_guard lock(m_inner->turn_workers_mutex);
    if (m_inner->turn_workers > 0) --m_inner->turn_workers;
    if (m_inner->turn_workers == 0) m_inner->turn_workers_done.notify_all();
}

void VelmarrRuntime::prepare_for_shutdown() {
    stop_for_shutdown();
    // Outside the submission gate: a worker's last steps may not wait for it.
    std::unique_lock lock(m_inner->turn_workers_mutex);
    const bool ended =
        m_inner->turn_workers_done.wait_for(lock, STOP_CONFIRMATION, [&] { return m_inner->turn_workers == 0; });
    lock.unlock();
    // A worker still running may write after this; its session is left to
    // the next start's repair.
    if (ended) settle_for_exit();
}

void VelmarrRuntime::settle_for_exit() {
    Inner& inner = *m_inner;
    // The repair the next start would make, made while the turns end: that
    // start then finds the store as it would leave it and writes nothing
    // (two flushes fewer at the start, where every one is waited for). A
    // crash still leaves the repair to the start.
    auto settled = inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        if (store.schema_version > CURRENT_SCHEMA_VERSION) return fail("a newer layout is never written back");
        VelmarrStore repaired = store;
        repair_store_after_restart(repaired, inner.paths.runtime_dir, now_ms());
        TRY(persist_store_if_changed(inner.state->state_file(), repaired));
        store = std::move(repaired);
        return {};
    });
    if (!settled) return;
    // The journals go only once the written store holds their events.
    (void)clear_recovered_stream_journals(inner.paths.runtime_dir, *inner.state);
}

void VelmarrRuntime::stop_for_shutdown() {
    auto gate = m_inner->submission_gate.lock("Velmarr submission gate was poisoned.");
    m_inner->shutting_down.exchange(true);

    std::vector<ActiveRun> runs;
    (void)m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& active) {
        for (auto& [id, run] : active) {
            (void)run.launch->request_cancellation(*run.cancel);
            runs.push_back(run);
        }
    });
    std::vector<std::shared_ptr<OwnedProcessTermination>> jobs;
    (void)m_inner->active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED, [&](auto& active) {
        for (auto& [id, job] : active) jobs.push_back(job.process);
    });
    // Turn children are stopped here too, each within a bounded wait, so
    // that none outlives the process even when its worker is slow to react.
    std::vector<StopStep> stops;
    for (const auto& run : runs) stops.push_back([launch = run.launch] { return stop_run_child(*launch); });
    for (const auto& job : jobs) {
        if (job) stops.push_back([job] { return job->terminate_and_confirm(STOP_CONFIRMATION); });
    }
    (void)stop_all_at_once(std::move(stops));
}

// ---- account retirement

Result<void> VelmarrRuntime::retire_account_under_transition(std::string_view owner_account_ref) {
    TRY(retire_account(owner_account_ref));
    return {};
}

Result<std::uint64_t> VelmarrRuntime::retire_account(std::string_view owner_account_ref) {
    const std::string owner(owner_account_ref);
    TRY(m_inner->owner_generations.with_locked(GENERATION_LOCK_POISONED, [&](auto& generations) {
        auto& counter = generations.try_emplace(owner, 0).first->second;
        if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    }));

    std::vector<std::pair<std::string, ActiveRun>> runs;
    TRY(m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& active) {
        for (const auto& [id, run] : active) {
            if (run.owner_account_ref == owner) runs.emplace_back(id, run);
        }
    }));
    for (auto& [id, run] : runs) TRY(run.launch->request_cancellation(*run.cancel));
    std::vector<StopStep> run_stops;
    for (auto& [id, run] : runs) run_stops.push_back([launch = run.launch] { return stop_run_child(*launch); });
    for (auto& stopped : stop_all_at_once(std::move(run_stops))) TRY(std::move(stopped));

    std::map<std::string, ActiveBackgroundJob> removed;
    TRY(m_inner->active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED, [&](auto& active) {
        for (auto it = active.begin(); it != active.end();) {
            if (it->second.owner_account_ref == owner) {
                removed.insert(active.extract(it++));
            } else {
                ++it;
            }
        }
    }));
    std::optional<std::string> first_job_failure;
    std::vector<StopStep> job_stops;
    for (auto& [id, job] : removed) {
        if (job.process) job_stops.push_back([process = job.process] { return process->terminate_and_confirm(STOP_CONFIRMATION); });
    }
    for (auto& stopped : stop_all_at_once(std::move(job_stops))) {
        if (!stopped && !first_job_failure) first_job_failure = std::move(stopped).error();
    }

    TRY(m_inner->state->with_locked([&](VelmarrStore& store) -> Result<void> {
        VelmarrStore rollback = store;
        const std::uint64_t now = now_ms();
        for (auto& [id, record] : store.sessions) {
            if (record.owner_account_ref != owner) continue;
            for (auto& job : record.background_jobs) {
                if (job.status != "running" || !removed.contains(job.id)) continue;
                job.status = "cancelled";
                job.finished_at = now;
                job.exit_code = std::nullopt;
                json::Value event = json::Value::object();
                event["kind"] = "job";
                event["jobId"] = job.id;
                event["label"] = sanitize_output(job.label, EVENT_TEXT_LIMIT);
                event["status"] = "cancelled";
                event["exitCode"] = nullptr;
                event["durationMs"] = now > job.started_at ? now - job.started_at : 0;
                event["logTail"] = sanitize_output(read_log_tail(job.log_path), EVENT_TEXT_LIMIT);
                (void)push_event(record, std::move(event));
            }
            refresh_background_job_count(record);
            const std::uint64_t running = record.session.background_job_count;
            if (!record.inflight_queued_batch.empty()) {
                std::vector<QueuedTurn> queue = std::move(record.inflight_queued_batch);
                queue.insert(queue.end(), std::make_move_iterator(record.pending_turns.begin()),
                             std::make_move_iterator(record.pending_turns.end()));
                record.pending_turns = std::move(queue);
                record.inflight_queued_batch.clear();
                record.session.queued_count = record.pending_turns.size();
            }
            auto& status = record.session.status;
            if (status == "working" || status == "switching") {
                status = running > 0 ? "resting" : "idle";
                record.session.last_line = running > 0 ? resting_text(running) : std::string(AUTHORITY_CHANGED);
                json::Value event = json::Value::object();
                event["kind"] = "turn_done";
                event["outcome"] = "interrupted";
                event["summary"] = AUTHORITY_CHANGED;
                event["resting"] = running > 0;
                (void)push_event(record, std::move(event));
            } else if (status == "resting" && running == 0) {
                status = "idle";
                record.session.last_line = std::string(AUTHORITY_CHANGED);
            }
            record.session.pending_model_id.reset();
        }
        account_model_mut(store, owner).pending_model_id.reset();
        if (auto written = persist_store(m_inner->state->state_file(), store); !written) {
            store = std::move(rollback);
            return written;
        }
        return m_inner->active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& active) {
            for (const auto& [id, run] : runs) {
                auto found = active.find(id);
                if (found == active.end() || found->second.cancel != run.cancel) continue;
                found->second.launch->mark_exited();
                active.erase(found);
            }
        });
    }));
    if (first_job_failure) return fail(std::move(*first_job_failure));
    return static_cast<std::uint64_t>(runs.size() + removed.size());
}

Result<void> VelmarrRuntime::ensure_kelda_project_front_door() {
    if (!m_inner->memory) return fail("Sign in to TALIX OS before using Velmarr.");
    TRY(ensure_kelda_front_door(*m_inner->memory));
    return {};
}

void VelmarrRuntime::poison_process_lock_for_test() { m_inner->active_runs.lock_ignoring_poison().poison(); }
void VelmarrRuntime::poison_generation_lock_for_test() { m_inner->owner_generations.lock_ignoring_poison().poison(); }
void VelmarrRuntime::poison_background_job_lock_for_test() {
    m_inner->active_background_jobs.lock_ignoring_poison().poison();
}

void report(std::string_view prefix, std::string_view error, std::size_t limit) {
    const std::string line = std::string(prefix) + sanitize_output(error, limit) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string resting_text(std::uint64_t jobs) {
    return fmt::format("Resting — waiting on backend work ({} job{})", jobs, jobs == 1 ? "" : "s");
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    const auto begin = text.find_first_not_of(SPACE);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(SPACE) - begin + 1);
}

}  // namespace talix::velmarr
