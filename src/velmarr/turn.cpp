#include "velmarr/turn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/command.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/checkpoints.h"
#include "velmarr/child_output.h"
#include "velmarr/interview_plan.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/backends/skill_activation.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/prompt_pieces.h"
#include "velmarr/backends/stream_parser.h"
#include "velmarr/jobs.h"
#include "velmarr/pressure.h"
#include "velmarr/prompt.h"
#include "memory/commands/lease.h"
#include "velmarr/state/conversation.h"
#include "velmarr/restart.h"
#include "velmarr/routing.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/journal.h"
#include "velmarr/state/work_orders.h"
#include "velmarr/target.h"
#include "velmarr/unsaved_endings.h"
#include "base/failpoint.h"
#include "velmarr/state/write_all.h"

namespace talix::velmarr {

namespace {

// The shared status change of the orders `ids`, which also recounts the
// session's open orders.
void set_work_order_status(SessionRecord& record, const std::set<std::string>& ids, std::string_view status,
                           const std::optional<std::string>& summary) {
    update_work_orders(record, std::vector<std::string>(ids.begin(), ids.end()), status, summary);
}

std::set<std::string> work_order_ids(const std::vector<QueuedTurn>& turns) {
    std::set<std::string> ids;
    for (const auto& turn : turns) {
        if (turn.work_order_id) ids.insert(*turn.work_order_id);
    }
    return ids;
}

// Moves the batch in flight back in front of the pending turns; true when
// there was one.
bool requeue_inflight(SessionRecord& record, std::string_view work_order_summary) {
    if (record.inflight_queued_batch.empty()) return false;
    const auto ids = work_order_ids(record.inflight_queued_batch);
    std::vector<QueuedTurn> queue = std::move(record.inflight_queued_batch);
    queue.insert(queue.end(), std::make_move_iterator(record.pending_turns.begin()),
                 std::make_move_iterator(record.pending_turns.end()));
    record.pending_turns = std::move(queue);
    record.inflight_queued_batch.clear();
    record.session.queued_count = record.pending_turns.size();
    if (!ids.empty()) set_work_order_status(record, ids, "queued", std::string(work_order_summary));
    return true;
}

struct TurnRun {
    std::shared_ptr<VelmarrRuntime> runtime;
    std::string owner;
    std::string session_id;
    std::filesystem::path project;
    std::string model_id;
    RuntimeKind kind = RuntimeKind::ClaudeCode;
    std::string instruction;
    ActiveRun run;
    std::uint64_t generation = 0;
    // A direct turn, queued again when the governor defers the run.
    std::optional<QueuedTurn> retry;
    // The last launch's error output.
    std::string error_output;
};

// The ceiling of agent turns Grok CLI is started with, and what the next
// launch of the same Grok session is told when the last one reached it.
constexpr int GROK_TURN_CEILING = 240;
constexpr std::string_view GROK_CONTINUATION_INSTRUCTION =
    "Continue the same unfinished task from the exact current workspace state. Reconcile completed work before "
    "changing anything, do not repeat finished steps, and complete the original user instruction. The previous Grok "
    "process reached its agent-turn ceiling; this is an automatic continuation of the same provider session.";

// Whether a Grok launch stopped at its turn ceiling: the final text (none
// for a launch that exited 0) and the error output, ASCII lower-cased, name
// the ceiling.
bool grok_turn_ceiling_reached(const std::optional<std::string>& final_text, std::string_view errors) {
    std::string text = final_text.value_or("");
    text += "\n";
    text += errors;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view marker : {"max turns reached", "max_turns reached", "max_turns_reached"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

void run_turn(TurnRun turn);
Result<std::vector<std::string>> start_run(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                           std::string_view session_id, const std::optional<QueuedTurn>& direct,
                                           const std::optional<std::string>& chosen,
                                           const std::optional<VelmarrExecutionSelection>& expected);

}  // namespace

void retire_native_session_for_turn(SessionRecord& record, RuntimeKind kind) {
    if (cli_runtime::ThreadPolicy::active()) return;
    record.native_sessions.erase(std::string(runtime_id(kind)));
}

void redact_event_value(json::Value& value) {
    if (value.is_string()) {
        value = sanitize_output(value.get_ref<const std::string&>(), EVENT_TEXT_LIMIT);
    } else if (value.is_object() || value.is_array()) {
        for (auto& member : value) redact_event_value(member);
    }
}

Result<std::vector<std::string>> start_queued_batch(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                    std::string_view session_id) {
    return start_run(runtime, owner_account_ref, session_id, std::nullopt, std::nullopt, std::nullopt);
}

Result<std::vector<std::string>> start_turn(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                            std::string_view session_id, const std::optional<QueuedTurn>& direct,
                                            const std::optional<VelmarrExecutionSelection>& expected) {
    return start_run(runtime, owner_account_ref, session_id, direct, std::nullopt, expected);
}

Result<std::vector<std::string>> start_queued_turn(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                   std::string_view session_id, std::string_view request_id) {
    return start_run(runtime, owner_account_ref, session_id, std::nullopt, std::string(request_id), std::nullopt);
}

namespace {

// The native skill a turn works with and the one its session keeps after
// it: the skill the direct text (explicitly, else in natural language) or
// the batch asks for, else the session's active one; then what stays active.
struct TurnSkills {
    std::optional<std::string> in_effect;
    std::optional<std::string> next_active;
};

TurnSkills resolve_turn_skills(const SessionRecord& record, const AccountSkillState& skills,
                               const std::optional<QueuedTurn>& direct, const std::vector<QueuedTurn>& batch) {
    const SkillSettingsView settings{skills.enabled_skills, skills.delegate_enabled};
    TurnSkills out;
    if (direct) {
        const std::string text(trim_ascii(direct->text));
        const native_skills::NativeSkillDefinition* requested = native_skills::resolve_explicit(text);
        if (requested == nullptr) requested = native_skills::resolve_natural(text);
        out.in_effect = requested != nullptr ? std::optional<std::string>(requested->id) : record.active_skill_id;
        out.next_active = next_active_native_skill(out.in_effect, settings, text);
        return out;
    }
    std::vector<std::string> texts;
    for (const auto& turn : batch) texts.push_back(turn.text);
    const native_skills::NativeSkillDefinition* requested = resolve_queued_native_skill(texts);
    out.in_effect = requested != nullptr ? std::optional<std::string>(requested->id) : record.active_skill_id;
    out.next_active = queued_final_active_skill(record.active_skill_id, texts, settings);
    return out;
}

// The canonical prompt of a turn about to start, assembled under the memory
// account lease of the turn's owner (memory read, and a stated personal fact
// captured, for that account); the session and skill state are copied under
// the state lock inside it. None for a runtime built without a memory state:
// the instruction then goes as it is.
template <class PickBatch>
Result<std::optional<std::string>> prompt_for_turn(VelmarrRuntime& runtime, const std::string& owner,
                                                   std::string_view session_id,
                                                   const std::optional<QueuedTurn>& direct, PickBatch& pick_batch,
                                                   const std::string& source_message_id, const std::string& model_id,
                                                   const std::optional<std::string>& skill_in_effect,
                                                   const std::string& checkpoint_blocks) {
    auto& inner = runtime.inner();
    if (!inner.memory) return std::optional<std::string>();
    return memory::commands::with_account_lease(
        *inner.memory, [&](memory::commands::MemoryAccountLease& lease) -> Result<std::optional<std::string>> {
            if (lease.session().account_ref != owner) return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));
            struct Read {
                std::string text;
                std::string transcript;
                std::string runtime_key;
                std::string model_id;
                AccountSkillState skills;
            };
            const Read read = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Read> {
                const SessionRecord* record = TRY(owned_session(store, session_id, owner));
                const std::vector<QueuedTurn> batch = TRY(pick_batch(*record));
                std::vector<std::string> starting;
                for (const auto& t : batch) starting.push_back(t.request_id);
                if (direct && !direct->request_id.empty()) starting.push_back(direct->request_id);
                std::string text(trim_ascii(direct ? direct->text : queued_batch_text(batch)));
                if (text.empty()) text = "Review the attached item(s).";
                const auto kind = runtime_for_model(model_id);
                return Read{std::move(text), continuity_prompt_excluding_requests(*record, starting),
                            kind ? std::string(runtime_id(*kind)) : std::string(), model_id,
                            account_skill(store, owner)};
            }));
            const std::string skill_context =
                TRY(native_skill_prompt_context(runtime, read.skills, read.model_id, read.text, skill_in_effect)) +
                checkpoint_blocks;
            return std::optional<std::string>(canonical_prompt_under_lease_for_runtime_key(
                lease, CanonicalPromptInput{std::string(session_id), read.runtime_key, source_message_id, read.text,
                                            read.transcript, true, skill_context}));
        });
}

