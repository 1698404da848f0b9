// One requested tool call through its gates (memory consent, registry,
// enabled flag, argument schema, permission, approval posture) to staging
// or execution, and the concurrent read workers.
#include <exception>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/tool_runtime/environment.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/tools/argument_schema.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::ruvek::runtime {
namespace {

using types::ProviderToolCall;

constexpr std::size_t SKILL_CONTEXT_CHARS = 2000;

ToolOutcome refused(const ProviderToolCall& call, std::string_view status, std::string_view code,
                    std::string_view message, std::int64_t iteration) {
    return stopped_tool(call, status, code, message, iteration, "failed");
}

// The whole memory result as a stored JSON value; a text with no JSON form
// is the operation's error.
Result<json::Value> memory_result_value(const tools::CanonicalMemoryReadResult& result) {
    json::Value value(tools::to_json(result));
    auto written = json::write_compact(value);
    if (!written) return fail("Unable to serialize the canonical memory result: " + written.error());
    return value;
}

// The executed built-in tool as a completed exchange.
ToolOutcome builtin_completed(const ProviderToolCall& call, tool_runtime::RuvekToolExecution execution,
                              std::int64_t iteration) {
    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = "completed";
    out.summary = std::move(execution.summary);
    out.output = std::move(execution.output);
    out.provider_result = std::move(execution.provider_result);
    out.proof = merge_phase(std::move(execution.proof), iteration);
    return {std::move(out), std::nullopt};
}

ToolOutcome run_builtin(const tool_runtime::RuvekToolEnvironment* environment, const ProviderToolCall& call,
                        std::int64_t iteration) {
    if (!environment)
        return refused(call, "failed", "tool_environment_unavailable", "Ruvek workspace tool environment is unavailable",
                       iteration);
    auto executed = environment->execute(call.name, call.arguments);
    if (!executed) {
        // A wrong path or an unreadable file is the model's to correct: the
        // result goes back to it with its sentence, and the run's guards
        // bound the retries. Other tools' failures stop the phase.
        if (call.name.starts_with("fs."))
            return ToolOutcome{stopped_exchange(call, "failed", "tool_execution_failed", executed.error(), iteration),
                               std::nullopt};
        return refused(call, "failed", "tool_execution_failed", executed.error(), iteration);
    }
    return builtin_completed(call, std::move(*executed), iteration);
}

}  // namespace

Result<ToolOutcome> RuvekRuntime::execute_tool_call(const types::RuvekRun& run, const ProviderToolCall& call,
                                                    std::int64_t iteration) {
    if (call.name == "memory.read" && !run.allow_memory_read)
        return refused(call, "blocked", "memory_read_not_allowed", "Memory read was disabled for this accepted turn",
                       iteration);
    if (call.name == knowledge_context::KNOWLEDGE_TOOL_ID && offers_knowledge_tool())
        return execute_knowledge_search(call, iteration);
    auto spec = m_store.tool_spec(call.name);
    if (!spec) {
        std::string valid;
        if (auto specs = m_store.tool_specs()) {
            for (const auto& entry : *specs) {
                if (!entry.enabled) continue;
                if (!valid.empty()) valid += ", ";
                valid += entry.tool_id;
            }
        }
        return refused(call, "failed", "unknown_tool",
                       "Provider requested unregistered tool '" + call.name + "'. Valid tools: " + valid, iteration);
    }
    if (!spec->enabled)
        return refused(call, "blocked", "tool_disabled", "The registered Ruvek tool is disabled", iteration);
    if (auto valid = tools::validate_tool_arguments_schema(spec->parameter_schema, call.arguments); !valid)
        return refused(call, "failed", "invalid_tool_arguments", valid.error(), iteration);
    auto permission = m_store.tool_permission(call.name);
    if (!permission)
        return refused(call, "failed", "tool_permission_missing",
                       "The registered Ruvek tool has no governed permission row", iteration);
    if (!permission->enabled)
        return refused(call, "blocked", "tool_permission_denied", "Tool is disabled by default or by the user",
                       iteration);
    if (permission->approval_mode == "deny")
        return refused(call, "blocked", "tool_permission_denied", "Tool permission is explicitly denied", iteration);
    if (spec->requires_approval) {
        const auto settings = TRY(m_store.settings_for_run(run.run_id));
        if (settings.mutating_approval_mode == "deny")
            return refused(call, "blocked", "mutating_tools_denied",
                           "Ruvek's run settings deny mutating and approval-gated tools", iteration);
        return stage_call(*spec, call, iteration);
    }
    if (permission->approval_mode == "ask") return stage_call(*spec, call, iteration);

    if (call.name == "memory.read") return execute_memory_read(run, call, iteration);
    if (spec->source == "skill") return execute_skill(call, iteration);
    if (spec->source == "builtin") return run_builtin(m_environment, call, iteration);
    return refused(call, "failed", "external_tool_unavailable",
                   "Registered external tool has no live receipt-producing adapter", iteration);
}

