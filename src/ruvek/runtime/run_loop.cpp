// The run loop: the start of an execution, its iterations with their yield
// points, the provider step with coalesced token events, and the loop's own
// endings (final answer, provider failure, time-out, forced final answer).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/redact.h"
#include "ruvek/runtime/guards.h"
#include "ruvek/runtime/run_state.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/live_runs.h"

namespace talix::ruvek::runtime {
namespace {

using types::ProviderChatResponse;
using types::RuvekRunOutcome;

bool settled(std::string_view status) {
    return status == "failed" || status == "requires_action" || status == "cancelled" || status == "completed";
}

// The instant of an RFC 3339 UTC text ("2026-01-02T03:04:05.678Z"); none
// when it does not read as one.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return std::nullopt;
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    std::chrono::nanoseconds fraction{0};
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        std::int64_t value = 0;
        int digits = 0;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            if (digits < 9) value = value * 10 + (rest.front() - '0'), ++digits;
            rest.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        while (digits < 9) value *= 10, ++digits;
        fraction = std::chrono::nanoseconds(value);
    }
    if (rest != "Z") return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

// What a run that goes on with a stopped or cut answer asks: the answer is
// the last message of its history.
constexpr std::string_view CONTINUE_ANSWER_PROMPT =
    "Your last answer above stopped before its end. Continue it from exactly where it stopped: do not repeat any of "
    "it, do not add a preamble, and keep its language, format and indentation.";

std::chrono::nanoseconds since_first_start(const std::optional<std::string>& started_at) {
    if (!started_at) return {};
    const auto start = parse_utc(*started_at);
    if (!start) return {};
    const auto elapsed = std::chrono::system_clock::now() - *start;
    if (elapsed.count() < 0) return {};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace

void RuvekRuntime::emit(run_stream::RuvekRunEvent event) const {
    if (m_sink) m_sink->emit(event);
}

void RuvekRuntime::status(std::string_view run_id, std::string_view phase) const {
    emit({std::string(run_id), run_stream::StatusPhase{std::string(phase)}});
}

Result<void> RuvekRuntime::check_authority() const {
    if (m_authority_check) return m_authority_check();
    return {};
}

Result<RuvekRunOutcome> RuvekRuntime::execute_existing_run(std::string_view run_id) {
    const types::RuvekRun loaded = TRY(m_store.run(run_id));
    if (settled(loaded.status)) return m_store.outcome(run_id);
    TALIX_FAILPOINT("ruvek_runtime.queued_run_loaded");
    // A store opened elsewhere meanwhile must not take this run for one an
    // ended process left behind.
    store::LiveRun live(m_store.owner_account_ref(), std::string(run_id));
    const types::RuvekRuntimeSettings settings = TRY(m_store.settings_for_run(run_id));
    if (auto stop = TRY(yield_point(run_id, "before_provider_dispatch"))) return std::move(*stop);
    const types::RuvekRun claimed = TRY(m_store.claim_run(run_id));

    RunExecutionState state;
    const auto completed = TRY(m_store.completed_tool_calls_for_retry(claimed));
    state.had_completed_calls = !completed.empty();
    for (const auto& call : completed) {
        const std::string key = effect_key(call.tool_id, call.arguments);
        state.completed_effects.insert(key);
        std::string text;
        if (call.output) {
            auto written = json::write_compact(*call.output);
            if (written) text = std::move(*written);
        }
        state.no_progress.seed(key, text);
    }
    state.prior_elapsed = since_first_start(claimed.started_at);
    state.start = std::chrono::steady_clock::now();
    state.iteration = claimed.iteration_count < 0 ? 0 : claimed.iteration_count;
    if (TRY(m_store.continued_answer(claimed))) {
        state.continues_answer = true;
        state.continuation = false;
        state.guidance = std::string(CONTINUE_ANSWER_PROMPT);
    }
    return run_iterations(run_id, settings, state);
}

Result<RuvekRunOutcome> RuvekRuntime::run_iterations(std::string_view run_id,
                                                     const types::RuvekRuntimeSettings& settings,
                                                     RunExecutionState& state) {
    for (;;) {
        if (state.elapsed_seconds() >= settings.run_timeout_seconds)
            return timeout(run_id, settings.run_timeout_seconds);
        if (auto stop = TRY(yield_point(run_id, "before_provider_iteration"))) return std::move(*stop);
        if (state.iteration >= settings.iteration_limit) return forced_final_answer(run_id, settings, state);

        const std::int64_t iteration = ++state.iteration;
        TRY(m_store.begin_iteration(run_id, iteration));
        emit({std::string(run_id), run_stream::IterationStarted{static_cast<std::uint64_t>(iteration)}});
        status(run_id, "provider");
        const types::RuvekRun run = TRY(m_store.run(run_id));
        const std::optional<std::string> guidance = std::exchange(state.guidance, std::nullopt);
        const AssembledProviderRequest assembled = TRY(provider_request(run, !state.continues_answer, guidance, state.tool_allowlist, state.unstored_exchanges));
        TRY(record_given(run_id, assembled));
        const auto compacted = static_cast<std::int64_t>(assembled.elided_messages);

        StreamedAnswer received;
        auto response =
            complete_provider(run_id, assembled.request, received, state.deadline(settings.run_timeout_seconds));
        if (received.cut) {
            if (auto stop = TRY(yield_point(run_id, "provider_cancelled", received.text))) return std::move(*stop);
            return finish_cut_answer(run_id, received.text);
        }
        if (!response) {
            // A reply stopped half-way keeps what the user already saw.
            if (auto stop = TRY(yield_point(run_id, "provider_cancelled", received.text))) return std::move(*stop);
            if (state.elapsed_seconds() >= settings.run_timeout_seconds)
                return timeout(run_id, settings.run_timeout_seconds);
            if (state.held_answer) {
                TRY(m_store.finish_iteration(run_id, iteration, *state.held_answer, 0, compacted));
                return finish_assistant(run_id, *state.held_answer);
            }
            // Status, error, exit reason and receipt as one unit.
            const std::string redacted = provider::redact_sensitive(response.error());
            json::Value proof = json::Value::object();
            proof["code"] = "provider_request_failed";
            proof["error"] = redacted;
            // A provider that went away mid-answer (a model server stopped)
            // leaves the part the user already saw, kept as a partial answer.
            const std::string_view partial =
                unicode::trim_whitespace(received.text).empty() ? std::string_view() : std::string_view(received.text);
            return m_store.end_run(run_id, "failed", "provider_request_failed", redacted,
                                   "provider_error(" + redacted + ")", "Ruvek turn failed", proof, partial);
        }
        TALIX_FAILPOINT("ruvek_runtime.provider_replied");
        if (state.elapsed_seconds() >= settings.run_timeout_seconds) {
            TRY(m_store.finish_iteration(run_id, iteration, *response, 0, compacted));
            return timeout(run_id, settings.run_timeout_seconds);
        }
        if (auto stop = TRY(yield_point(run_id, "after_provider_iteration"))) return std::move(*stop);
        // An answer that came whole (not streamed) can pass the limit too.
        if (response->content && unicode::scalar_count(*response->content) > store::MESSAGE_CHARACTER_LIMIT)
            return finish_cut_answer(run_id, unicode::first_scalars(*response->content, store::MESSAGE_CHARACTER_LIMIT));

        if (!response->tool_calls.empty()) {
            state.held_answer.reset();
            if (auto stop = TRY(tool_phase(run, iteration, *response, settings, compacted, state)))
                return std::move(*stop);
            continue;
        }

        status(run_id, "finalizing");
        const std::string content = response->content.value_or(std::string());
        if (state.iteration < settings.iteration_limit && state.continuation && !state.had_completed_calls &&
            has_unfulfilled_action_promise(content)) {
            const types::RuvekMessage user = TRY(m_store.message(run.requester_message_id));
            TRY(m_store.finish_iteration(run_id, iteration, *response, 0, compacted));
            state.guidance = unfulfilled_promise_prompt(user.content, content);
            state.held_answer = std::move(*response);
            state.continuation = false;
            continue;
        }
        TRY(m_store.finish_iteration(run_id, iteration, *response, 0, compacted));
        return finish_assistant(run_id, *response);
    }
}

Result<YieldDecision> RuvekRuntime::yield_point(std::string_view run_id, std::string_view phase,
                                                std::string_view partial_answer) {
    if (auto current = check_authority(); !current) {
        return YieldDecision(TRY(m_store.fail_run(run_id, "account_authority_changed", current.error())));
    }
    if (TRY(m_store.cancellation_requested(run_id))) {
        json::Value proof = json::Value::object();
        proof["stage"] = std::string(phase);
        return YieldDecision(TRY(m_store.end_run(run_id, "cancelled", "cancelled", "Ruvek run was cancelled",
                                                 "cancelled", "Ruvek turn cancelled", proof,
                                                 unicode::trim_whitespace(partial_answer).empty()
                                                     ? std::string_view()
                                                     : partial_answer)));
    }
    if (m_provider) {
        if (auto binding = m_provider->assert_execution_current(); !binding)
            return YieldDecision(TRY(m_store.fail_run(run_id, "provider_binding_changed", binding.error())));
    }
    return YieldDecision();
}

Result<ProviderChatResponse> RuvekRuntime::complete_provider(std::string_view run_id,
                                                             const types::ProviderChatRequest& request,
                                                             StreamedAnswer& received,
                                                             std::chrono::steady_clock::time_point deadline) {
    if (!m_provider) return fail("Ruvek run has no provider client");
    run_stream::TokenEventCoalescer coalescer(run_id, m_sink);
    bool streamed = false;
    const provider::TextDelta on_delta = [&](std::string_view delta) {
        // Past the limit nothing more is kept or shown; the stop below ends
        // the transfer at its next look.
        if (delta.empty() || received.cut) return;
        streamed = true;
        const std::size_t count = unicode::scalar_count(delta);
        if (received.characters + count > store::MESSAGE_CHARACTER_LIMIT) {
            delta = unicode::first_scalars(delta, store::MESSAGE_CHARACTER_LIMIT - received.characters);
            received.characters = store::MESSAGE_CHARACTER_LIMIT;
            received.cut = true;
        } else {
            received.characters += count;
        }
        received.text.append(delta);
        if (!delta.empty()) coalescer.push(delta);
    };
    const provider::ExecutionCheck check = [&]() -> Result<void> {
        TRY(check_authority());
        if (TRY(m_store.cancellation_requested(run_id))) return fail("Runtime request cancelled");
        return {};
    };
    // While the answer streams in, Stop is looked at (not the whole check,
    // whose other parts keep their places before and after the call).
    const provider::ExecutionCheck stop = [&]() -> Result<void> {
        if (received.cut) return fail(std::string(ANSWER_CUT_SENTENCE));
        if (TRY(m_store.cancellation_requested(run_id))) return fail("Runtime request cancelled");
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(RUN_TIMEOUT_SENTENCE));
        return {};
    };
    // A server that refused the tools once is not offered them again in
    // this run (each offer would cost it a refused request).
    types::ProviderChatRequest without_tools;
    const types::ProviderChatRequest* sent = &request;
    if (m_tools_refused && !request.tools.empty()) {
        without_tools = request;
        without_tools.tools.clear();
        sent = &without_tools;
    }
    Result<provider::ProviderChatStreamResult> result = [&] {
        // The built-in model says while it loads the run's own model.
        const provider::ScopedCallPhase phases([&](std::string_view phase) { status(run_id, phase); });
        return m_provider->complete_stream_checked(*sent, on_delta, check, stop);
    }();
    if (!result) {
        // What was cut off is kept, so the window shows all of it.
        if (received.cut) coalescer.flush();
        else coalescer.discard();
        return fail(std::move(result.error()));
    }
    coalescer.flush();
    if (result->answered_without_tools && !m_tools_refused) {
        m_tools_refused = true;
        status(run_id, "answered_without_tools");
        json::Value proof = json::Value::object();
        proof["provider"] = result->response.provider;
        proof["model"] = result->response.model;
        TRY(m_store.receipt(run_id, std::nullopt, "provider_tools", "answered_without_tools",
                            std::string(TOOLS_REFUSED_SENTENCE), proof));
    }
    if (result->fell_back) status(run_id, "stream_fallback");
    const auto& content = result->response.content;
    // The window is shown no more than a message keeps.
    if ((!streamed || result->fell_back) && content && !content->empty())
        emit({std::string(run_id),
              run_stream::AssistantDraft{std::string(unicode::first_scalars(*content, store::MESSAGE_CHARACTER_LIMIT))}});
    return std::move(result->response);
}

Result<RuvekRunOutcome> RuvekRuntime::finish_assistant(std::string_view run_id, const ProviderChatResponse& response) {
    // A continuation keeps the space it starts with: it is read straight
    // after the words of the answer it goes on with.
    const bool continues = TRY(m_store.continued_answer(TRY(m_store.run(run_id)))).has_value();
    const std::string_view given = response.content ? std::string_view(*response.content) : std::string_view();
    const std::string_view content =
        unicode::trim_whitespace(given).empty() ? std::string_view()
                                                : (continues ? unicode::trim_end(given) : unicode::trim_whitespace(given));
    if (content.empty())
        return m_store.fail_run(run_id, "empty_provider_response", "Provider returned no assistant content");
    if (unicode::scalar_count(content) > store::MESSAGE_CHARACTER_LIMIT)
        return finish_cut_answer(run_id, unicode::first_scalars(content, store::MESSAGE_CHARACTER_LIMIT));
    return m_store.complete_assistant_run(run_id, response, content);
}

Result<RuvekRunOutcome> RuvekRuntime::finish_cut_answer(std::string_view run_id, std::string_view kept) {
    json::Value proof = json::Value::object();
    proof["code"] = "answer_too_long";
    proof["characters"] = static_cast<std::uint64_t>(store::MESSAGE_CHARACTER_LIMIT);
    const std::string exit_reason = "answer_cut(" + std::to_string(store::MESSAGE_CHARACTER_LIMIT) + ")";
    return m_store.end_run(run_id, "failed", "answer_too_long", ANSWER_CUT_SENTENCE, exit_reason,
                           "Ruvek answer cut at the message limit", proof,
                           unicode::trim_whitespace(kept).empty() ? std::string_view() : kept);
}

Result<RuvekRunOutcome> RuvekRuntime::timeout(std::string_view run_id, std::int64_t seconds) {
    const std::string duration = std::to_string(seconds) + "s";
    const std::string exit_reason = "timeout(" + duration + ")";
    json::Value proof = json::Value::object();
    proof["duration"] = duration;
    proof["exitReason"] = exit_reason;
    return m_store.end_run(run_id, "failed", "run_timeout", std::string(RUN_TIMEOUT_SENTENCE),
                           exit_reason, "Ruvek run timed out", proof);
}

Result<RuvekRunOutcome> RuvekRuntime::finish_forced_assistant(std::string_view run_id, ProviderChatResponse response,
                                                              std::string_view notice) {
    response.content = forced_final_content(response.content, notice);
    response.tool_calls.clear();
    return finish_assistant(run_id, response);
}

Result<RuvekRunOutcome> RuvekRuntime::forced_final_answer(std::string_view run_id,
                                                          const types::RuvekRuntimeSettings& settings,
                                                          RunExecutionState& state) {
    const types::RuvekRun run = TRY(m_store.run(run_id));
    const std::string notice = forced_final_notice(settings.iteration_limit);
    state.guidance.reset();
    const AssembledProviderRequest assembled =
        TRY(provider_request(run, false, forced_final_prompt(notice), state.tool_allowlist, state.unstored_exchanges));
    TRY(record_given(run_id, assembled));
    status(run_id, "finalizing");
    StreamedAnswer received;
    auto response =
        complete_provider(run_id, assembled.request, received, state.deadline(settings.run_timeout_seconds));
    if (received.cut) {
        if (auto stop = TRY(yield_point(run_id, "after_final_provider", received.text))) return std::move(*stop);
        return finish_cut_answer(run_id, received.text);
    }
    const bool stopped_midway = !response;
    ProviderChatResponse final_response;
    if (response) {
        final_response = std::move(*response);
    } else {
        // A failing last call does not fail the run: the honest notice does.
        final_response.provider = run.provider.value_or(std::string());
        final_response.model = run.model;
        final_response.content = "I reached the configured " + std::to_string(settings.iteration_limit) +
                                 "-iteration limit. The durable tool receipts remain available for review.";
        final_response.usage = json::Value::object();
    }
    if (auto stop = TRY(yield_point(run_id, "after_final_provider", stopped_midway ? std::string_view(received.text)
                                                                                   : std::string_view())))
        return std::move(*stop);
    TRY(m_store.record_finalization_usage(run_id, final_response));
    TRY(finish_forced_assistant(run_id, std::move(final_response), notice));
    TRY(m_store.set_run_exit_reason(run_id,
                                    "max_iterations_reached(" + std::to_string(settings.iteration_limit) + ")"));
    return m_store.outcome(run_id);
}

}  // namespace talix::ruvek::runtime