// Saves the interview answers of a direct turn or a batch (the plan of
// queued_interview_checkpoint_plan) and gives the saved pages, in order.
template <class PickBatch>
Result<std::vector<CheckpointPage>> checkpoint_interviews(VelmarrRuntime& runtime, const std::string& owner,
                                                          std::string_view session_id,
                                                          const std::optional<QueuedTurn>& direct,
                                                          PickBatch& pick_batch) {
    auto& inner = runtime.inner();
    struct Read {
        AccountSkillState skills;
        std::optional<std::string> active;
        std::optional<std::string> question;
        std::vector<QueuedTurn> batch;
    };
    const Read read = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Read> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        auto picked = TRY(pick_batch(*record));
        Read out{account_skill(store, owner), record->active_skill_id, std::nullopt, std::move(picked)};
        for (auto it = record->events.rbegin(); it != record->events.rend(); ++it) {
            if (it->value("kind", std::string()) != "assistant_text") continue;
            if (it->contains("streaming") && (*it)["streaming"] == true) continue;
            out.question = it->value("text", std::string());
            break;
        }
        return out;
    }));
    auto enabled = [&](const std::string& id) {
        return skill_enabled(read.skills.enabled_skills, read.skills.delegate_enabled, id);
    };
    std::vector<CheckpointPage> pages;
    if (direct) {
        const native_skills::NativeSkillDefinition* requested = native_skills::resolve_explicit(direct->text);
        if (requested == nullptr) requested = native_skills::resolve_natural(direct->text);
        const auto skill = direct_interview_skill(read.active, requested);
        if (!skill || !enabled(*skill) || native_skill_stop_requested(direct->text)) return pages;
        const bool started = requested != nullptr && read.active != std::optional<std::string>(requested->id);
        std::optional<std::string> request_id;
        if (!direct->request_id.empty()) request_id = direct->request_id;
        pages.push_back(TRY(checkpoint_interview_turn(
            runtime, InterviewAnswer{*skill, owner, std::string(session_id), direct->text, read.question, request_id,
                                     started})));
        return pages;
    }
    for (const auto& entry : queued_interview_checkpoint_plan(read.active, read.batch)) {
        if (!enabled(entry.skill_id)) continue;
        const QueuedTurn& turn = read.batch[entry.index];
        const bool asked = entry.index == 0 && !entry.started;
        pages.push_back(TRY(checkpoint_interview_turn(
            runtime, InterviewAnswer{entry.skill_id, owner, std::string(session_id), turn.text,
                                     asked ? read.question : std::nullopt, turn.request_id, entry.started})));
    }
    return pages;
}

