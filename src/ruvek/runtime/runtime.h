// The Ruvek run engine for one run: what the dispatcher hands it (the
// account's store, the provider client built for the run, the optional tool
// environment, memory provider, authority check and event sink, the
// supporting memory of the run, the persona document source), the run loop
// that carries a claimed run to a terminal or waiting state, and the
// provider request it rebuilds from durable state before every provider
// call. Built for one run and used on that run's own thread; only the
// concurrent read workers (tool_calls.h) run beside it, and they never touch
// the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/run_stream/run_event.h"
#include "ruvek/runtime/tool_calls.h"
#include "ruvek/store/store.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::provider {
class RuvekProviderClient;
}
namespace talix::ruvek::tool_runtime {
class RuvekToolEnvironment;
}
namespace talix::ruvek::tools {
class CanonicalMemoryProvider;
}
namespace talix::ruvek::knowledge_context {
class AttachmentSource;
struct AttachedText;
}

namespace talix::ruvek::runtime {

// A provider request and how many stored history messages it left out;
// `retrieved` when this request was the first of the execution to retrieve
// the passages it carries (`given`), which the run then records.
struct AssembledProviderRequest {
    types::ProviderChatRequest request;
    std::uint64_t elided_messages = 0;
    std::vector<talix::knowledge::Passage> given;
    bool retrieved = false;
    // Why the conversation's knowledge gave nothing (its refusal's
    // sentence); the request goes without it, and the record says so.
    std::optional<std::string> knowledge_problem;
};

// What the run's requests are given from the user's knowledge: the sources
// the conversation's knowledge settings choose (null while its knowledge is
// off; the run borrows it) and the room the model's context leaves. Long
// attachments are retrieved from whether or not knowledge is on: the user
// gave the file to this message.
struct RunKnowledge {
    talix::knowledge::Source* source = nullptr;
    knowledge_context::ModelRoom room;
};

// The history part of a request: the kept messages (behind a compaction
// notice when any were left out) and how many stored messages were left out.
struct ProviderHistoryWindow {
    std::vector<types::ProviderMessage> messages;
    std::uint64_t elided_messages = 0;
};

// Nothing while the account authority the run was accepted under is still
// the active one, else the sentence saying it changed.
using AuthorityCheck = std::function<Result<void>()>;

// The answer text one provider call streamed so far, and whether it passed
// what a message holds (the text then keeps only what fits).
struct StreamedAnswer {
    std::string text;
    std::size_t characters = 0;
    bool cut = false;
};

// Why an answer that passed what a message holds ends where it was cut.
inline constexpr std::string_view ANSWER_CUT_SENTENCE = "The answer passed 100,000 characters and was cut";

// What a yield point decided: go on (no outcome) or stop with the outcome.
using YieldDecision = std::optional<types::RuvekRunOutcome>;

// Per-execution state of the run loop; lives only while one
// execute_existing_run runs.
struct RunExecutionState;

// The run's one line when its provider took no tools and answered without
// them.
// A run that reached its settings' wall-clock limit, also while it streamed.
inline constexpr std::string_view RUN_TIMEOUT_SENTENCE = "Ruvek reached the configured run wall-clock timeout";
inline constexpr std::string_view TOOLS_REFUSED_SENTENCE =
    "The model server does not take tools, so this answer was written without them.";

class RuvekRuntime {
public:
    // The persona document as a system message, when there is one to send.
    // Never fails: an unreadable document is simply left out.
    using DocumentMessageSource = std::function<std::optional<types::ProviderMessage>()>;

    // A runtime that can assemble requests but has no provider to call.
    explicit RuvekRuntime(store::RuvekStore& store);
    // The runtime of one run: borrows the store and the run's provider client.
    RuvekRuntime(store::RuvekStore& store, provider::RuvekProviderClient& provider);

    // Without an environment the built-in tools are unavailable to the run.
    void set_tool_environment(const tool_runtime::RuvekToolEnvironment* environment) { m_environment = environment; }
    // Used by memory.read; without one every memory read fails closed.
    void set_memory_provider(tools::CanonicalMemoryProvider* memory) { m_memory = memory; }
    void set_authority_check(AuthorityCheck check) { m_authority_check = std::move(check); }
    void set_knowledge(RunKnowledge knowledge) { m_knowledge = knowledge; }
    // Without a sink every event is dropped. The sink may be called from the
    // run's thread only.
    void set_event_sink(run_stream::RuvekRunEventSink* sink) { m_sink = sink; }

