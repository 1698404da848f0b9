// The commands that start or resume Ruvek runs, their run threads and the
// memory read command. A command stores its decision inside the account
// fence, starts one detached, named thread and answers at once; the thread
// opens its own store, carries the run and reports on "ruvek://run".
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "memory/identity/persona.h"
#include "native_lanes/tier2_drain.h"
#include "ruvek/commands/commands.h"
#include "ruvek/commands/run_knowledge.h"
#include "ruvek/commands/run_memory.h"
#include "ruvek/mcp/tools.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/redact.h"
#include "ruvek/run_stream/previews.h"
#include "ruvek/run_stream/run_event.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/store.h"
#include "ruvek/tool_runtime/environment.h"
#include "ruvek/tool_runtime/execution.h"

namespace talix::ruvek::tools {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const CanonicalMemoryReadInput*) {
    using R = CanonicalMemoryReadInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::query>("query", Presence::required),
        field<&R::max_results>("maxResults", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"CanonicalMemoryReadInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, CanonicalMemoryReadInput& out) {
    out = dispatcher::read_or_throw<CanonicalMemoryReadInput>(value);
}

}  // namespace talix::ruvek::tools

namespace talix::ruvek::commands {

using run_stream::RuvekRunEvent;
using run_stream::RuvekRunEventSink;
using store::RuvekStore;
using types::RuvekRun;
using types::RuvekRunOutcome;

namespace {

constexpr std::string_view NOT_VERIFIED_DISPATCH = "Ruvek requires successful live provider verification before dispatch";
constexpr std::string_view NOT_VERIFIED_RESUME =
    "Ruvek requires successful live provider verification before resuming approval";
constexpr std::string_view SNAPSHOT_DISPATCH = "Ruvek provider configuration changed after this run was accepted";
constexpr std::string_view SNAPSHOT_RESUME =
    "Ruvek provider configuration changed while the tool was awaiting approval";
constexpr std::string_view PREVIEW_CHANGED =
    "The staged tool preview changed before approval; review a fresh preview instead";

// Runs that have a live thread in this process. A run is entered before its
// thread starts and left when the thread ends, so a repeated request for a
// run still queued never starts a second thread that would lose the claim
// and then fail the winner's live run.
class LiveRuns {
public:
    bool enter(const std::string& run_id) {
        std::lock_guard lock(m_mutex);
        return m_runs.insert(run_id).second;
    }
    void leave(const std::string& run_id) {
        std::lock_guard lock(m_mutex);
        m_runs.erase(run_id);
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_runs;
};

LiveRuns& live_runs() {
    static LiveRuns runs;
    return runs;
}

// Leaves the live set when the thread (or a start that failed) is done.
class LiveRunTicket {
public:
    explicit LiveRunTicket(std::string run_id) : m_run_id(std::move(run_id)) {}
    LiveRunTicket(LiveRunTicket&& other) noexcept : m_run_id(std::exchange(other.m_run_id, std::string())) {}
    LiveRunTicket(const LiveRunTicket&) = delete;
    LiveRunTicket& operator=(const LiveRunTicket&) = delete;
    LiveRunTicket& operator=(LiveRunTicket&&) = delete;
    ~LiveRunTicket() {
        if (!m_run_id.empty()) live_runs().leave(m_run_id);
    }

private:
    std::string m_run_id;
};

void emit(RuvekRunEventSink& sink, const std::string& run_id, run_stream::RuvekRunEventBody body) {
    sink.emit(RuvekRunEvent{run_id, std::move(body)});
}

void emit_terminal(RuvekRunEventSink& sink, const RuvekRunOutcome& outcome) {
    if (auto event = run_stream::terminal_run_event(outcome.run.run_id, outcome.run.status)) sink.emit(*event);
}

std::string error_message_of(std::string_view error) {
    return run_stream::bounded_preview(provider::redact_sensitive(error));
}

bool provider_ready(const types::RuvekProviderState& state) { return types::is_ready_for_execution(state); }

bool snapshot_matches(const RuvekRun& run, const types::RuvekProviderState& state) {
    return run.provider && *run.provider == state.provider && run.provider_method == state.method &&
           run.credential_ref == state.credential_ref;
}

Result<tool_runtime::RuvekToolEnvironment> run_environment(const RuvekCommandState& state,
                                                           const types::RuvekRuntimeSettings& settings) {
    auto environment = TRY(tool_runtime::RuvekToolEnvironment::open(state.workspace_root()));
    environment.set_max_timeout(std::chrono::seconds(settings.tool_timeout_seconds));
    return environment;
}

Result<provider::TalixProviderClient> run_client(const RuvekCommandState& state, const RuvekRun& run) {
    return provider::TalixProviderClient::from_run_with_credentials(
        provider::ProviderRunSnapshot{run.provider.value_or(""), run.provider_method, run.credential_ref, run.model},
        state.credentials(), state.provider_endpoints_for(run.provider.value_or(""), run.provider_method));
}

// After a completed run, one tier-2 extraction pass on the account's node
// lane, with the run's credential source and its own memory provider; a lane
// that cannot run starts nothing and says nothing. The lane's credential is
// read on the pass's thread: the run's end is not kept waiting for it.
void start_pinned_tier2_drain(RuvekCommandState& state, RuvekStore& store) {
    auto lane = native_lanes::ready_tier2_lane(store.connection(), store.owner_account_ref());
    if (!lane) return;
    native_lanes::spawn_node_tier2_drain(
        std::make_shared<tools::ActiveAccountCanonicalMemoryService>(state.memory(), store.owner_account_ref()),
        std::move(*lane), state.credentials());
}

// The loop of one run on the calling thread, with the gates both dispatch
// and resumption apply first. `resumed` picks the resumption's texts.
Result<RuvekRunOutcome> run_gated(RuvekCommandState& state, RuvekStore& store, const RuvekRun& run,
                                  const std::optional<ActiveAccountAuthority>& authority, RuvekRunEventSink* sink,
                                  bool resumed) {
    // The whole run is one operation of the cipher: its data key is read
    // from the keyring once, not again for every message and iteration.
    const RuvekStore::HeldKeys held_keys(store);
    const types::RuvekProviderState provider_state = TRY(state.provider_state(store));
    tools::ActiveAccountCanonicalMemoryService memory(state.memory(), store.owner_account_ref());
    // A new run's message is captured, queued and used for its card even
    // when a gate below then refuses the run.
    std::string supporting_memory;
    if (!resumed) {
        const RuvekRunOutcome queued = TRY(store.outcome(run.run_id));
        supporting_memory = prepare_new_run_memory(memory, queued.user_message, provider_state).text;
    }
    if (!provider_ready(provider_state))
        return store.fail_run(run.run_id, "provider_not_verified", resumed ? NOT_VERIFIED_RESUME : NOT_VERIFIED_DISPATCH);
    if (!snapshot_matches(run, provider_state))
        return store.fail_run(run.run_id, "provider_snapshot_mismatch", resumed ? SNAPSHOT_RESUME : SNAPSHOT_DISPATCH);
    const types::RuvekRuntimeSettings settings = TRY(store.settings_for_run(run.run_id));
    auto client = run_client(state, run);
    if (!client) return store.fail_run(run.run_id, "provider_credential_unavailable", client.error());
    if (resumed) {
        const types::RuvekMessage requester = TRY(store.message(run.requester_message_id));
        supporting_memory = resumed_run_memory(memory, requester, run);
    }
    const tool_runtime::RuvekToolEnvironment environment = TRY(run_environment(state, settings));

    runtime::RuvekRuntime runtime(store, *client);
    runtime.set_tool_environment(&environment);
    runtime.set_memory_provider(&memory);
    runtime.set_supporting_memory(std::move(supporting_memory));
    // The conversation's knowledge as it is now: a choice changed while the
    // run waited for an approval applies to what it retrieves on resuming.
    const std::unique_ptr<knowledge::retrieval::Retriever> retriever = TRY(run_retriever(state, store, run));
    runtime.set_knowledge(runtime::RunKnowledge{
        .source = retriever.get(),
        .room = model_room(state, provider_state, run.model, settings.generation.max_output_tokens)});
    if (sink) runtime.set_event_sink(sink);
    // The account's Ruvek.md, read again for every provider request.
    runtime.set_document_message_source(memory::documents::ruvek_document_system_message);
    if (authority) {
        runtime.set_authority_check(
            [&state, captured = *authority]() -> Result<void> { return state.assert_authority_current(captured); });
    }
    auto outcome = runtime.execute_existing_run(run.run_id);
    if (outcome && outcome->run.status == "completed") start_pinned_tier2_drain(state, store);
    return outcome;
}

// ---- Turn and retry ---------------------------------------------------------

struct PreparedDispatch {
    ActiveAccountAuthority authority;
    types::RuvekTurnPreparation preparation;
    RuvekRunOutcome outcome;  // of the queued run, read from the execution store
};

template <class Prepare>
Result<PreparedDispatch> prepare_active(RuvekCommandState& state, Prepare&& prepare) {
    return state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority& authority) -> Result<PreparedDispatch> {
            // One operation of the cipher for both handles of the command.
            const RuvekStore::HeldKeys held_keys(store);
            types::RuvekTurnPreparation preparation = TRY(prepare(store));
            RuvekRunOutcome outcome;
            if (auto* queued = std::get_if<types::QueuedRun>(&preparation)) {
                // The execution store: a second handle for the same authority.
                RuvekStore execution = TRY(state.open_store_for_authority(authority, &store));
                const RuvekStore::HeldKeys shared_keys(execution, store);
                outcome = TRY(execution.outcome(queued->run.run_id));
            }
            return PreparedDispatch{authority, std::move(preparation), std::move(outcome)};
        });
}

struct RunThreadPayload {
    std::shared_ptr<dispatcher::AppHandle> app;
    RuvekCommandState state;
    ActiveAccountAuthority authority;
    RuvekRun run;
    bool retry = false;
};

void run_worker(RunThreadPayload payload, LiveRunTicket) {
    run_stream::TauriRuvekRunEventSink sink(payload.app);
    const std::string run_id = payload.run.run_id;
    emit(sink, run_id, run_stream::RunStarted{});
    emit(sink, run_id, run_stream::StatusPhase{"preparing"});
    Result<RuvekRunOutcome> result = [&]() -> Result<RuvekRunOutcome> {
        RuvekStore store = TRY(payload.state.open_store_for_authority(payload.authority));
        return run_gated(payload.state, store, payload.run, payload.authority, &sink, false);
    }();
    if (result) {
        emit_terminal(sink, *result);
        return;
    }
    const std::string error = result.error();
    // The session check of the store opening comes first: when it fails
    // again the store is neither opened nor changed.
    if (auto store = payload.state.open_store_for_authority(payload.authority)) {
        if (payload.retry) {
            (void)store->fail_run(run_id, "background_worker_failed", error);
        } else if (auto run = store->run(run_id);
                   run && (run->status == "queued" || run->status == "running" || run->status == "cancelling")) {
            (void)store->fail_run(run_id, "background_worker_failed", error);
        }
    }
    emit(sink, run_id, run_stream::RunError{error_message_of(error)});
}

Result<json::Ordered> dispatch_prepared(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                        PreparedDispatch prepared, bool retry) {
    if (auto* existing = std::get_if<types::ExistingOutcome>(&prepared.preparation))
        return types::to_json(existing->outcome);
    const RuvekRun run = std::get<types::QueuedRun>(prepared.preparation).run;
    // A live thread already holds this run: it carries it.
    if (live_runs().enter(run.run_id)) {
        LiveRunTicket ticket(run.run_id);
        RunThreadPayload payload{std::move(app), state, prepared.authority, run, retry};
        try {
            start_named_thread(run_thread_name(retry ? "ruvek-retry-" : "ruvek-run-", run.run_id),
                               [payload = std::move(payload), ticket = std::move(ticket)]() mutable {
                                   run_worker(std::move(payload), std::move(ticket));
                               })
                .detach();
        } catch (const std::system_error& e) {
            return fail(std::string(retry ? "Unable to start Ruvek background retry: "
                                          : "Unable to start Ruvek background run: ") +
                        e.what());
        }
    }
    TRY(state.assert_authority_current(prepared.authority));
    return types::to_json(prepared.outcome);
}

// ---- Approvals --------------------------------------------------------------

// What the approval thread reached, which decides how its failure settles
// the approval: before the effect the claim is given back; once the tool
// has reported its effect done, the effect may have happened and the
// approval ends failed.
struct ApprovalProgress {
    bool effect_done = false;
};

Result<tool_runtime::RuvekToolExecution> approved_memory_read(RuvekCommandState& state, RuvekStore& store,
                                                              const json::Value& arguments) {
    const tools::CanonicalMemoryReadRequest request = TRY(tools::memory_request_from_tool_arguments(arguments));
    tools::ActiveAccountCanonicalMemoryService memory(state.memory(), store.owner_account_ref());
    const tools::CanonicalMemoryReadResult result = TRY(memory.retrieve(request));
    TRY(tools::validate_canonical_memory_result(request, result));
    // Through the project's writer: nlohmann's dump() would spell a number
    // kept as text (a big integer in a record's data) as binary data.
    const auto reread = [](const json::Ordered& value) -> Result<json::Value> {
        auto text = json::write_compact(value);
        if (!text) return fail(text.error());
        return json::parse_strict(*text);
    };
    auto whole = reread(tools::to_json(result));
    if (!whole) return fail("Unable to encode the canonical memory result: " + whole.error());
    auto receipt = reread(tools::to_json(result.receipt));
    if (!receipt) return fail("Unable to encode the canonical memory receipt: " + receipt.error());
    tool_runtime::RuvekToolExecution execution;
    execution.summary = "Ruvek completed an explicitly approved canonical memory read";
    execution.output = std::move(*whole);
    execution.provider_result = tools::provider_memory_projection(result);
    execution.proof = json::Value::object();
    execution.proof["toolId"] = "memory.read";
    execution.proof["argumentHash"] = tool_runtime::argument_hash(arguments);
    execution.proof["outcome"] = "completed";
    execution.proof["recordCount"] = result.records.size();
    execution.proof["canonicalReceipt"] = std::move(*receipt);
    execution.proof["approvalRequired"] = true;
    return execution;
}

Result<tool_runtime::RuvekToolExecution> approved_mcp_call(RuvekCommandState& state, RuvekStore& store,
                                                           const ActiveAccountAuthority& authority,
                                                           const std::string& tool_id, const json::Value& arguments) {
    const store::RuvekMcpToolBinding binding = TRY(store.mcp_tool_binding(tool_id));
    auto env = TRY(state.mcp_environment(store.owner_account_ref(), binding.server));
    const std::string& server_id = binding.server.server_id;
    tool_runtime::RuvekToolExecution execution;
    execution.proof = json::Value::object();
    execution.proof["toolId"] = tool_id;
    execution.proof["serverId"] = server_id;
    execution.proof["remoteTool"] = binding.remote_tool_name;
    execution.proof["argumentHash"] = tool_runtime::argument_hash(arguments);
    execution.proof["approvalRequired"] = true;
    execution.output = json::Value::object();
    execution.output["serverId"] = server_id;
    execution.output["tool"] = binding.remote_tool_name;
    auto called = mcp::call_mcp_tool(binding.server, std::move(env), binding.remote_tool_name, arguments);
    if (called) {
        execution.summary = called->is_error ? "Approved MCP tool returned an error result"
                                             : "Ruvek completed an explicitly approved MCP tool call";
        execution.output["ok"] = !called->is_error;
        execution.output["content"] = called->content;
        execution.output["isError"] = called->is_error;
        execution.proof["outcome"] = called->is_error ? "server_error" : "completed";
    } else {
        TRY(state.assert_authority_current(authority));
        TRY(store.sync_mcp_tools(server_id, {}));
        TRY(store.set_mcp_server_status(server_id, "error", called.error()));
        execution.summary = "Approved MCP tool failed because its server became unavailable";
        execution.output["ok"] = false;
        execution.output["error"] = called.error();
        execution.output["isError"] = true;
        execution.proof["outcome"] = "server_unavailable";
    }
    execution.provider_result = execution.output;
    return execution;
}

Result<RuvekRunOutcome> resolve_inner(RuvekCommandState& state, const types::RuvekToolApprovalDecisionInput& input,
                                      RuvekRunEventSink* sink, ApprovalProgress& progress) {
    const std::string approval_id(unicode::trim_whitespace(input.approval_id));
    if (approval_id.empty()) return fail(std::string(CHOOSE_APPROVAL));
    struct Loaded {
        ActiveAccountAuthority authority;
        types::RuvekToolApproval approval;
        types::RuvekToolCall call;
        types::RuvekToolSpec spec;
    };
    std::optional<RuvekStore> execution_store;
    const Loaded loaded = TRY(state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority& authority) -> Result<Loaded> {
            types::RuvekToolApproval approval = TRY(store.tool_approval(approval_id));
            // An approval reaches its thread already claimed by the command;
            // a rejection also meets an effect being carried out (the run
            // then stops right after it).
            const bool expected = input.approve ? approval.status == "executing"
                                                : approval.status == "pending" || approval.status == "executing";
            if (!expected) return fail(std::string(APPROVAL_NOT_PENDING));
            types::RuvekToolCall call = TRY(store.tool_call(approval.tool_call_id));
            types::RuvekToolSpec spec = TRY(store.tool_spec(approval.tool_id));
            execution_store.emplace(TRY(state.open_store_for_authority(authority, &store)));
            return Loaded{authority, std::move(approval), std::move(call), std::move(spec)};
        }));
    RuvekStore& store = *execution_store;

    if (!input.approve) {
        RuvekRunOutcome outcome = TRY(store.reject_tool_approval(approval_id));
        TRY(state.assert_authority_current(loaded.authority));
        return outcome;
    }

    const types::RuvekRuntimeSettings settings = TRY(store.settings_for_run(loaded.approval.run_id));
    const tool_runtime::RuvekToolEnvironment environment = TRY(run_environment(state, settings));
    const json::Value fresh = TRY(environment.preview(loaded.spec, loaded.call.arguments));
    if (fresh != loaded.approval.preview) return fail(std::string(PREVIEW_CHANGED));
    TRY(state.assert_authority_current(loaded.authority));
    const std::string& run_id = loaded.approval.run_id;
    if (sink)
        emit(*sink, run_id,
             run_stream::ToolCallRequested{loaded.call.tool_id, run_stream::arguments_preview(loaded.call.arguments)});
    tool_runtime::RuvekToolExecution execution;
    if (loaded.call.tool_id == "memory.read") {
        execution = TRY(approved_memory_read(state, store, loaded.call.arguments));
    } else if (loaded.spec.source == "mcp") {
        execution = TRY(approved_mcp_call(state, store, loaded.authority, loaded.call.tool_id, loaded.call.arguments));
    } else {
        // A tool that reports a failure is taken as having had no effect.
        execution = TRY(environment.execute(loaded.call.tool_id, loaded.call.arguments));
    }
    progress.effect_done = true;
    TRY(state.assert_authority_current(loaded.authority));
    const RuvekRun resumed = TRY(store.commit_approved_tool(approval_id, execution));
    if (sink) emit(*sink, run_id, run_stream::ToolResult{run_stream::error_preview(execution.summary)});
    // Cancelled while the effect ran: recorded, and the run ends there.
    if (resumed.status != "queued") return store.outcome(run_id);
    RuvekRunOutcome outcome = TRY(run_gated(state, store, resumed, loaded.authority, sink, true));
    TRY(state.assert_authority_current(loaded.authority));
    return outcome;
}