Result<std::vector<std::string>> start_run(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                           std::string_view session_id, const std::optional<QueuedTurn>& direct,
                                           const std::optional<std::string>& chosen,
                                           const std::optional<VelmarrExecutionSelection>& expected) {
    auto& inner = runtime.inner();
    if (inner.shutting_down.load()) return fail(std::string(SHUTTING_DOWN));
    TRY(runtime.require_session_dispatch_consent());
    const std::string owner(owner_account_ref);
    const std::uint64_t generation = TRY(runtime.owner_generation(owner));

    TurnRun turn;
    turn.owner = owner;
    turn.session_id = std::string(session_id);
    turn.generation = generation;
    // The batch this start takes from the session: the chosen turn, none for
    // a direct turn, else the next batch of the queue.
    auto pick_batch = [&](const SessionRecord& record) -> Result<std::vector<QueuedTurn>> {
        if (chosen) {
            const auto found = std::find_if(record.pending_turns.begin(), record.pending_turns.end(),
                                            [&](const QueuedTurn& t) { return t.request_id == *chosen; });
            if (found == record.pending_turns.end()) return fail("The queued Velmarr turn is no longer pending.");
            return std::vector<QueuedTurn>{*found};
        }
        if (direct) return std::vector<QueuedTurn>{};
        return next_queued_batch(record.pending_turns);
    };
    // The model: a work order's own, else the session's routing for the
    // instruction (an adaptive session picks one per turn).
    struct Seat {
        CodingSession session;
        std::string text;
        std::optional<std::string> work_order_model;
    };
    const Seat seat = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Seat> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        const std::vector<QueuedTurn> batch = TRY(pick_batch(*record));
        Seat out{record->session, std::string(trim_ascii(direct ? direct->text : queued_batch_text(batch))), {}};
        for (const auto& t : batch) {
            if (!t.work_order_id) continue;
            for (const auto& order : record->work_orders) {
                if (order.id == *t.work_order_id) out.work_order_model = order.model_id;
            }
        }
        return out;
    }));
    const std::string chosen_model =
        seat.work_order_model ? *seat.work_order_model : TRY(selected_model_for_session(runtime, seat.session, seat.text));
    const auto chosen_kind = runtime_for_model(chosen_model);
    if (!chosen_kind) return fail("The selected Velmarr model is not supported.");
    // A seat planned before this start (a remote submission's) holds only
    // while the session still chooses it.
    if (expected && (expected->model_id != chosen_model ||
                     expected->runtime_id != "runtime.velmarr." + std::string(runtime_id(*chosen_kind)))) {
        return fail(std::string(POLICY_CHANGED_BEFORE_LAUNCH));
    }
    // Interview answers are saved to the owner's Default Wiki before any
    // provider runs; the checkpoint gate is held until the turn is stored.
    std::optional<PoisonableMutex::Guard> checkpoint_gate;
    std::string checkpoint_blocks;
    if (inner.memory) {
        auto gate = inner.checkpoint_gate.lock("The native skill checkpoint gate is unavailable.");
        if (!gate) return fail(std::move(gate).error());
        checkpoint_gate.emplace(std::move(*gate));
        for (const auto& page : TRY(checkpoint_interviews(runtime, owner, session_id, direct, pick_batch))) {
            checkpoint_blocks += "\n\n[TALIX interview checkpoint]\nSaved before provider execution in account-owned "
                                 "Default Wiki item " +
                                 page.page_id + ", revision " + std::to_string(page.revision) +
                                 ". Continue only from this durable checkpoint. The provider does not need a memory "
                                 "MCP or personal runtime configuration.";
        }
    }
    const TurnSkills skills = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<TurnSkills> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        return resolve_turn_skills(*record, account_skill(store, owner), direct, TRY(pick_batch(*record)));
    }));
    const std::string source_message_id = "velmarr-user-" + new_uuid();
    const std::optional<std::string> prompt =
        TRY(prompt_for_turn(runtime, owner, session_id, direct, pick_batch, source_message_id, chosen_model,
                            skills.in_effect, checkpoint_blocks));
    std::vector<QueuedTurn> batch;
    // The session as it was before this start, put back when no worker can
    // take the turn.
    std::optional<SessionRecord> before_start;
    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
        auto& view = record->session;
        if (view.pending_model_id || view.status == "switching") return fail("Velmarr is switching models.");
        if (view.status == "working") return fail("Velmarr is already working in this session.");
        batch = TRY(pick_batch(*record));
        std::string text(trim_ascii(direct ? direct->text : queued_batch_text(batch)));
        bool has_attachments = direct && !direct->attachments.empty();
        for (const auto& t : batch) has_attachments = has_attachments || !t.attachments.empty();
        if (text.empty() && !has_attachments) return fail("Velmarr needs an instruction or attachment.");
        if (text.empty()) text = "Review the attached item(s).";
        const auto kind = runtime_for_model(chosen_model);
        if (!kind) return fail("The selected Velmarr model is not supported.");
        turn.kind = *kind;
        turn.model_id = chosen_model;
        const SessionTarget target = TRY(session_target(*record));
        TRY(validate_target_access(target));
        if (target.ssh_address) return fail("Velmarr turns on another computer are not available yet.");
        turn.project = target.path;
        turn.instruction = prompt ? *prompt : text;

        // Only this session changes: its copy is the rollback.
        before_start = *record;
        {
            SessionRecord& r = *record;
            std::set<std::string> ids;
            for (const auto& t : batch) ids.insert(t.request_id);
            std::erase_if(r.pending_turns, [&](const QueuedTurn& t) { return ids.contains(t.request_id); });
            // A run stopped just now (a steer's interrupt) may not have given
            // its batch back yet: it goes back to the queue here, and that
            // run's own give-back then finds a batch that is not its own.
            (void)requeue_inflight(r, "Preserved for retry");
            r.inflight_queued_batch = batch;
            if (const auto ids = work_order_ids(batch); !ids.empty()) {
                set_work_order_status(r, ids, "running", std::nullopt);
            }
            if (direct && !direct->request_id.empty()) remember_request_id(r, direct->request_id);
            retire_native_session_for_turn(r, *kind);
            r.session.queued_count = r.pending_turns.size();
            r.active_skill_id = skills.next_active;
            r.session.status = "working";
            r.session.last_line = run_start_last_line(batch.size(), text);
            std::vector<QueuedTurn> shown = batch;
            if (direct) shown.push_back(*direct);
            for (const auto& t : shown) {
                const bool already_shown = std::any_of(r.events.begin(), r.events.end(), [&](const json::Value& e) {
                    return !t.request_id.empty() && e.value("kind", std::string()) == "user_message" &&
                           e.value("requestId", std::string()) == t.request_id;
                });
                if (already_shown) continue;
                json::Value message = json::Value::object();
                message["kind"] = "user_message";
                message["text"] = t.text;
                message["attachments"] = json::Value::array();
                for (const auto& a : t.attachments) {
                    message["attachments"].push_back(
                        dispatcher::record_plain(&a, dispatcher::table_of<VelmarrAttachment>()));
                }
                message["messageId"] = &t == &shown.back() ? source_message_id : "velmarr-user-" + new_uuid();
                if (!t.request_id.empty()) message["requestId"] = t.request_id;
                redact_event_value(message);
                (void)push_event(r, std::move(message));
            }
            json::Value thinking = json::Value::object();
            thinking["kind"] = "thinking";
            thinking["label"] = "Velmarr is thinking";
            (void)push_event(r, std::move(thinking));
        }
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            *record = *before_start;
            return written;
        }
        return {};
    }));

    std::vector<std::string> request_ids;
    for (const auto& t : batch) request_ids.push_back(t.request_id);
    if (direct && !direct->request_id.empty()) request_ids.push_back(direct->request_id);
    if (direct) turn.retry = *direct;
    // Without a worker nothing of this start stays: the session as it was,
    // the run dropped. The caller may hold the submission gate, so nothing
    // here takes it.
    auto undo_start = [&](std::string failure) -> Result<std::vector<std::string>> {
        (void)inner.state->with_locked([&](VelmarrStore& store) {
            auto record = owned_session_mut(store, session_id, owner);
            if (!record) return;
            SessionRecord started = std::move(**record);
            **record = *before_start;
            if (auto written = persist_store(inner.state->state_file(), store); !written) {
                **record = std::move(started);
                report("V.E.L.M.A.R.R. could not put back a turn that found no worker: ", written.error());
            }
        });
        return fail(std::move(failure));
    };
    auto registered = runtime.register_run(session_id, owner, request_ids);
    if (!registered) return undo_start(std::move(registered).error());
    turn.run = *registered;
    turn.runtime = runtime.shared_from_this();
    const auto cancel = turn.run.cancel;
    runtime.turn_worker_started();
    try {
        std::thread([turn = std::move(turn)]() mutable {
            const std::shared_ptr<VelmarrRuntime> owner = turn.runtime;
            run_turn(std::move(turn));
            owner->turn_worker_ended();
        }).detach();
    } catch (const std::system_error& error) {
        runtime.turn_worker_ended();
        runtime.remove_run_control(session_id, cancel);
        return undo_start(std::string("Velmarr could not start its turn worker: ") + error.what());
    }
    return request_ids;
}

}  // namespace

