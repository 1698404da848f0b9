#include "velmarr/model_switch.h"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "memory/commands/lease.h"
#include "process/command.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/stream_parser.h"
#include "velmarr/child_output.h"
#include "velmarr/jobs.h"
#include "velmarr/launch_records.h"
#include "velmarr/prompt.h"
#include "velmarr/restart.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/conversation.h"
#include "velmarr/state/write_all.h"
#include "velmarr/target.h"

namespace talix::velmarr {

namespace model_switch_detail {

constexpr std::string_view SESSION_NO_LONGER_IDLE_TEXT = "Velmarr session is no longer idle.";
constexpr std::size_t REPLY_LIMIT = 1000;
constexpr std::size_t FAILURE_LIMIT = 400;
constexpr std::size_t ERROR_OUTPUT_LIMIT = 800;

std::atomic<bool> fail_next_worker_start{false};

struct SwitchRun {
    std::shared_ptr<VelmarrRuntime> runtime;
    std::string owner;
    std::string session_id;
    SessionTarget target;
    std::string previous_model_id;
    std::string model_id;
    RuntimeKind kind = RuntimeKind::ClaudeCode;
    std::string prompt;
    ActiveRun run;
    std::uint64_t generation = 0;
};

struct Prepared {
    SessionTarget target;
    std::string prompt;
};

// Step C's checks and the prompt, under the owner's account lease when the
// runtime has a memory state (the prompt is then the canonical one).
Result<Prepared> prepare(VelmarrRuntime& runtime, const ModelSwitchStart& start, RuntimeKind kind) {
    auto& inner = runtime.inner();
    struct Read {
        SessionTarget target;
        std::string transcript;
        AccountSkillState skills;
    };
    auto read_session = [&](const std::string& leased_owner) -> Result<Read> {
        if (leased_owner != start.owner_account_ref) return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));
        return inner.state->with_locked([&](VelmarrStore& store) -> Result<Read> {
            TRY(ensure_velmarr_store_account_ownership(inner.state->state_file(), store, start.owner_account_ref));
            const SessionRecord* record = TRY(owned_session(store, start.session_id, start.owner_account_ref));
            if (record->session.model_id != start.previous_model_id || record->session.pending_model_id) {
                return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));
            }
            if (!session_accepts_ready_action(record->session.status)) {
                return fail(std::string(SESSION_NO_LONGER_IDLE_TEXT));
            }
            return Read{TRY(session_target(*record)), continuity_prompt_excluding_requests(*record, {}),
                        account_skill(store, start.owner_account_ref)};
        });
    };
    if (!inner.memory) {
        const Read read = TRY(read_session(start.owner_account_ref));
        return Prepared{read.target, start.instruction};
    }
    return memory::commands::with_account_lease(
        *inner.memory, [&](memory::commands::MemoryAccountLease& lease) -> Result<Prepared> {
            const Read read = TRY(read_session(lease.session().account_ref));
            const std::string skill_context =
                TRY(native_skill_prompt_context(runtime, read.skills, start.model_id, start.instruction, std::nullopt));
            return Prepared{read.target,
                            canonical_prompt_under_lease_for_runtime_key(
                                lease, CanonicalPromptInput{start.session_id, std::string(runtime_id(kind)),
                                                            std::nullopt, start.instruction, read.transcript, false,
                                                            skill_context})};
        });
}

// Puts `backup` back and writes it; the error to return is `error`.
Error restore(VelmarrRuntime& runtime, VelmarrStore backup, std::string error) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        store = std::move(backup);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            report("V.E.L.M.A.R.R. could not persist a model-switch rollback: ", written.error());
        }
    });
    return fail(std::move(error));
}