void approval_worker(std::shared_ptr<dispatcher::AppHandle> app, RuvekCommandState state, std::string run_id,
                     types::RuvekToolApprovalDecisionInput input, std::shared_ptr<const store::LiveRun>) {
    run_stream::TauriRuvekRunEventSink sink(std::move(app));
    emit(sink, run_id, run_stream::StatusPhase{"resuming"});
    input.approval_id = std::string(unicode::trim_whitespace(input.approval_id));
    ApprovalProgress progress;
    auto result = resolve_inner(state, input, &sink, progress);
    if (result) {
        emit_terminal(sink, *result);
        return;
    }
    const std::string error = result.error();
    // The thread holds the approval's claim: a claim still held is settled
    // here (given back when the effect never ran, failed when it may have),
    // and a run still active fails. A run that ended meanwhile (a cancel
    // after the effect was recorded) keeps its ending.
    auto ended = state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<std::optional<RuvekRunOutcome>> {
            const types::RuvekToolApproval approval = TRY(store.tool_approval(input.approval_id));
            if (approval.status == "executing")
                return std::optional(TRY(store.fail_claimed_approval(input.approval_id, progress.effect_done,
                                                                     "approval_worker_failed", error)));
            const RuvekRun run = TRY(store.run(run_id));
            if (run.status == "queued" || run.status == "running" || run.status == "cancelling" ||
                run.status == "requires_action")
                return std::optional(TRY(store.fail_run(run_id, "approval_worker_failed", error)));
            if (run.status == "cancelled") return std::optional(TRY(store.outcome(run_id)));
            return std::optional<RuvekRunOutcome>();
        });
    if (ended && *ended && (*ended)->run.status == "cancelled") {
        emit_terminal(sink, **ended);
        return;
    }
    emit(sink, run_id, run_stream::RunError{error_message_of(error)});
}

}  // namespace

