#include "ruvek/runtime/tool_calls.h"

#include "ruvek/provider/redact.h"
#include "ruvek/store/store.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/tools/argument_schema.h"

namespace talix::ruvek::runtime {

ToolTerminal ToolTerminal::make(std::string_view status, std::string_view code, std::string_view message) {
    return {std::string(status), std::string(code), provider::redact_sensitive(message)};
}

types::RuvekToolExchangeRecord stopped_exchange(const types::ProviderToolCall& call, std::string_view status,
                                                std::string_view code, std::string_view message,
                                                std::int64_t iteration) {
    const std::string redacted = provider::redact_sensitive(message);
    json::Value result = json::Value::object();
    result["ok"] = false;
    result["code"] = std::string(code);
    result["error"] = redacted;
    json::Value receipt = json::Value::object();
    receipt["toolId"] = call.name;
    receipt["phase"] = iteration;
    receipt["iteration"] = iteration;
    receipt["code"] = std::string(code);
    receipt["error"] = redacted;
    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = std::string(status);
    out.summary = "Ruvek tool call did not complete";
    out.error_message = redacted;
    out.output = result;
    out.provider_result = std::move(result);
    out.proof = std::move(receipt);
    return out;
}

ToolOutcome stopped_tool(const types::ProviderToolCall& call, std::string_view status, std::string_view code,
                         std::string_view message, std::int64_t iteration, std::string_view terminal_status) {
    return {stopped_exchange(call, status, code, message, iteration),
            ToolTerminal::make(terminal_status, code, message)};
}

ToolOutcome approval_staged_tool(const types::ProviderToolCall& call, const types::RuvekToolSpec& spec,
                                 json::Value preview, std::int64_t iteration) {
    const std::string message = spec.display_name + " is staged for review. No effect was committed.";
    const std::string hash = tool_runtime::argument_hash(call.arguments);
    json::Value result = json::Value::object();
    result["ok"] = false;
    result["code"] = "tool_approval_required";
    result["requiresApproval"] = true;
    result["message"] = message;
    result["argumentHash"] = hash;
    json::Value receipt = json::Value::object();
    receipt["toolId"] = call.name;
    receipt["phase"] = iteration;
    receipt["iteration"] = iteration;
    receipt["code"] = "tool_approval_required";
    receipt["argumentHash"] = hash;
    receipt["effectCommitted"] = false;
    types::RuvekToolExchangeRecord out;
    out.call = call;
    out.status = "blocked";
    out.summary = "Ruvek staged a tool preview for user approval";
    out.error_message = provider::redact_sensitive(message);
    out.output = result;
    out.provider_result = std::move(result);
    out.proof = std::move(receipt);
    out.approval_preview = std::move(preview);
    return {std::move(out), ToolTerminal::make("requires_action", "tool_approval_required", message)};
}

json::Value merge_phase(json::Value value, std::int64_t iteration) {
    if (!value.is_object()) return value;
    const auto stamp = static_cast<std::uint64_t>(iteration < 0 ? 0 : iteration);
    value["phase"] = stamp;
    value["iteration"] = stamp;
    return value;
}

std::string effect_key(std::string_view tool_name, const json::Value& arguments) {
    auto text = json::write_compact(arguments);
    return std::string(tool_name) + ":" + (text ? *text : std::string());
}

bool tool_is_concurrent_read(const types::RuvekToolSpec& spec) {
    return !spec.requires_approval && spec.risk == "low" && spec.source == "builtin" &&
           (spec.capability == "filesystem.read" || spec.capability == "filesystem.list" ||
            spec.capability == "memory.read");
}

bool concurrent_call_eligible(store::RuvekStore& store, const types::ProviderToolCall& call) {
    auto spec = store.tool_spec(call.name);
    if (!spec || !spec->enabled || !tool_is_concurrent_read(*spec)) return false;
    if (!tools::validate_tool_arguments_schema(spec->parameter_schema, call.arguments)) return false;
    auto permission = store.tool_permission(call.name);
    return permission && permission->enabled && permission->approval_mode == "allow";
}

}  // namespace talix::ruvek::runtime