void record_stream(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                   std::string_view session_id, RuntimeKind kind, const std::optional<std::string>& native_session_id,
                   std::vector<json::Value> events) {
    auto& inner = runtime.inner();
    std::vector<json::Value> appended;
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return;
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return;
        if (native_session_id) (*record)->native_sessions[std::string(runtime_id(kind))] = *native_session_id;
        for (auto& event : events) {
            redact_event_value(event);
            if (push_event(**record, std::move(event))) appended.push_back((*record)->events.back());
        }
    });
    if (appended.empty()) return;
    if (auto written = append_stream_journal(inner.paths.runtime_dir, session_id, appended); !written) {
        report("V.E.L.M.A.R.R. could not checkpoint provider progress: ", written.error());
    }
    TALIX_FAILPOINT("velmarr.turn.stream_recorded");
}

std::vector<QueuedTurn> finish_error(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                     std::uint64_t generation, std::string_view session_id,
                                     std::string_view failure) {
    auto& inner = runtime.inner();
    auto out = inner.state->with_locked([&](VelmarrStore& store) -> std::vector<QueuedTurn> {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return {};
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return {};
        SessionRecord& r = **record;
        const bool restored = requeue_inflight(r, "Attempt failed; preserved for explicit recovery");
        r.session.status = "failed";
        r.session.last_line = std::string(failure);
        json::Value event = json::Value::object();
        event["kind"] = "turn_done";
        event["outcome"] = "error";
        event["summary"] = sanitize_output(failure, 800);
        (void)push_event(r, std::move(event));
        std::vector<QueuedTurn> next = restored ? std::vector<QueuedTurn>() : next_queued_batch(r.pending_turns);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            // The turn has ended whatever the disk says; rolled back, the
            // session would stay "working" with nothing running.
            keep_unsaved_ending(runtime, r, owner_account_ref, generation, session_id, !next.empty(),
                                written.error());
            return {};
        }
        clear_stream_journal(inner.paths.runtime_dir, session_id);
        return next;
    });
    return out ? std::move(*out) : std::vector<QueuedTurn>();
}