std::string run_thread_name(std::string_view prefix, std::string_view run_id) {
    const std::size_t dot = run_id.rfind('.');
    std::string_view tail = dot == std::string_view::npos ? run_id : run_id.substr(dot + 1);
    std::string out(prefix);
    std::size_t taken = 0;
    std::size_t at = 0;
    while (at < tail.size() && taken < 12) {
        std::size_t length = 1;
        (void)unicode::decode_at(tail, at, length);
        at += length == 0 ? 1 : length;
        ++taken;
    }
    out += tail.substr(0, at);
    return out;
}

Result<RuvekRunOutcome> execute_prepared_run_inner(RuvekCommandState& state, RuvekStore& store, const RuvekRun& run,
                                                   std::shared_ptr<dispatcher::AppHandle>, RuvekRunEventSink* sink) {
    return run_gated(state, store, run, std::nullopt, sink, false);
}

Result<json::Ordered> execute_ruvek_turn(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                         types::RuvekTurnInput input) {
    // Read now, the moment the turn is sent: a file gone or changed since it
    // was chosen refuses the turn before anything is stored.
    const std::vector<attachments::ReadAttachment> attached = TRY(read_turn_attachments(input.attachments));
    PreparedDispatch prepared =
        TRY(prepare_active(state, [&](RuvekStore& store) -> Result<types::RuvekTurnPreparation> {
            // A run never sends another route's model id.
            TRY(correct_route_model(store));
            return store.prepare_turn(input, attached, true);
        }));
    return dispatch_prepared(state, std::move(app), std::move(prepared), false);
}

