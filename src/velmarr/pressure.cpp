#include "velmarr/pressure.h"

#include <cstdio>
#include <set>

#include "base/json.h"
#include "velmarr/backends/output.h"
#include "velmarr/governor.h"
#include "velmarr/jobs.h"
#include "velmarr/runtime_inner.h"

namespace talix::velmarr {

namespace {

void report(std::string_view prefix, std::string_view error, std::size_t limit) {
    const std::string line = std::string(prefix) + sanitize_output(error, limit) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool last_event_shows(const SessionRecord& record, std::optional<std::string_view> status, std::string_view message) {
    if (record.events.empty()) return false;
    const auto& last = record.events.back();
    if (!last.is_object() || last.value("kind", std::string()) != "resource_pressure") return false;
    if (status && last.value("status", std::string()) != *status) return false;
    return resource_reason_key(last.value("reason", std::string())) == resource_reason_key(message);
}

std::string resting_text(std::uint64_t jobs) {
    return "Resting — waiting on backend work (" + std::to_string(jobs) + " job" + (jobs == 1 ? "" : "s") + ")";
}

}  // namespace

void record_resource_pressure(SessionRecord& record, std::string_view message, bool deferred) {
    record.session.updated_at = now_ms();
    const std::string_view status = deferred ? "deferred" : "warned";
    if (deferred) record.session.last_line = std::string(QUEUED_FOR_RESOURCES);
    if (last_event_shows(record, status, message)) return;
    json::Value event = json::Value::object();
    event["kind"] = "resource_pressure";
    event["status"] = status;
    event["reason"] = std::string(message);
    (void)push_event(record, std::move(event));
}

void note_resource_strain(VelmarrRuntime& runtime, std::string_view owner, std::string_view session_id,
                          std::string_view message) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        VelmarrStore rollback = store;
        auto record = owned_session_mut(store, session_id, owner);
        if (!record) return;
        const auto before = (*record)->events.size();
        record_resource_pressure(**record, message, false);
        if ((*record)->events.size() == before) {
            store = std::move(rollback);
            return;
        }
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(rollback);
            const std::string line = "V.E.L.M.A.R.R. could not record low-resource warning: " +
                                     sanitize_output(written.error(), 200) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    });
}

void note_resource_pressure(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
                            std::string_view message) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        VelmarrStore rollback = store;
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return;
        if ((*record)->session.last_line == QUEUED_FOR_RESOURCES && last_event_shows(**record, std::nullopt, message)) {
            return;
        }
        record_resource_pressure(**record, message, true);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(rollback);
            report("V.E.L.M.A.R.R. could not persist resource pressure: ", written.error(), 400);
        }
    });
}

void defer_run_for_resource_pressure(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                     std::uint64_t generation, std::string_view session_id,
                                     const std::optional<QueuedTurn>& direct_turn, std::string_view message,
                                     const std::atomic<bool>& cancel) {
    auto wanted = [&] { return !cancel.load() && runtime.generation_is_current(owner_account_ref, generation); };
    if (!wanted()) return;
    auto& inner = runtime.inner();
    auto gate = inner.submission_gate.lock(SUBMISSION_GATE_POISONED);
    if (!gate) return;
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        if (!wanted()) return;
        VelmarrStore rollback = store;
        auto found = owned_session_mut(store, session_id, owner_account_ref);
        if (!found) return;
        SessionRecord& record = **found;
        if (!record.inflight_queued_batch.empty()) {
            std::set<std::string> orders;
            for (const auto& turn : record.inflight_queued_batch) {
                if (turn.work_order_id) orders.insert(*turn.work_order_id);
            }
            std::vector<QueuedTurn> queue = std::move(record.inflight_queued_batch);
            queue.insert(queue.end(), record.pending_turns.begin(), record.pending_turns.end());
            record.pending_turns = std::move(queue);
            record.inflight_queued_batch.clear();
            for (auto& order : record.work_orders) {
                if (!orders.contains(order.id)) continue;
                order.status = "queued";
                order.summary = "Waiting for safe system resources";
                order.updated_at = now_ms();
            }
        } else if (direct_turn) {
            bool queued = false;
            for (const auto& turn : record.pending_turns) queued = queued || turn.request_id == direct_turn->request_id;
            if (!queued) {
                remember_request_id(record, direct_turn->request_id);
                record.pending_turns.insert(record.pending_turns.begin(), *direct_turn);
            }
        }
        record.session.queued_count = record.pending_turns.size();
        record.session.status = running_background_job_count(record) > 0 ? "resting" : "idle";
        record_resource_pressure(record, message, true);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(rollback);
            report("V.E.L.M.A.R.R. could not preserve a resource-deferred turn: ", written.error(), 400);
        }
    });
}