void restore_inflight_queued_batch(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                   std::uint64_t generation, std::string_view session_id) {
    restore_own_inflight_batch(runtime, owner_account_ref, generation, session_id, std::nullopt);
}

void restore_own_inflight_batch(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                                std::string_view session_id, const std::optional<std::vector<std::string>>& run_ids) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return;
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return;
        if (run_ids) {
            for (const auto& t : (*record)->inflight_queued_batch) {
                if (std::find(run_ids->begin(), run_ids->end(), t.request_id) == run_ids->end()) return;
            }
        }
        SessionRecord rollback = **record;
        if (!requeue_inflight(**record, "Preserved for retry")) return;
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            **record = std::move(rollback);
            report("V.E.L.M.A.R.R. could not restore a queued batch: ", written.error());
        }
    });
}

void finish_failed_run_and_preserve_queue(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                          std::uint64_t generation, std::string_view session_id,
                                          std::string_view failure, const std::atomic<bool>& cancel) {
    auto wanted = [&] { return !cancel.load() && runtime.generation_is_current(owner_account_ref, generation); };
    if (!wanted()) return;
    auto gate = runtime.inner().submission_gate.lock(SUBMISSION_GATE_POISONED);
    if (!gate || !wanted()) return;
    restore_inflight_queued_batch(runtime, owner_account_ref, generation, session_id);
    (void)finish_error(runtime, owner_account_ref, generation, session_id, failure);
}