Result<json::Ordered> retry_ruvek_run(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                      std::string run_id) {
    const std::string trimmed(unicode::trim_whitespace(run_id));
    PreparedDispatch prepared =
        TRY(prepare_active(state, [&](RuvekStore& store) -> Result<types::RuvekTurnPreparation> {
            TRY(correct_route_model(store));
            auto now = state.provider_state(store);
            return store.prepare_retry(trimmed, now ? std::optional(std::move(*now)) : std::nullopt);
        }));
    return dispatch_prepared(state, std::move(app), std::move(prepared), true);
}

namespace {

// Every window showing the conversation reads its new line.
Result<json::Ordered> announced_versions(const std::shared_ptr<dispatcher::AppHandle>& app,
                                         std::string_view conversation_id, Result<json::Ordered> outcome) {
    if (outcome) announce_conversation_change(app.get(), conversation_id, "versions");
    return outcome;
}

// The memory follows the conversation's new line. The line changed in its
// own commit before, with the conversation marked: a refusal here leaves
// the mark, and the next start follows the marked conversations.
void memory_follows_line(RuvekCommandState& state, std::string_view conversation_id) {
    if (!state.memory()) return;
    TALIX_FAILPOINT("ruvek_commands.line_committed");
    (void)state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority& authority) {
        return follow_shown_line(state.memory(), store, authority.owner_account_ref, std::string(conversation_id));
    });
}

}  // namespace

