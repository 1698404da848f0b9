// The tool phase of one iteration: every requested call, in the provider's
// order, executed, held, truncated, blocked as a repeated durable effect or
// stopped; adjacent eligible reads run together; the guards see every
// executed result; the whole batch is recorded with one store call.
#include <algorithm>
#include <map>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "ruvek/provider/redact.h"
#include "ruvek/run_stream/previews.h"
#include "ruvek/runtime/run_state.h"
#include "ruvek/runtime/runtime.h"

namespace talix::ruvek::runtime {
namespace {

using types::ProviderToolCall;

// The "code" member of a provider result object, when it holds a text.
std::optional<std::string> result_code(const json::Value& result) {
    if (!result.is_object()) return std::nullopt;
    auto at = result.find("code");
    if (at == result.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

}  // namespace

Result<YieldDecision> RuvekRuntime::tool_phase(const types::RuvekRun& run, std::int64_t iteration,
                                               const types::ProviderChatResponse& response,
                                               const types::RuvekRuntimeSettings& settings, std::uint64_t compacted,
                                               RunExecutionState& state) {
    const std::string& run_id = run.run_id;
    const std::vector<ProviderToolCall>& calls = response.tool_calls;
    state.held_answer.reset();
    status(run_id, "tools");
    const std::size_t batch_limit =
        std::min(calls.size(), static_cast<std::size_t>(std::max<std::int64_t>(settings.tool_batch_limit, 0)));

    std::vector<types::RuvekToolExchangeRecord> exchanges;
    exchanges.reserve(calls.size());
    std::optional<ToolTerminal> stopping;
    std::map<std::size_t, ToolOutcome> precomputed;
    std::int64_t executed_count = 0;
    std::optional<std::string> progress_prompt;

    for (std::size_t j = 0; j < calls.size(); ++j) {
        const ProviderToolCall& call = calls[j];
        emit({run_id, run_stream::ToolCallRequested{call.name, run_stream::bounded_preview(
                                                                   run_stream::preview_value(call.arguments))}});
        if (stopping) {
            precomputed.erase(j);
            exchanges.push_back(stopped_exchange(call, "blocked", "tool_batch_held",
                                                 "Held after an earlier tool stopped the phase: " + stopping->message,
                                                 iteration));
            continue;
        }
        if (j >= batch_limit) {
            exchanges.push_back(stopped_exchange(call, "blocked", "tool_batch_truncated",
                                                 "This call was truncated by the " +
                                                     std::to_string(settings.tool_batch_limit) +
                                                     "-call per-iteration runaway guard",
                                                 iteration));
            continue;
        }

        std::optional<ToolOutcome> outcome;
        if (auto at = precomputed.find(j); at != precomputed.end()) {
            outcome = std::move(at->second);
            precomputed.erase(at);
        } else {
            if (TRY(m_store.cancellation_requested(run_id))) {
                const ToolTerminal terminal =
                    ToolTerminal::make("cancelled", "cancelled", "Ruvek tool phase was cancelled before execution");
                exchanges.push_back(stopped_exchange(call, "cancelled", terminal.code, terminal.message, iteration));
                stopping = terminal;
                continue;
            }
            if (auto current = check_authority(); !current) {
                const ToolTerminal terminal = ToolTerminal::make("failed", "account_authority_changed", current.error());
                exchanges.push_back(stopped_exchange(call, "failed", terminal.code, terminal.message, iteration));
                stopping = terminal;
                continue;
            }
            if (concurrent_call_eligible(m_store, call)) {
                std::size_t count = 1;
                while (j + count < batch_limit && concurrent_call_eligible(m_store, calls[j + count])) ++count;
                if (count >= 2) {
                    const std::vector<ProviderToolCall> group(calls.begin() + static_cast<std::ptrdiff_t>(j),
                                                              calls.begin() + static_cast<std::ptrdiff_t>(j + count));
                    auto results =
                        TRY(execute_concurrent_safe_reads(run, group, iteration, settings.tool_concurrency));
                    for (std::size_t k = 1; k < results.size(); ++k) precomputed.emplace(j + k, std::move(results[k]));
                    outcome = std::move(results[0]);
                }
            }
        }

        const std::string key = effect_key(call.name, call.arguments);
        if (auto spec = m_store.tool_spec(call.name);
            spec && !tool_is_concurrent_read(*spec) && state.completed_effects.contains(key)) {
            exchanges.push_back(stopped_exchange(
                call, "blocked", "duplicate_tool_effect",
                "The same durable tool effect already has a receipt, so Ruvek did not repeat it", iteration));
            continue;
        }
        if (!outcome) outcome = TRY(execute_tool_call(run, call, iteration));

        // Argument and tool guards: below their limits the provider sees the
        // refusal and may correct itself.
        if (const auto code = result_code(outcome->exchange.provider_result)) {
            if (*code == "invalid_tool_arguments" || *code == "invalid_memory_query") {
                const auto counted = TRY(m_store.increment_guard_counter(run_id, "malformed_args"));
                outcome->terminal.reset();
                if (counted.malformed_args_count >= settings.malformed_args_retry_limit)
                    stopping = ToolTerminal::make("failed", "malformed_args_retries_exhausted",
                                                  "Ruvek stopped after bounded malformed-argument recovery attempts");
            } else if (*code == "unknown_tool") {
                const auto counted = TRY(m_store.increment_guard_counter(run_id, "invalid_tool"));
                outcome->terminal.reset();
                if (counted.invalid_tool_count >= settings.invalid_tool_retry_limit)
                    stopping = ToolTerminal::make("failed", "invalid_tool_retries_exhausted",
                                                  "Ruvek stopped after bounded invalid-tool recovery attempts");
            }
        }

        if (outcome->exchange.status == "completed") {
            state.completed_effects.insert(key);
            ++executed_count;
            if (auto spec = m_store.tool_spec(call.name); spec && spec->source == "skill") {
                const types::RuvekSkill skill = TRY(m_store.skill_for_tool(call.name));
                if (skill.tool_allowlist.empty()) state.tool_allowlist.reset();
                else state.tool_allowlist = std::set<std::string>(skill.tool_allowlist.begin(), skill.tool_allowlist.end());
            }
        }

        // No-progress guard.
        const auto result_text = json::write_compact(outcome->exchange.provider_result);
        const std::uint64_t repeats = state.no_progress.observe(key, result_text ? *result_text : std::string());
        const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.no_progress_repeat_limit, 0));
        if (repeats >= limit) {
            TRY(m_store.increment_guard_counter(run_id, "no_progress"));
            const std::uint64_t twice = limit > UINT64_MAX / 2 ? UINT64_MAX : limit * 2;
            if (repeats < twice) {
                progress_prompt = no_progress_prompt(call.name, repeats);
            } else {
                stopping = ToolTerminal::make("failed", "no_progress_guard",
                                              "Repeated identical tool calls and results made no progress");
            }
        }

        exchanges.push_back(std::move(outcome->exchange));
        if (outcome->terminal) {
            stopping = std::move(outcome->terminal);
        } else if (precomputed.empty() && TRY(m_store.cancellation_requested(run_id))) {
            stopping =
                ToolTerminal::make("cancelled", "cancelled", "Ruvek tool phase was cancelled after a completed tool");
        }
    }