std::vector<QueuedTurn> finish_ok(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                  std::uint64_t generation, std::string_view session_id,
                                  const std::optional<std::string>& final_text) {
    auto& inner = runtime.inner();
    // The decisive scan: requests written just before the agent exited
    // start before the session is declared idle or resting.
    if (auto scanned = scan_job_requests(runtime, owner_account_ref, session_id); !scanned) {
        report("V.E.L.M.A.R.R. could not perform the decisive background-job scan: ", scanned.error());
    }
    auto out = inner.state->with_locked([&](VelmarrStore& store) -> std::vector<QueuedTurn> {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return {};
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (!record) return {};
        SessionRecord& r = **record;
        bool replied = false;
        for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
            const auto kind = it->value("kind", std::string());
            if (kind == "user_message") break;
            if (kind != "assistant_text") continue;
            const bool streaming = it->contains("streaming") && (*it)["streaming"] == true;
            const bool blank = !(*it).contains("text") || !(*it)["text"].is_string() ||
                               trim_ascii((*it)["text"].get_ref<const std::string&>()).empty();
            if (!streaming && !blank) {
                replied = true;
                break;
            }
        }
        if (!replied && final_text && !trim_ascii(*final_text).empty()) {
            json::Value reply = json::Value::object();
            reply["kind"] = "assistant_text";
            reply["text"] = sanitize_output(*final_text, EVENT_TEXT_LIMIT);
            reply["messageId"] = "assistant-" + new_uuid();
            reply["streaming"] = false;
            (void)push_event(r, std::move(reply));
            replied = true;
        }
        const std::uint64_t running = running_background_job_count(r);
        std::string summary;
        if (!replied) {
            r.session.status = "failed";
            summary = std::string(NO_FINAL_RESPONSE);
        } else if (running > 0) {
            r.session.status = "resting";
            summary = resting_text(running);
        } else {
            r.session.status = "idle";
            summary = std::string(TURN_COMPLETE);
        }
        r.session.last_line = summary;
        json::Value done = json::Value::object();
        done["kind"] = "turn_done";
        done["outcome"] = replied ? "ok" : "error";
        done["summary"] = summary;
        done["resting"] = replied && running > 0;
        (void)push_event(r, std::move(done));
        if (const auto ids = work_order_ids(r.inflight_queued_batch); !ids.empty()) {
            set_work_order_status(r, ids, replied ? "completed" : "failed", summary);
        }
        r.inflight_queued_batch.clear();
        std::vector<QueuedTurn> next = next_queued_batch(r.pending_turns);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            // The agent is done and its answer is in the session: the ending
            // stays and is written as soon as the disk takes it.
            keep_unsaved_ending(runtime, r, owner_account_ref, generation, session_id, !next.empty(),
                                written.error());
            return {};
        }
        clear_stream_journal(inner.paths.runtime_dir, session_id);
        return next;
    });
    return out ? std::move(*out) : std::vector<QueuedTurn>();
}

namespace {

void run_turn(TurnRun turn) {
    VelmarrRuntime& runtime = *turn.runtime;
    const RunTerminalReport terminal_report(runtime, turn.owner, turn.session_id, turn.run.request_ids, turn.kind,
                                            turn.model_id);
    auto& cancel = *turn.run.cancel;
    auto& control = *turn.run.launch;
    auto wanted = [&] { return !cancel.load() && runtime.generation_is_current(turn.owner, turn.generation); };
    auto preserve = [&] {
        restore_own_inflight_batch(runtime, turn.owner, turn.generation, turn.session_id, turn.run.request_ids);
    };
    auto fail_before_agent = [&](const std::string& failure) {
        runtime.remove_run_control(turn.session_id, turn.run.cancel);
        finish_failed_run_and_preserve_queue(runtime, turn.owner, turn.generation, turn.session_id, failure, cancel);
    };

    if (!wanted()) {
        preserve();
        runtime.remove_run_control(turn.session_id, turn.run.cancel);
        return;
    }

    if (auto consent = runtime.require_session_dispatch_consent(); !consent) {
        return fail_before_agent(consent.error());
    }
    auto jobs = private_jobs_dir(runtime.paths().runtime_dir, turn.session_id);
    if (!jobs) return fail_before_agent(jobs.error());
    std::optional<std::string> program;
    if (turn.kind == RuntimeKind::GrokCli) {
        program = resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli);
        if (!program) return fail_before_agent("grok-cli CLI is not installed or not on PATH.");
    }
    // Every launch of one Grok run resumes the same provider session.
    const std::string grok_session_id = turn.kind == RuntimeKind::GrokCli ? new_uuid() : std::string();
    bool resume = false;
    std::string instruction = turn.instruction;