Result<json::Ordered> edit_ruvek_message(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                         types::RuvekEditMessageInput input) {
    const std::string conversation_id(unicode::trim_whitespace(input.conversation_id));
    PreparedDispatch prepared =
        TRY(prepare_active(state, [&](RuvekStore& store) -> Result<types::RuvekTurnPreparation> {
            TRY(correct_route_model(store));
            return store.prepare_edit(conversation_id, unicode::trim_whitespace(input.message_id), input.content,
                                      input.request_id);
        }));
    memory_follows_line(state, conversation_id);
    return announced_versions(app, conversation_id, dispatch_prepared(state, app, std::move(prepared), false));
}

Result<json::Ordered> regenerate_ruvek_answer(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                              types::RuvekRegenerateAnswerInput input) {
    const std::string conversation_id(unicode::trim_whitespace(input.conversation_id));
    PreparedDispatch prepared =
        TRY(prepare_active(state, [&](RuvekStore& store) -> Result<types::RuvekTurnPreparation> {
            TRY(correct_route_model(store));
            return store.prepare_regenerate(conversation_id, unicode::trim_whitespace(input.message_id),
                                            input.request_id, input.model);
        }));
    memory_follows_line(state, conversation_id);
    return announced_versions(app, conversation_id, dispatch_prepared(state, app, std::move(prepared), false));
}