void note_wake_refusal(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
                       std::string_view refusal) {
    if (refusal != CONSENT_REFUSAL) return;
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        VelmarrStore rollback = store;
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return;
        if (!(*record)->events.empty()) {
            const auto& last = (*record)->events.back();
            if (last.value("kind", std::string()) == "turn_done" && last.value("summary", std::string()) == refusal) {
                return;
            }
        }
        json::Value event = json::Value::object();
        event["kind"] = "turn_done";
        event["outcome"] = "error";
        event["summary"] = std::string(refusal);
        (void)push_event(**record, std::move(event));
        (*record)->session.last_line = "Background job finished — this computer is not acknowledged yet";
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(rollback);
            report("V.E.L.M.A.R.R. could not record a refused background wake: ", written.error(), 200);
        }
    });
}

Result<void> interrupt_session(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                               std::string_view session_id, std::string_view summary) {
    auto& inner = runtime.inner();
    const std::string owner(owner_account_ref);
    std::vector<std::string> resting_jobs;
    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        if (record->session.status != "resting") return {};
        for (const auto& job : record->background_jobs) {
            if (job.status == "running") resting_jobs.push_back(job.id);
        }
        return {};
    }));
    if (!resting_jobs.empty()) {
        for (const auto& job : resting_jobs) TRY(cancel_background_job(runtime, owner, session_id, job));
        return inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
            VelmarrStore rollback = store;
            SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
            record->session.status = "idle";
            record->session.last_line = "Stopped at your request";
            if (auto written = persist_store(inner.state->state_file(), store); !written) {
                store = std::move(rollback);
                return written;
            }
            return {};
        });
    }

    return inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        std::optional<ActiveRun> run;
        TRY(inner.active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& runs) {
            auto found = runs.find(session_id);
            if (found != runs.end() && found->second.owner_account_ref == owner) run = found->second;
        }));
        if (run) {
            TRY(run->launch->request_cancellation(*run->cancel));
            auto owned = TRY(run->launch->wait_for_owned_or_exited(STOP_CONFIRMATION));
            if (owned) TRY(owned->terminate_and_confirm(STOP_CONFIRMATION));
        }
        VelmarrStore rollback = store;
        SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
        const std::string status = record->session.status;
        if (status == "working" || status == "switching") {
            const std::uint64_t running = running_background_job_count(*record);
            record->session.status = running > 0 ? "resting" : "idle";
            record->session.last_line = running > 0            ? resting_text(running)
                                        : status == "switching" ? std::string("Model switch stopped")
                                                                : std::string(summary);
            if (status == "working") {
                json::Value event = json::Value::object();
                event["kind"] = "turn_done";
                event["outcome"] = "interrupted";
                event["summary"] = std::string(summary);
                event["resting"] = running > 0;
                (void)push_event(*record, std::move(event));
            } else {
                record->session.pending_model_id.reset();
            }
            if (auto written = persist_store(inner.state->state_file(), store); !written) {
                store = std::move(rollback);
                return written;
            }
        }
        if (run) runtime.remove_run_control(session_id, run->cancel);
        return {};
    });
}

}  // namespace talix::velmarr
