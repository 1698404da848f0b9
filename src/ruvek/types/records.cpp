#include "ruvek/types/records.h"

#include "base/canonical_json.h"
#include "ruvek/knowledge_context/given.h"

namespace talix::ruvek::types {
namespace {

template <class T>
Result<json::Ordered> list(const std::vector<T>& values) {
    json::Ordered out = json::Ordered::array();
    for (const T& value : values) {
        json::Ordered item = TRY(to_json(value));
        out.push_back(std::move(item));
    }
    return out;
}

// Puts back into `into` (read from the canonical text of `from`) the
// numbers `from` holds as their digits: the ordered reader takes an integer
// beyond 64 bits as its nearest double, which would change its digits once
// written again.
void keep_number_texts(const json::Value& from, json::Ordered& into) {
    if (const auto digits = json::number_text_of(from)) {
        into = json::Ordered::binary(std::vector<std::uint8_t>(digits->begin(), digits->end()),
                                     json::NUMBER_TEXT_SUBTYPE);
    } else if (from.is_object() && into.is_object()) {
        for (auto& [key, member] : into.items()) {
            const auto found = from.find(key);
            if (found != from.end()) keep_number_texts(*found, member);
        }
    } else if (from.is_array() && into.is_array() && from.size() == into.size()) {
        for (std::size_t i = 0; i < from.size(); ++i) keep_number_texts(from[i], into[i]);
    }
}

}  // namespace

Result<json::Ordered> embedded_json(const json::Value& value) {
    const std::string canonical = TRY(json::canonical_json(value));
    // The ordered reader keeps the canonical member order of the text.
    json::Ordered out = json::Ordered::parse(canonical, nullptr, false);
    keep_number_texts(value, out);
    return out;
}

Result<json::Ordered> to_json(const RuvekIdentity& v) {
    json::Ordered out = json::Ordered::object();
    out["id"] = v.id;
    out["displayName"] = v.display_name;
    out["avatarUri"] = json::or_null(v.avatar_uri);
    out["voice"] = json::or_null(v.voice);
    out["personality"] = v.personality;
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekRuntimeSettings& v) {
    json::Ordered out = json::Ordered::object();
    out["model"] = v.model;
    out["maxContextMessages"] = v.max_context_messages;
    out["iterationLimit"] = v.iteration_limit;
    out["toolBatchLimit"] = v.tool_batch_limit;
    out["toolConcurrency"] = v.tool_concurrency;
    out["toolTimeoutSeconds"] = v.tool_timeout_seconds;
    out["providerTimeoutSeconds"] = v.provider_timeout_seconds;
    out["runTimeoutSeconds"] = v.run_timeout_seconds;
    out["noProgressRepeatLimit"] = v.no_progress_repeat_limit;
    out["invalidToolRetryLimit"] = v.invalid_tool_retry_limit;
    out["malformedArgsRetryLimit"] = v.malformed_args_retry_limit;
    out["contextRecentIterations"] = v.context_recent_iterations;
    out["contextToolOutputChars"] = v.context_tool_output_chars;
    out["mutatingApprovalMode"] = v.mutating_approval_mode;
    out["updatedAt"] = v.updated_at;
    append_json(out, v.generation);
    return out;
}

Result<json::Ordered> to_json(const RuvekConversationSummary& v) {
    json::Ordered out = json::Ordered::object();
    out["conversationId"] = v.conversation_id;
    out["title"] = v.title;
    out["status"] = v.status;
    out["lastMessageAt"] = json::or_null(v.last_message_at);
    out["lastMessagePreview"] = json::or_null(v.last_message_preview);
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    append_json(out, v.generation);
    out["model"] = json::or_null(v.model);
    return out;
}

Result<json::Ordered> to_json(const RuvekMessage& v) {
    json::Ordered out = json::Ordered::object();
    out["messageId"] = v.message_id;
    out["conversationId"] = v.conversation_id;
    out["runId"] = json::or_null(v.run_id);
    out["requestId"] = json::or_null(v.request_id);
    out["role"] = v.role;
    out["content"] = v.content;
    out["status"] = v.status;
    out["metadata"] = TRY(embedded_json(v.metadata));
    out["createdAt"] = v.created_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekRun& v) {
    json::Ordered out = json::Ordered::object();
    out["runId"] = v.run_id;
    out["conversationId"] = v.conversation_id;
    out["requesterMessageId"] = v.requester_message_id;
    out["attempt"] = v.attempt;
    out["provider"] = json::or_null(v.provider);
    out["providerMethod"] = v.provider_method;
    out["model"] = v.model;
    out["privacyPolicy"] = v.privacy_policy;
    out["historyCutoffMessageId"] = v.history_cutoff_message_id;
    out["retryOfRunId"] = json::or_null(v.retry_of_run_id);
    out["status"] = v.status;
    out["cancellationRequested"] = v.cancellation_requested;
    out["allowMemoryRead"] = v.allow_memory_read;
    out["providerResponseId"] = json::or_null(v.provider_response_id);
    out["errorCode"] = json::or_null(v.error_code);
    out["errorMessage"] = json::or_null(v.error_message);
    out["exitReason"] = json::or_null(v.exit_reason);
    out["iterationCount"] = v.iteration_count;
    out["providerCallCount"] = v.provider_call_count;
    out["toolCallCount"] = v.tool_call_count;
    out["completedToolCallCount"] = v.completed_tool_call_count;
    out["invalidToolCount"] = v.invalid_tool_count;
    out["malformedArgsCount"] = v.malformed_args_count;
    out["noProgressCount"] = v.no_progress_count;
    out["inputTokens"] = v.input_tokens;
    out["outputTokens"] = v.output_tokens;
    out["totalTokens"] = v.total_tokens;
    out["compactedMessageCount"] = v.compacted_message_count;
    out["startedAt"] = json::or_null(v.started_at);
    out["finishedAt"] = json::or_null(v.finished_at);
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekToolCall& v) {
    json::Ordered out = json::Ordered::object();
    out["toolCallId"] = v.tool_call_id;
    out["runId"] = v.run_id;
    out["providerCallId"] = json::or_null(v.provider_call_id);
    out["toolId"] = v.tool_id;
    out["iteration"] = v.iteration;
    out["arguments"] = TRY(embedded_json(v.arguments));
    out["status"] = v.status;
    if (v.output) {
        out["output"] = TRY(embedded_json(*v.output));
    } else {
        out["output"] = nullptr;
    }
    out["errorMessage"] = json::or_null(v.error_message);
    out["requestedAt"] = v.requested_at;
    out["completedAt"] = json::or_null(v.completed_at);
    return out;
}

Result<json::Ordered> to_json(const RuvekRunIteration& v) {
    json::Ordered out = json::Ordered::object();
    out["runId"] = v.run_id;
    out["iteration"] = v.iteration;
    out["status"] = v.status;
    out["providerResponseId"] = json::or_null(v.provider_response_id);
    out["toolCallCount"] = v.tool_call_count;
    out["completedToolCallCount"] = v.completed_tool_call_count;
    out["usage"] = TRY(embedded_json(v.usage));
    out["compacted"] = v.compacted;
    out["startedAt"] = v.started_at;
    out["finishedAt"] = json::or_null(v.finished_at);
    return out;
}

Result<json::Ordered> to_json(const RuvekReceipt& v) {
    json::Ordered out = json::Ordered::object();
    out["receiptId"] = v.receipt_id;
    out["runId"] = json::or_null(v.run_id);
    out["toolCallId"] = json::or_null(v.tool_call_id);
    out["kind"] = v.kind;
    out["status"] = v.status;
    out["summary"] = v.summary;
    out["proof"] = TRY(embedded_json(v.proof));
    out["createdAt"] = v.created_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekToolPermission& v) {
    json::Ordered out = json::Ordered::object();
    out["toolId"] = v.tool_id;
    out["enabled"] = v.enabled;
    out["approvalMode"] = v.approval_mode;
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekToolSpec& v) {
    json::Ordered out = json::Ordered::object();
    out["toolId"] = v.tool_id;
    out["displayName"] = v.display_name;
    out["description"] = v.description;
    out["source"] = v.source;
    out["capability"] = v.capability;
    out["risk"] = v.risk;
    out["requiresApproval"] = v.requires_approval;
    out["proofRequired"] = v.proof_required;
    out["enabled"] = v.enabled;
    out["parameterSchema"] = TRY(embedded_json(v.parameter_schema));
    out["registeredAt"] = v.registered_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekToolApproval& v) {
    json::Ordered out = json::Ordered::object();
    out["approvalId"] = v.approval_id;
    out["runId"] = v.run_id;
    out["toolCallId"] = v.tool_call_id;
    out["toolId"] = v.tool_id;
    out["status"] = v.status;
    out["preview"] = TRY(embedded_json(v.preview));
    out["createdAt"] = v.created_at;
    out["resolvedAt"] = json::or_null(v.resolved_at);
    return out;
}

Result<json::Ordered> to_json(const RuvekSkill& v) {
    json::Ordered out = json::Ordered::object();
    out["skillId"] = v.skill_id;
    out["name"] = v.name;
    out["triggerDescription"] = v.trigger_description;
    out["markdown"] = v.markdown;
    out["toolAllowlist"] = v.tool_allowlist;
    out["registryToolId"] = v.registry_tool_id;
    out["enabled"] = v.enabled;
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const RuvekMcpServer& v) {
    json::Ordered out = json::Ordered::object();
    out["serverId"] = v.server_id;
    out["name"] = v.name;
    out["transport"] = v.transport;
    out["command"] = json::or_null(v.command);
    out["args"] = v.args;
    out["envKeys"] = v.env_keys;
    out["url"] = json::or_null(v.url);
    out["enabled"] = v.enabled;
    out["status"] = v.status;
    out["lastError"] = json::or_null(v.last_error);
    out["tools"] = TRY(list(v.tools));
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

std::map<std::string, json::Value> answer_sources_by_run(const std::vector<RuvekReceipt>& receipts) {
    std::map<std::string, std::vector<json::Value>> given;
    for (const RuvekReceipt& receipt : receipts) {
        if (!receipt.run_id || !receipt.proof.is_object() || !receipt.proof.contains("passages")) continue;
        const bool retrieved = receipt.kind == knowledge_context::KNOWLEDGE_RECEIPT_KIND;
        const bool searched = receipt.kind == "tool" && receipt.proof.value("toolId", "") ==
                                                            knowledge_context::KNOWLEDGE_TOOL_ID;
        if (retrieved || searched) given[*receipt.run_id].push_back(receipt.proof.at("passages"));
    }
    std::map<std::string, json::Value> out;
    for (const auto& [run_id, records] : given) {
        json::Value sources = knowledge_context::answer_sources(records);
        if (!sources.empty()) out.emplace(run_id, std::move(sources));
    }
    return out;
}

json::Ordered sources_json(const json::Value& sources) {
    json::Ordered out = json::Ordered::array();
    for (const json::Value& source : sources) {
        json::Ordered one = json::Ordered::object();
        for (const char* key : {"kind", "sourceId", "title", "openTarget", "page", "characters"})
            one[key] = json::Ordered(source.at(key));
        out.push_back(std::move(one));
    }
    return out;
}

bool is_answer(const RuvekMessage& message) {
    if (message.role != "assistant") return false;
    if (!message.metadata.is_object()) return true;
    const auto calls = message.metadata.find("providerToolCalls");
    return calls == message.metadata.end() || !calls->is_array() || calls->empty();
}

bool continues_answer(const RuvekMessage& message, std::string_view previous_id) {
    if (message.role != "assistant" || !message.metadata.is_object()) return false;
    const auto continues = message.metadata.find("continues");
    return continues != message.metadata.end() && continues->is_string() &&
           continues->get_ref<const std::string&>() == previous_id;
}

Result<json::Ordered> to_json(const RuvekConversation& v) {
    json::Ordered out = json::Ordered::object();
    out["summary"] = TRY(to_json(v.summary));
    const std::map<std::string, json::Value> sources = answer_sources_by_run(v.receipts);
    json::Ordered messages = json::Ordered::array();
    for (const RuvekMessage& message : v.messages) {
        json::Ordered item = TRY(to_json(message));
        if (message.role == "assistant") {
            const auto found = message.run_id && is_answer(message) ? sources.find(*message.run_id) : sources.end();
            item["sources"] = found == sources.end() ? json::Ordered::array() : sources_json(found->second);
        }
        messages.push_back(std::move(item));
    }
    out["messages"] = std::move(messages);
    out["runs"] = TRY(list(v.runs));
    out["toolCalls"] = TRY(list(v.tool_calls));
    out["receipts"] = TRY(list(v.receipts));
    out["iterations"] = TRY(list(v.iterations));
    json::Ordered versions = json::Ordered::array();
    for (const RuvekMessageVersions& m : v.versions) {
        json::Ordered one = json::Ordered::object();
        one["messageId"] = m.message_id;
        one["index"] = m.index;
        one["count"] = m.count;
        one["previousMessageId"] = m.previous_message_id ? json::Ordered(*m.previous_message_id) : json::Ordered(nullptr);
        one["nextMessageId"] = m.next_message_id ? json::Ordered(*m.next_message_id) : json::Ordered(nullptr);
        versions.push_back(std::move(one));
    }
    out["versions"] = std::move(versions);
    return out;
}

Result<json::Ordered> to_json(const RuvekRunOutcome& v) {
    json::Ordered out = json::Ordered::object();
    out["conversationId"] = v.conversation_id;
    out["userMessage"] = TRY(to_json(v.user_message));
    out["run"] = TRY(to_json(v.run));
    if (v.assistant_message) {
        out["assistantMessage"] = TRY(to_json(*v.assistant_message));
    } else {
        out["assistantMessage"] = nullptr;
    }
    out["toolCalls"] = TRY(list(v.tool_calls));
    out["receipts"] = TRY(list(v.receipts));
    return out;
}

Result<json::Ordered> to_json(const RuvekRuntimeSnapshot& v) {
    json::Ordered out = json::Ordered::object();
    out["identity"] = TRY(to_json(v.identity));
    out["settings"] = TRY(to_json(v.settings));
    json::Ordered provider;
    to_display_json(provider, v.provider);
    out["provider"] = std::move(provider);
    out["conversations"] = TRY(list(v.conversations));
    out["recentRuns"] = TRY(list(v.recent_runs));
    out["toolRegistry"] = TRY(list(v.tool_registry));
    out["toolPermissions"] = TRY(list(v.tool_permissions));
    out["pendingApprovals"] = TRY(list(v.pending_approvals));
    out["mcpServers"] = TRY(list(v.mcp_servers));
    out["skills"] = TRY(list(v.skills));
    out["receipts"] = TRY(list(v.receipts));
    out["updatedAt"] = v.updated_at;
    return out;
}

Result<json::Ordered> to_json(const std::vector<RuvekSkill>& skills) { return list(skills); }

Result<RuvekRuntimeSettings> runtime_settings_from_json(std::string_view text) {
    const json::Value value = TRY(json::parse_strict(text));
    if (!value.is_object()) return fail("invalid type: expected an object of runtime settings");
    RuvekRuntimeSettings out;
    const auto text_member = [&](const char* name, std::string& into) -> Result<void> {
        const auto found = value.find(name);
        if (found == value.end()) return fail(std::string("missing field `") + name + "`");
        if (!found->is_string()) return fail(std::string("invalid type for field `") + name + "`");
        into = found->get<std::string>();
        return {};
    };
    const auto integer_member = [&](const char* name, std::int64_t& into) -> Result<void> {
        const auto found = value.find(name);
        if (found == value.end()) return fail(std::string("missing field `") + name + "`");
        if (found->is_number_integer() && (found->is_number_unsigned() ? found->get<std::uint64_t>() <=
                                               static_cast<std::uint64_t>(INT64_MAX)
                                                                       : true)) {
            into = found->get<std::int64_t>();
            return {};
        }
        return fail(std::string("invalid type for field `") + name + "`");
    };
    TRY(text_member("model", out.model));
    TRY(integer_member("maxContextMessages", out.max_context_messages));
    TRY(integer_member("iterationLimit", out.iteration_limit));
    TRY(integer_member("toolBatchLimit", out.tool_batch_limit));
    TRY(integer_member("toolConcurrency", out.tool_concurrency));
    TRY(integer_member("toolTimeoutSeconds", out.tool_timeout_seconds));
    TRY(integer_member("providerTimeoutSeconds", out.provider_timeout_seconds));
    TRY(integer_member("runTimeoutSeconds", out.run_timeout_seconds));
    TRY(integer_member("noProgressRepeatLimit", out.no_progress_repeat_limit));
    TRY(integer_member("invalidToolRetryLimit", out.invalid_tool_retry_limit));
    TRY(integer_member("malformedArgsRetryLimit", out.malformed_args_retry_limit));
    TRY(integer_member("contextRecentIterations", out.context_recent_iterations));
    TRY(integer_member("contextToolOutputChars", out.context_tool_output_chars));
    TRY(text_member("mutatingApprovalMode", out.mutating_approval_mode));
    TRY(text_member("updatedAt", out.updated_at));
    out.generation = TRY(generation_from_json(value));
    return out;
}

}  // namespace talix::ruvek::types