    std::optional<process::ExitStatus> status;
    std::optional<std::string> final_text;
    for (;;) {
        // Claude Code and Codex start a new thread of their own every turn
        // (the conversation so far is in the prompt) and read the prompt
        // from standard input; Grok keeps one session id through the
        // continuations of this run.
        Result<process::Command> command = [&]() -> Result<process::Command> {
            if (turn.kind != RuntimeKind::GrokCli) {
                std::optional<std::filesystem::path> folder;
                if (!turn.project.empty()) folder = turn.project;
                return build_session_command_for_prompt(turn.kind, turn.model_id, folder, turn.session_id,
                                                        runtime.paths().runtime_dir, instruction);
            }
            process::Command grok = host_process::host_command(*program);
            auto args = grok_cli_launch_args(turn.model_id, instruction);
            args.emplace_back(resume ? "--resume" : "--session-id");
            args.push_back(grok_session_id);
            grok.args(args);
            grok.current_dir((turn.project.empty() ? runtime.paths().runtime_dir : turn.project).string());
            grok.env("TALIX_SESSION_ID", turn.session_id);
            grok.env("TALIX_JOB_DIR", jobs->string());
            return grok;
        }();

        if (!command) return fail_before_agent(command.error());
        auto outcome = launch_owned_process(
            runtime.governor(), std::move(*command), cancel,
            [&] { return runtime.generation_is_current(turn.owner, turn.generation); }, control);
        if (std::holds_alternative<LaunchNotStarted>(outcome)) {
            preserve();
            runtime.remove_run_control(turn.session_id, turn.run.cancel);
            return;
        }
        if (auto* failed = std::get_if<LaunchFailed>(&outcome)) {
            if (failed->message.size() >= RESOURCE_PRESSURE_PREFIX.size() &&
                failed->message.starts_with(RESOURCE_PRESSURE_PREFIX)) {
                runtime.remove_run_control(turn.session_id, turn.run.cancel);
                return defer_run_for_resource_pressure(runtime, turn.owner, turn.generation, turn.session_id,
                                                       turn.retry,
                                                       std::string_view(failed->message)
                                                           .substr(RESOURCE_PRESSURE_PREFIX.size()),
                                                       cancel);
            }
            return fail_before_agent(failed->message);
        }
        if (auto* unknown = std::get_if<LaunchExitStateUnknown>(&outcome)) {
            preserve();
            report("V.E.L.M.A.R.R. retained a failed turn launch for retry: ", unknown->message);
            return;
        }
        auto launched = std::move(std::get<LaunchedProcess>(outcome));
        // Kept while the agent runs, so that a start after a crash can stop its
        // group; removed once the agent has been reaped.
        const auto anchor = run_process_anchor(runtime.paths().runtime_dir, turn.session_id);
        if (auto noted = record_job_process_identity(anchor, launched.process->pid()); !noted) {
            report("V.E.L.M.A.R.R. ", noted.error());
        }
        struct ForgetIdentity {
            std::filesystem::path path;
            ~ForgetIdentity() {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        } forget{job_process_identity_path(anchor)};
        if (!resume) spawn_job_request_scanner(runtime, turn.owner, turn.session_id);

        // The error reader starts before the prompt is written, so a child that
        // fills its error pipe first cannot stall the write.
        std::future<std::string> error_output;
        try {
            error_output = std::async(std::launch::async, read_error_output, std::move(launched.stderr_fd));
        } catch (const std::system_error& error) {
            // Unread, the error pipe could stall the agent: it is stopped and
            // the batch kept, as for an undelivered instruction.
            if (launched.process->terminate_and_confirm(STOP_CONFIRMATION)) {
                runtime.complete_run_control(turn.session_id, turn.run.cancel);
                finish_failed_run_and_preserve_queue(
                    runtime, turn.owner, turn.generation, turn.session_id,
                    std::string("Velmarr could not start the error-output reader of its turn: ") + error.what(),
                    cancel);
            }
            return;
        }
        // Grok has its instruction in its arguments; its standard input stays
        // open, unwritten, until the launch is over.
        if (launched.stdin_fd && turn.kind != RuntimeKind::GrokCli) {
            UniqueFd in = std::move(launched.stdin_fd);
            if (int error = state_io::write_all(in.get(), instruction); error != 0) {
                in.reset();
                auto stopped = launched.process->terminate_and_confirm(STOP_CONFIRMATION);
                if (stopped) {
                    runtime.complete_run_control(turn.session_id, turn.run.cancel);
                    finish_failed_run_and_preserve_queue(runtime, turn.owner, turn.generation, turn.session_id,
                                                         "Velmarr could not send the instruction to " +
                                                             std::string(runtime_id(turn.kind)) + ": " +
                                                             process::os_error_text(error),
                                                         cancel);
                }
                return;
            }
        }

        std::optional<std::string> project;
        if (!turn.project.empty()) project = turn.project.string();
        StreamParser parser(turn.kind, turn.session_id, project);
        if (launched.stdout_fd) {
            LineReader lines(launched.stdout_fd.get());
            while (auto line = lines.next()) {
                if (!wanted()) {
                    if (launched.process->terminate_and_confirm(STOP_CONFIRMATION)) {
                        preserve();
                        runtime.complete_run_control(turn.session_id, turn.run.cancel);
                    }
                    return;
                }
                auto parsed = parser.parse_line(*line);
                if (!parsed || !wanted()) continue;
                record_stream(runtime, turn.owner, turn.generation, turn.session_id, turn.kind,
                              parsed->native_session_id, std::move(parsed->events));
            }
            launched.stdout_fd.reset();
        }

        auto exited = launched.process->wait_for_exit();
        if (!exited) {
            report("V.E.L.M.A.R.R. retained a turn process with unknown exit state: ", exited.error());
            return;
        }
        status = *exited;
        const std::string errors = error_output.get();
        final_text = parser.captured_text();
        if (final_text && trim_ascii(*final_text).empty()) final_text.reset();
        turn.error_output = errors;

        if (turn.kind == RuntimeKind::GrokCli && grok_turn_ceiling_reached(status->success() ? std::nullopt : final_text,
                                                                           errors)) {
            launched.stdin_fd.reset();
            launched.process.reset();
            auto reserved = control.reserve_continuation(
                [&] { return wanted() && !runtime.is_shutting_down(); });
            if (!reserved) {
                runtime.complete_run_control(turn.session_id, turn.run.cancel);
                return finish_failed_run_and_preserve_queue(runtime, turn.owner, turn.generation, turn.session_id,
                                                            reserved.error(), cancel);
            }
            if (!*reserved) return preserve();
            json::Value thinking = json::Value::object();
            thinking["kind"] = "thinking";
            thinking["label"] = "Grok reached " + std::to_string(GROK_TURN_CEILING) +
                                " turns; Velmarr is continuing automatically";
            std::vector<json::Value> events;
            events.push_back(std::move(thinking));
            record_stream(runtime, turn.owner, turn.generation, turn.session_id, turn.kind, std::nullopt,
                          std::move(events));
            instruction = std::string(GROK_CONTINUATION_INSTRUCTION);
            resume = true;
            continue;
        }
        break;
    }

    runtime.complete_run_control(turn.session_id, turn.run.cancel);
    if (!wanted()) {
        preserve();
        return;
    }

    std::vector<QueuedTurn> next;
    {
        auto gate = runtime.inner().submission_gate.lock(SUBMISSION_GATE_POISONED);
        if (!gate) {
            (void)finish_error(runtime, turn.owner, turn.generation, turn.session_id, SUBMISSION_GATE_POISONED);
            return;
        }
        if (!wanted()) return;
        auto still_working = runtime.inner().state->with_locked([&](VelmarrStore& store) {
            auto record = owned_session(store, turn.session_id, turn.owner);
            return record && (*record)->session.status == "working";
        });
        if (!still_working || !*still_working) return;
        if (status->success()) {
            next = finish_ok(runtime, turn.owner, turn.generation, turn.session_id, final_text);
        } else {
            std::string message = std::string(runtime_id(turn.kind)) + " exited with " +
                                  (status->code() ? std::to_string(*status->code()) : std::string("no code"));
            if (const auto detail = sanitize_output(turn.error_output, 2000); !detail.empty()) message += ": " + detail;
            next = finish_error(runtime, turn.owner, turn.generation, turn.session_id, message);
        }
    }
    if (next.empty() || runtime.is_shutting_down()) return;
    if (auto verdict = runtime.governor().admission(ResourceDemand::Run);
        verdict.verdict == ResourceAdmission::Verdict::Defer) {
        return note_resource_pressure(runtime, turn.owner, turn.session_id, verdict.message);
    }
    if (auto started = start_queued_batch(runtime, turn.owner, turn.session_id); !started) {
        report("V.E.L.M.A.R.R. preserved a queued batch after dispatch failed: ", started.error());
    }
}

}  // namespace

}  // namespace talix::velmarr