void run_model_switch(SwitchRun sw) {
    VelmarrRuntime& runtime = *sw.runtime;
    auto& cancel = *sw.run.cancel;
    auto wanted = [&] { return !cancel.load() && runtime.generation_is_current(sw.owner, sw.generation); };
    auto fail_switch = [&](std::string_view failure) {
        finish_model_switch_error(runtime, sw.owner, sw.generation, sw.session_id, sw.previous_model_id, sw.model_id,
                                  failure);
        runtime.remove_run_control(sw.session_id, sw.run.cancel);
    };
    if (!wanted()) {
        runtime.remove_run_control(sw.session_id, sw.run.cancel);
        return;
    }
    if (auto consent = runtime.require_session_dispatch_consent(); !consent) return fail_switch(consent.error());
    const auto local = sw.target.local_folder();
    auto command = build_session_command_for_prompt(
        sw.kind, sw.model_id, local ? std::optional<std::filesystem::path>(*local) : std::nullopt, sw.session_id,
        runtime.paths().runtime_dir, sw.prompt);
    if (!command) return fail_switch(command.error());

    auto outcome = launch_owned_process(
        runtime.governor(), std::move(*command), cancel,
        [&] { return runtime.generation_is_current(sw.owner, sw.generation); }, *sw.run.launch);
    if (std::holds_alternative<LaunchNotStarted>(outcome)) {
        runtime.remove_run_control(sw.session_id, sw.run.cancel);
        return;
    }
    if (auto* failed = std::get_if<LaunchFailed>(&outcome)) return fail_switch(failed->message);
    if (auto* unknown = std::get_if<LaunchExitStateUnknown>(&outcome)) {
        report("V.E.L.M.A.R.R. retained a failed model-switch launch for retry: ", unknown->message);
        return;
    }
    auto launched = std::move(std::get<LaunchedProcess>(outcome));
    // Kept while the activation runs, so that a start after a crash stops
    // its tool and what the tool started, as it does a turn's.
    LaunchRecord recorded;
    if (auto noted = LaunchRecord::write(runtime.paths().runtime_dir, "model-switch", sw.session_id,
                                         launched.process->pid());
        noted) {
        recorded = std::move(*noted);
    } else {
        report("V.E.L.M.A.R.R. ", noted.error());
    }
    // The error reader starts before the prompt is written, so a child that
    // fills its error pipe first cannot stall the write.
    auto error_output = std::async(std::launch::async, read_error_output, std::move(launched.stderr_fd));
    if (sw.kind != RuntimeKind::GrokCli && launched.stdin_fd) {
        UniqueFd in = std::move(launched.stdin_fd);
        if (int error = state_io::write_all(in.get(), sw.prompt); error != 0) {
            in.reset();
            if (launched.process->terminate_and_confirm(STOP_CONFIRMATION)) {
                runtime.complete_run_control(sw.session_id, sw.run.cancel);
                finish_model_switch_error(runtime, sw.owner, sw.generation, sw.session_id, sw.previous_model_id,
                                          sw.model_id,
                                          "Could not hydrate " + std::string(display_name(discovery_kind(sw.kind))) +
                                              ": " + process::os_error_text(error));
            }
            return;
        }
    }
    launched.stdin_fd.reset();
    spawn_job_request_scanner(runtime, sw.owner, sw.session_id);

    StreamParser parser(sw.kind, sw.session_id, sw.target.local_folder());
    if (launched.stdout_fd) {
        LineReader lines(launched.stdout_fd.get());
        while (auto line = lines.next()) {
            if (!wanted()) {
                // The canceller closes the session.
                if (launched.process->terminate_and_confirm(STOP_CONFIRMATION)) {
                    runtime.complete_run_control(sw.session_id, sw.run.cancel);
                }
                return;
            }
            // Nothing the activation streams is recorded.
            (void)parser.parse_line(*line);
        }
        launched.stdout_fd.reset();
    }
    auto status = launched.process->wait_for_exit();
    if (!status) {
        report("V.E.L.M.A.R.R. retained a model-switch process with unknown exit state: ", status.error());
        return;
    }
    const std::string errors = error_output.get();
    runtime.complete_run_control(sw.session_id, sw.run.cancel);
    launched.process.reset();
    if (!wanted()) return;

    auto& inner = runtime.inner();
    const auto still_waiting = inner.state->with_locked([&](VelmarrStore& store) {
        auto record = owned_session(store, sw.session_id, sw.owner);
        return record && (*record)->session.pending_model_id == sw.model_id;
    });
    if (!still_waiting || !*still_waiting) return;

    const std::string label(display_name(discovery_kind(sw.kind)));
    if (!status->success()) {
        std::string failure = label + " activation exited with " +
                              (status->code() ? std::to_string(*status->code()) : std::string("no code"));
        if (!trim_ascii(errors).empty()) failure += ": " + sanitize_output(errors, ERROR_OUTPUT_LIMIT);
        finish_model_switch_error(runtime, sw.owner, sw.generation, sw.session_id, sw.previous_model_id, sw.model_id,
                                  failure);
        return;
    }
    const std::optional<std::string> reply = parser.captured_text();
    if (!reply) {
        finish_model_switch_error(runtime, sw.owner, sw.generation, sw.session_id, sw.previous_model_id, sw.model_id,
                                  NOT_ACKNOWLEDGED);
        return;
    }
    finish_model_switch_ok(runtime, sw.owner, sw.generation, sw.session_id, sw.previous_model_id, sw.model_id,
                           sw.kind, *reply);
}

}  // namespace model_switch_detail

void fail_next_switch_worker_start_for_test() { model_switch_detail::fail_next_worker_start.store(true); }