    // The run loop: carries the stored run from its claim to "completed",
    // "failed", "cancelled" or "requires_action" and returns its outcome. A
    // run already in one of those states is returned unchanged. An error
    // sentence (a store failure) leaves the run as the last successful store
    // call left it; the caller then fails it.
    [[nodiscard]] Result<types::RuvekRunOutcome> execute_existing_run(std::string_view run_id);

    // The authority, cancellation and provider-binding check of the loop. A
    // cancelled run keeps `partial_answer` as its assistant message.
    [[nodiscard]] Result<YieldDecision> yield_point(std::string_view run_id, std::string_view phase,
                                                    std::string_view partial_answer = {});
    // One streamed provider call with coalesced token events; the check
    // before and after the call consults the authority and cancellation, and
    // a cancellation seen while it streams stops the transfer. `received` gets
    // the answer text streamed so far, also when the call fails; an answer
    // that passes what a message holds is cut there, its stream stopped. A
    // stream still running at `deadline` (the run's wall-clock limit) is
    // ended: the provider is bounded by its silence, not by how long it
    // answers.
    [[nodiscard]] Result<types::ProviderChatResponse> complete_provider(
        std::string_view run_id, const types::ProviderChatRequest& request, StreamedAnswer& received,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Ends the run with the part of an overlong answer a message holds.
    [[nodiscard]] Result<types::RuvekRunOutcome> finish_cut_answer(std::string_view run_id, std::string_view kept);
    // Completes the run with the response's trimmed text, or fails it with
    // "empty_provider_response" when there is none.
    [[nodiscard]] Result<types::RuvekRunOutcome> finish_assistant(std::string_view run_id,
                                                                  const types::ProviderChatResponse& response);
    // Ends the run as timed out after `seconds`.
    [[nodiscard]] Result<types::RuvekRunOutcome> timeout(std::string_view run_id, std::int64_t seconds);
    // Completes the run with the forced final answer carrying `notice`.
    [[nodiscard]] Result<types::RuvekRunOutcome> finish_forced_assistant(std::string_view run_id,
                                                                         types::ProviderChatResponse response,
                                                                         std::string_view notice);

    // Decides one requested call through the gates in order and, where
    // allowed, runs it; writes nothing. Errors only for a run's settings that
    // cannot be read and a memory result with no JSON form.
    [[nodiscard]] Result<ToolOutcome> execute_tool_call(const types::RuvekRun& run, const types::ProviderToolCall& call,
                                                        std::int64_t iteration);
    // Runs a group of eligible read calls on scoped threads, at most
    // `concurrency` at a time; one outcome per call, in call order.
    [[nodiscard]] Result<std::vector<ToolOutcome>> execute_concurrent_safe_reads(
        const types::RuvekRun& run, const std::vector<types::ProviderToolCall>& calls, std::int64_t iteration,
        std::int64_t concurrency);
    // One worker of a group. Any thread; touches no store.
    [[nodiscard]] static Result<ToolOutcome> execute_safe_read(tools::CanonicalMemoryProvider* memory,
                                                               const tool_runtime::RuvekToolEnvironment* environment,
                                                               const types::RuvekRun& run,
                                                               const types::ProviderToolCall& call,
                                                               std::int64_t iteration);

    void emit(run_stream::RuvekRunEvent event) const;
    void status(std::string_view run_id, std::string_view phase) const;

    // The memory context of the run, set when the run is dispatched.
    void set_supporting_memory(std::string text) { m_supporting_memory = std::move(text); }
    void set_document_message_source(DocumentMessageSource source) { m_document_message = std::move(source); }

    // The whole request for the next provider call of `run`, read fresh from
    // the store: identity, tool registry, persona document, supporting
    // memory, a bounded window of the stored history, the exchanges the run
    // keeps without storing them (`unstored`, after the stored ones) and the
    // guidance prompt. Tools are offered as definitions only when
    // `offer_tools` is set; an allowlist narrows them to its ids. Writes
    // nothing.
    [[nodiscard]] Result<AssembledProviderRequest> provider_request(
        const types::RuvekRun& run, bool offer_tools, const std::optional<std::string>& guidance_prompt,
        const std::optional<std::set<std::string>>& tool_allowlist,
        const std::vector<types::ProviderMessage>& unstored = {});

    ~RuvekRuntime();
    RuvekRuntime(RuvekRuntime&&) noexcept;

    // Records what the request was given as the run's knowledge receipt,
    // once a run: a resumed execution that retrieves again adds nothing.
    [[nodiscard]] Result<void> record_given(std::string_view run_id, const AssembledProviderRequest& assembled);

private:
    [[nodiscard]] Result<void> read_attachments_into(types::ProviderMessage& message, bool reads_images,
                                                     std::vector<knowledge_context::AttachedText>& long_texts);
    // The passages for the run's message (knowledge_context/given.h), from
    // the run's knowledge and the long attachments, within `budget`.
    [[nodiscard]] Result<std::vector<talix::knowledge::Passage>> retrieve_given(
        const std::vector<types::ProviderMessage>& history, std::vector<knowledge_context::AttachedText> long_texts,
        const knowledge_context::KnowledgeBudget& budget);
    [[nodiscard]] Result<ToolOutcome> execute_knowledge_search(const types::ProviderToolCall& call,
                                                               std::int64_t iteration);
    [[nodiscard]] bool offers_knowledge_tool() const { return m_knowledge.source != nullptr; }
    [[nodiscard]] Result<types::RuvekRunOutcome> run_iterations(std::string_view run_id,
                                                                const types::RuvekRuntimeSettings& settings,
                                                                RunExecutionState& state);
    [[nodiscard]] Result<types::RuvekRunOutcome> forced_final_answer(std::string_view run_id,
                                                                     const types::RuvekRuntimeSettings& settings,
                                                                     RunExecutionState& state);
    // The tool phase of one iteration: an outcome ends the execution, none
    // lets the loop go on with the next iteration.
    [[nodiscard]] Result<YieldDecision> tool_phase(const types::RuvekRun& run, std::int64_t iteration,
                                                   const types::ProviderChatResponse& response,
                                                   const types::RuvekRuntimeSettings& settings,
                                                   std::uint64_t compacted, RunExecutionState& state);
    [[nodiscard]] Result<ToolOutcome> execute_memory_read(const types::RuvekRun& run,
                                                          const types::ProviderToolCall& call, std::int64_t iteration);
    [[nodiscard]] Result<ToolOutcome> execute_skill(const types::ProviderToolCall& call, std::int64_t iteration);
    [[nodiscard]] Result<ToolOutcome> stage_call(const types::RuvekToolSpec& spec, const types::ProviderToolCall& call,
                                                 std::int64_t iteration);
    [[nodiscard]] Result<void> check_authority() const;

    store::RuvekStore& m_store;
    provider::RuvekProviderClient* m_provider = nullptr;
    const tool_runtime::RuvekToolEnvironment* m_environment = nullptr;
    tools::CanonicalMemoryProvider* m_memory = nullptr;
    AuthorityCheck m_authority_check;
    run_stream::RuvekRunEventSink* m_sink = nullptr;
    std::string m_supporting_memory;
    DocumentMessageSource m_document_message;
    // The provider refused this run's tools once: its later calls go
    // without them, and the run has said so.
    bool m_tools_refused = false;
    RunKnowledge m_knowledge;
    std::unique_ptr<knowledge_context::AttachmentSource> m_attachment_source;
    // The passages this execution's requests carry, once retrieved.
    std::optional<std::vector<talix::knowledge::Passage>> m_given;
    std::optional<std::string> m_knowledge_problem;
};

// The knowledge.search tool as the run offers it while the conversation's
// knowledge is on: not a registry entry, since whether it exists depends on
// the conversation, not on the account's tool settings.
[[nodiscard]] types::RuvekToolSpec knowledge_tool_spec();

// The provider form of one stored message: tool calls from its metadata,
// the content left out for an assistant message whose calls came with null
// content, and a tool output beyond `tool_output_chars` characters cut with
// a note naming the stored message.
[[nodiscard]] Result<types::ProviderMessage> persisted_provider_message(const types::RuvekMessage& message,
                                                                       std::int64_t tool_output_chars);

// Groups the stored history (a message and the tool results answering its
// calls), refuses broken tool history, and keeps the newest groups within
// `recent_groups` (at least 1) and the character budget of a request.
[[nodiscard]] Result<ProviderHistoryWindow> provider_history(const std::vector<types::RuvekMessage>& history,
                                                             std::int64_t recent_groups, std::int64_t tool_output_chars);
// The same over a history whose older messages were named, not read (see
// `RuvekStore::run_history`): they are left out behind the notice; broken
// tool history is refused within the recent messages.
[[nodiscard]] Result<ProviderHistoryWindow> provider_history(const store::RuvekRunHistory& history,
                                                             std::int64_t recent_groups, std::int64_t tool_output_chars);

}  // namespace talix::ruvek::runtime