Result<json::Ordered> continue_ruvek_answer(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                            types::RuvekContinueAnswerInput input) {
    const std::string conversation_id(unicode::trim_whitespace(input.conversation_id));
    PreparedDispatch prepared =
        TRY(prepare_active(state, [&](RuvekStore& store) -> Result<types::RuvekTurnPreparation> {
            TRY(correct_route_model(store));
            return store.prepare_continue(conversation_id, unicode::trim_whitespace(input.message_id),
                                          input.request_id.value_or(""));
        }));
    return dispatch_prepared(state, app, std::move(prepared), false);
}

Result<void> show_ruvek_message_version(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                        types::RuvekShowVersionInput input) {
    const std::string conversation_id(unicode::trim_whitespace(input.conversation_id));
    TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
        return store.show_message_version(conversation_id, unicode::trim_whitespace(input.message_id));
    }));
    memory_follows_line(state, conversation_id);
    announce_conversation_change(app.get(), conversation_id, "versions");
    return {};
}

Result<json::Ordered> resolve_ruvek_tool_approval(RuvekCommandState& state,
                                                  std::shared_ptr<dispatcher::AppHandle> app,
                                                  types::RuvekToolApprovalDecisionInput input) {
    const std::string approval_id(unicode::trim_whitespace(input.approval_id));
    if (approval_id.empty()) return fail(std::string(CHOOSE_APPROVAL));
    if (!input.approve) {
        ApprovalProgress progress;
        RuvekRunOutcome outcome = TRY(resolve_inner(state, input, nullptr, progress));
        run_stream::TauriRuvekRunEventSink sink(app);
        emit_terminal(sink, outcome);
        return types::to_json(outcome);
    }
    // Claimed here, before the thread starts: of two decisions only one
    // ever reaches the preview and the effect, and the other is answered
    // to its own caller, touching neither the run nor its events.
    // The run is the approval thread's from the claim on: a store opened
    // meanwhile must not take its executing approval for one an ended
    // process left behind.
    std::shared_ptr<const store::LiveRun> live;
    const RuvekRunOutcome waiting = TRY(
        state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<RuvekRunOutcome> {
            const types::RuvekToolApproval approval = TRY(store.tool_approval(approval_id));
            // A decision already taken (or being carried out) runs nothing.
            if (approval.status != "pending") return fail(std::string(APPROVAL_NOT_PENDING));
            live = std::make_shared<const store::LiveRun>(store.owner_account_ref(), approval.run_id);
            TRY(store.claim_tool_approval(approval_id));
            return store.outcome(approval.run_id);
        }));
    const std::string run_id = waiting.run.run_id;
    try {
        start_named_thread(run_thread_name("ruvek-approval-", run_id),
                           [app = std::move(app), state = RuvekCommandState(state), run_id, input, live]() mutable {
                               approval_worker(std::move(app), std::move(state), run_id, std::move(input),
                                               std::move(live));
                           })
            .detach();
    } catch (const std::system_error& e) {
        // Nothing ran: the approval waits for a decision again.
        (void)state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
            TRY(store.release_tool_approval(approval_id));
            return {};
        });
        return fail(std::string("Unable to start Ruvek approval worker: ") + e.what());
    }
    return types::to_json(waiting);
}

Result<json::Ordered> read_ruvek_memory(RuvekCommandState& state, tools::CanonicalMemoryReadInput input) {
    return state.with_active_store([&](RuvekStore&, const ActiveAccountAuthority& authority) -> Result<json::Ordered> {
        const tools::CanonicalMemoryReadRequest request = TRY(tools::canonical_request_from_input(input));
        tools::ActiveAccountCanonicalMemoryService memory(state.memory(), authority.owner_account_ref);
        const tools::CanonicalMemoryReadResult result = TRY(memory.retrieve(request));
        TRY(tools::validate_canonical_memory_result(request, result));
        return tools::to_json(result);
    });
}

}  // namespace talix::ruvek::commands