Result<ToolOutcome> RuvekRuntime::stage_call(const types::RuvekToolSpec& spec, const ProviderToolCall& call,
                                             std::int64_t iteration) {
    Result<json::Value> preview = fail("Ruvek cannot stage this tool because its workspace environment is unavailable");
    if (m_environment) {
        preview = m_environment->preview(spec, call.arguments);
    } else if (call.name == "memory.read" || spec.source == "skill") {
        preview = tool_runtime::generic_tool_preview(spec, call.arguments);
    }
    if (!preview) return refused(call, "failed", "invalid_tool_arguments", preview.error(), iteration);
    return approval_staged_tool(call, spec, std::move(*preview), iteration);
}

Result<ToolOutcome> RuvekRuntime::execute_memory_read(const types::RuvekRun&, const ProviderToolCall& call,
                                                      std::int64_t iteration) {
    auto request = tools::memory_request_from_tool_arguments(call.arguments);
    if (!request) return refused(call, "failed", "invalid_memory_query", request.error(), iteration);
    // The provider's own sentence never leaves this path: it may name what
    // the memory side refused and why.
    Result<tools::CanonicalMemoryReadResult> result = fail(std::string());
    if (m_memory) result = m_memory->retrieve(*request);
    if (!result)
        return refused(call, "failed", "canonical_memory_unavailable", "Canonical memory retrieval failed closed",
                       iteration);
    if (!tools::validate_canonical_memory_result(*request, *result))
        return refused(call, "failed", "invalid_canonical_memory_result",
                       "Canonical memory returned an invalid governed projection", iteration);

    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = "completed";
    out.summary = "Ruvek read canonical TALIX Node memory";
    out.output = TRY(memory_result_value(*result));
    out.provider_result = tools::provider_memory_projection(*result);
    json::Value receipt = json::Value::object();
    receipt["toolId"] = "memory.read";
    receipt["phase"] = iteration;
    receipt["argumentHash"] = tool_runtime::argument_hash(call.arguments);
    receipt["outcome"] = "completed";
    receipt["recordCount"] = result->records.size();
    receipt["agentId"] = result->agent_id;
    receipt["canonicalReceipt"] = json::Value(tools::to_json(result->receipt));
    receipt["omittedMemoryIds"] = result->omitted_memory_ids;
    out.proof = std::move(receipt);
    return ToolOutcome{std::move(out), std::nullopt};
}

Result<ToolOutcome> RuvekRuntime::execute_skill(const ProviderToolCall& call, std::int64_t iteration) {
    auto skill = m_store.skill_for_tool(call.name);
    if (!skill) return refused(call, "failed", "skill_unavailable", skill.error(), iteration);
    if (!skill->enabled)
        return refused(call, "blocked", "skill_disabled", "The requested Ruvek skill is disabled", iteration);
    std::string context;
    if (call.arguments.is_object()) {
        auto at = call.arguments.find("context");
        if (at != call.arguments.end() && at->is_string())
            context = std::string(unicode::first_scalars(at->get_ref<const std::string&>(), SKILL_CONTEXT_CHARS));
    }
    json::Value result = json::Value::object();
    result["ok"] = true;
    result["skillId"] = skill->skill_id;
    result["name"] = skill->name;
    result["instructions"] = skill->markdown;
    result["triggerDescription"] = skill->trigger_description;
    result["toolAllowlist"] = skill->tool_allowlist;
    result["context"] = context;
    json::Value receipt = json::Value::object();
    receipt["toolId"] = call.name;
    receipt["phase"] = iteration;
    receipt["iteration"] = iteration;
    receipt["argumentHash"] = tool_runtime::argument_hash(call.arguments);
    receipt["outcome"] = "completed";
    receipt["skillId"] = skill->skill_id;
    receipt["toolAllowlist"] = skill->tool_allowlist;

    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = "completed";
    out.summary = "Ruvek loaded a user-authored skill bundle";
    out.output = result;
    out.provider_result = std::move(result);
    out.proof = std::move(receipt);
    return ToolOutcome{std::move(out), std::nullopt};
}