std::string model_switch_rollback_line(std::string_view previous_model_id, std::string_view failure) {
    std::string detail = sanitize_output(failure, model_switch_detail::FAILURE_LIMIT);
    const std::string head = "The switch did not take. I remain on " + model_label(previous_model_id) + ".";
    if (detail.empty()) return head;
    constexpr std::string_view PRESSURE = "resource_pressure:";
    if (detail.starts_with(PRESSURE)) detail.erase(0, PRESSURE.size());
    return head + " " + std::string(trim_ascii(detail));
}

Result<void> start_model_switch(VelmarrRuntime& runtime, const ModelSwitchStart& start) {
    using namespace model_switch_detail;
    auto& inner = runtime.inner();
    if (inner.shutting_down.load()) return fail(std::string(SHUTTING_DOWN));
    const auto kind = runtime_for_model(start.model_id);
    if (!kind) return fail("Velmarr model is not supported.");
    const Prepared prepared = TRY(prepare(runtime, start, *kind));

    VelmarrStore backup;
    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        SessionRecord* record = TRY(owned_session_mut(store, start.session_id, start.owner_account_ref));
        if (record->session.model_id != start.previous_model_id || record->session.pending_model_id) {
            return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));
        }
        if (!session_accepts_ready_action(record->session.status)) {
            return fail(std::string(SESSION_NO_LONGER_IDLE_TEXT));
        }
        backup = store;
        record->session.status = "switching";
        record->session.last_line = std::string(SWITCHING_MODELS);
        record->session.pending_model_id = start.model_id;
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = backup;
            return written;
        }
        return {};
    }));

    auto generation = runtime.owner_generation(start.owner_account_ref);
    if (!generation) return restore(runtime, std::move(backup), generation.error());
    auto run = runtime.register_run(start.session_id, start.owner_account_ref, {});
    if (!run) return restore(runtime, std::move(backup), run.error());

    SwitchRun sw{runtime.shared_from_this(), start.owner_account_ref, start.session_id, prepared.target,
                 start.previous_model_id,     start.model_id,          *kind,            prepared.prompt,
                 *run,                        *generation};
    try {
        if (fail_next_worker_start.exchange(false)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(run_model_switch, std::move(sw)).detach();
    } catch (const std::system_error& error) {
        // No worker will ever close the switch: the session goes back as it
        // was and the run is dropped.
        runtime.remove_run_control(start.session_id, run->cancel);
        return restore(runtime, std::move(backup),
                       std::string("Velmarr could not start its model-switch worker: ") + error.what());
    }
    return {};
}

void finish_model_switch_ok(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                            std::string_view session_id, std::string_view previous_model_id,
                            std::string_view model_id, RuntimeKind kind, std::string_view reply) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return;
        const std::string text = sanitize_output(reply, model_switch_detail::REPLY_LIMIT);
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (record && (*record)->session.pending_model_id == model_id) {
            SessionRecord& r = **record;
            const std::string key(runtime_id(kind));
            r.native_sessions.erase(key);
            r.session.runtime = key;
            r.session.model_id = std::string(model_id);
            r.session.pending_model_id.reset();
            r.session.status = "idle";
            r.session.last_line = text;
            json::Value seated = json::Value::object();
            seated["kind"] = "model_switch";
            seated["fromModelId"] = std::string(previous_model_id);
            seated["toModelId"] = std::string(model_id);
            seated["reason"] = std::string(SWITCH_REASON);
            (void)push_event(r, std::move(seated));
            json::Value answer = json::Value::object();
            answer["kind"] = "assistant_text";
            answer["text"] = text;
            answer["messageId"] = "switch-" + new_uuid();
            answer["streaming"] = false;
            (void)push_event(r, std::move(answer));
        }
        (void)persist_store(inner.state->state_file(), store);
    });
}

void finish_model_switch_error(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                               std::string_view session_id, std::string_view previous_model_id,
                               std::string_view model_id, std::string_view failure) {
    auto& inner = runtime.inner();
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        if (!runtime.generation_is_current(owner_account_ref, generation)) return;
        auto record = owned_session_mut(store, session_id, owner_account_ref);
        if (record && (*record)->session.pending_model_id == model_id) {
            SessionRecord& r = **record;
            const std::string line = model_switch_rollback_line(previous_model_id, failure);
            r.session.status = "idle";
            r.session.last_line = line;
            r.session.pending_model_id.reset();
            json::Value answer = json::Value::object();
            answer["kind"] = "assistant_text";
            answer["text"] = line;
            answer["messageId"] = "switch-rollback-" + new_uuid();
            answer["streaming"] = false;
            (void)push_event(r, std::move(answer));
        }
        report("V.E.L.M.A.R.R. model switch rolled back: ", failure, model_switch_detail::FAILURE_LIMIT);
        (void)persist_store(inner.state->state_file(), store);
    });
}

}  // namespace talix::velmarr