    const std::string next_status = stopping ? stopping->status : std::string("running");
    const std::optional<std::string> stop_code = stopping ? std::optional(stopping->code) : std::nullopt;
    const std::optional<std::string> stop_message = stopping ? std::optional(stopping->message) : std::nullopt;
    for (const auto& exchange : exchanges) {
        emit({run_id, run_stream::ToolResult{run_stream::bounded_preview(provider::redact_sensitive(exchange.summary))}});
    }
    TALIX_FAILPOINT("ruvek_runtime.tool_batch_executed");
    // A reply of no text whose every call named a tool that does not exist
    // is kept by the run for its next requests, not stored as an empty
    // answer; the calls and their receipts still say what happened.
    const bool only_missing_tools =
        !exchanges.empty() && unicode::trim_whitespace(response.content.value_or("")).empty() &&
        std::all_of(exchanges.begin(), exchanges.end(), [](const types::RuvekToolExchangeRecord& exchange) {
            return result_code(exchange.provider_result) == std::optional<std::string>("unknown_tool");
        });
    if (only_missing_tools) {
        TRY(m_store.record_tool_batch(run_id, response, exchanges, iteration, next_status, stop_code, stop_message,
                                      store::RuvekStore::ToolBatchMessages::run_only));
        state.unstored_exchanges.push_back(
            {.role = "assistant", .content = response.content, .tool_calls = response.tool_calls,
             .tool_call_id = std::nullopt, .images = {}, .attachment_ids = {}});
        for (const auto& exchange : exchanges)
            state.unstored_exchanges.push_back({.role = "tool",
                                                .content = TRY(json::write_compact(exchange.provider_result)),
                                                .tool_calls = {},
                                                .tool_call_id = exchange.call.id,
                                                .images = {},
                                                .attachment_ids = {}});
    } else {
        TRY(m_store.record_tool_batch(run_id, response, exchanges, iteration, next_status, stop_code, stop_message));
        state.unstored_exchanges.clear();
    }
    for (const auto& approval : TRY(m_store.pending_tool_approvals())) {
        if (approval.run_id == run_id) emit({run_id, run_stream::ApprovalPending{approval.approval_id}});
    }
    TRY(m_store.finish_iteration(run_id, iteration, response, executed_count, static_cast<std::int64_t>(compacted)));

    if (stopping) {
        if (stopping->status == "requires_action") status(run_id, "awaiting_approval");
        const types::RuvekRun ended = TRY(m_store.run(run_id));
        if (ended.status == "failed" && ended.error_code) {
            TRY(m_store.set_run_exit_reason(run_id, *ended.error_code == "no_progress_guard"
                                                        ? std::string("no_progress_guard")
                                                        : "provider_error(" + *ended.error_code + ")"));
        } else if (ended.status == "cancelled") {
            TRY(m_store.set_run_exit_reason(run_id, "cancelled"));
        }
        return YieldDecision(TRY(m_store.outcome(run_id)));
    }

    if (settings.tool_batch_limit >= 0 && static_cast<std::uint64_t>(settings.tool_batch_limit) < calls.size()) {
        state.guidance = "The previous provider message emitted " + std::to_string(calls.size()) +
                         " tool calls. Ruvek executed the first " + std::to_string(batch_limit) +
                         " in order and returned explicit tool_batch_truncated results for the remainder. Continue "
                         "from the receipts; do not claim truncated calls ran.";
    } else {
        state.guidance = std::move(progress_prompt);
    }
    return yield_point(run_id, "after_tool_iteration");
}

}  // namespace talix::ruvek::runtime