Result<ToolOutcome> RuvekRuntime::execute_safe_read(tools::CanonicalMemoryProvider* memory,
                                                    const tool_runtime::RuvekToolEnvironment* environment,
                                                    const types::RuvekRun& run, const ProviderToolCall& call,
                                                    std::int64_t iteration) {
    if (call.name != "memory.read") return run_builtin(environment, call, iteration);
    if (!run.allow_memory_read)
        return refused(call, "blocked", "memory_read_not_allowed", "Memory read was disabled for this accepted turn",
                       iteration);
    auto request = tools::memory_request_from_tool_arguments(call.arguments);
    if (!request) return refused(call, "failed", "invalid_memory_query", request.error(), iteration);
    Result<tools::CanonicalMemoryReadResult> result = fail(std::string());
    if (memory) result = memory->retrieve(*request);
    if (!result)
        return refused(call, "failed", "memory_read_failed", "Canonical TALIX memory was unavailable", iteration);
    if (auto valid = tools::validate_canonical_memory_result(*request, *result); !valid)
        return refused(call, "failed", "memory_contract_violation", valid.error(), iteration);

    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = "completed";
    out.summary = "Ruvek read canonical TALIX memory";
    out.output = TRY(memory_result_value(*result));
    out.provider_result = tools::provider_memory_projection(*result);
    json::Value receipt = json::Value::object();
    receipt["toolId"] = "memory.read";
    receipt["phase"] = iteration;
    receipt["iteration"] = iteration;
    receipt["argumentHash"] = tool_runtime::argument_hash(call.arguments);
    receipt["outcome"] = "completed";
    receipt["recordCount"] = result->records.size();
    receipt["canonicalReceipt"] = json::Value(tools::to_json(result->receipt));
    out.proof = std::move(receipt);
    return ToolOutcome{std::move(out), std::nullopt};
}

Result<std::vector<ToolOutcome>> RuvekRuntime::execute_concurrent_safe_reads(const types::RuvekRun& run,
                                                                             const std::vector<ProviderToolCall>& calls,
                                                                             std::int64_t iteration,
                                                                             std::int64_t concurrency) {
    // What one worker left behind: its result, or nothing when it threw.
    struct Slot {
        std::optional<Result<ToolOutcome>> result;
    };
    const std::size_t width = concurrency < 1 ? 1 : static_cast<std::size_t>(concurrency);
    tools::CanonicalMemoryProvider* memory = m_memory;
    const tool_runtime::RuvekToolEnvironment* environment = m_environment;

    std::vector<ToolOutcome> out;
    out.reserve(calls.size());
    for (std::size_t begin = 0; begin < calls.size(); begin += width) {
        // A cancel is honoured between the chunks of a long group: the calls
        // not yet started end cancelled instead of running first.
        if (begin > 0 && TRY(m_store.cancellation_requested(run.run_id))) {
            for (std::size_t index = begin; index < calls.size(); ++index)
                out.push_back(stopped_tool(calls[index], "cancelled", "cancelled",
                                           "Ruvek tool phase was cancelled before execution", iteration,
                                           "cancelled"));
            break;
        }
        const std::size_t end = std::min(calls.size(), begin + width);
        std::vector<Slot> slots(end - begin);
        auto work = [&](std::size_t index) {
            try {
                slots[index].result = execute_safe_read(memory, environment, run, calls[begin + index], iteration);
            } catch (...) {
                slots[index].result.reset();
            }
        };
        {
            // The scope: every worker of the chunk has finished when it closes.
            std::vector<std::jthread> workers;
            workers.reserve(slots.size());
            for (std::size_t index = 0; index < slots.size(); ++index) {
                try {
                    workers.emplace_back(work, index);
                } catch (const std::system_error&) {
                    // No thread to be had: the call runs here instead.
                    work(index);
                }
            }
            for (auto& worker : workers) worker.join();
        }
        for (std::size_t index = 0; index < slots.size(); ++index) {
            auto& slot = slots[index];
            if (!slot.result) {
                out.push_back(refused(calls[begin + index], "failed", "tool_worker_failed",
                                      "A concurrent read worker stopped unexpectedly", iteration));
                continue;
            }
            if (!*slot.result) return fail(std::move(slot.result->error()));
            out.push_back(std::move(**slot.result));
        }
    }
    return out;
}

}  // namespace talix::ruvek::runtime
