// The tool calls one provider reply asked for, recorded as one unit: the
// assistant message carrying the provider's tool-call linkage (unless the
// run engine keeps it), each call with its result message, receipt and
// staged approval, the provider receipt and the run's next status, in one
// immediate transaction.
#include "base/failpoint.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {

Result<std::vector<types::RuvekToolCall>> RuvekStore::record_tool_batch(
    std::string_view run_id, const types::ProviderChatResponse& reply,
    const std::vector<types::RuvekToolExchangeRecord>& records, std::int64_t iteration, std::string_view next_status,
    const std::optional<std::string>& stop_code, const std::optional<std::string>& stop_message,
    ToolBatchMessages messages) {
    const bool as_messages = messages == ToolBatchMessages::stored;
    OperationScope scope(*this);
    bool complete = records.size() == reply.tool_calls.size();
    for (std::size_t i = 0; complete && i < records.size(); ++i) complete = records[i].call == reply.tool_calls[i];
    if (!complete) return fail("Ruvek refused to persist an incomplete provider tool-call batch");

    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekRun current = TRY(run(run_id));
    // Pairing the batch's results needs no walk of the conversation: the
    // batch's own assistant message opens every call id its results answer
    // (ids unique within it), whatever earlier messages opened or closed,
    // and each result closes its own.
    m_batch_open_calls.emplace();
    struct Forget {
        std::optional<std::set<std::string>>& open;
        ~Forget() { open.reset(); }
    } forget{m_batch_open_calls};
    const json::Value response_id = reply.response_id ? json::Value(*reply.response_id) : json::Value(nullptr);
    json::Value linkage = json::Value::array();
    for (const types::ProviderToolCall& call : reply.tool_calls) linkage.push_back(types::to_value(call));
    json::Value metadata = json::Value::object();
    metadata["providerResponseId"] = response_id;
    metadata["providerContentWasNull"] = !reply.content.has_value();
    metadata["providerToolCalls"] = std::move(linkage);
    metadata["usage"] = reply.usage;
    if (as_messages)
        TRY(insert_message(current.conversation_id, current.run_id, std::nullopt, "assistant",
                           reply.content.value_or(""), "completed", metadata));

    std::vector<types::RuvekToolCall> stored;
    stored.reserve(records.size());
    for (const types::RuvekToolExchangeRecord& record : records) {
        const types::RuvekToolCall created = TRY(create_tool_call_at_iteration(
            current.run_id, record.call.id, record.call.name, record.call.arguments, iteration));
        types::RuvekToolCall settled =
            TRY(complete_tool_call(created.tool_call_id, record.status, record.output, record.error_message));
        const std::string result_text = TRY(json::write_compact(record.provider_result));
        json::Value result_metadata = json::Value::object();
        result_metadata["providerToolCallId"] = record.call.id;
        result_metadata["resultStatus"] = record.status;
        result_metadata["toolCallId"] = settled.tool_call_id;
        if (as_messages)
            TRY(insert_message(current.conversation_id, current.run_id, std::nullopt, "tool", result_text,
                               "completed", result_metadata));
        TRY(write_receipt(m_db, op_cipher(), m_owner,
                          {.run_id = current.run_id, .tool_call_id = settled.tool_call_id, .kind = "tool",
                           .status = record.status, .summary = record.summary, .proof = record.proof}));
        if (record.approval_preview) {
            TRY(create_tool_approval(current.run_id, settled.tool_call_id, record.call.name, *record.approval_preview));
        }
        stored.push_back(std::move(settled));
    }
    TALIX_FAILPOINT("ruvek_store.tool_batch_calls_written");

    json::Value provider_proof = json::Value::object();
    provider_proof["model"] = reply.model;
    provider_proof["providerResponseId"] = response_id;
    provider_proof["toolCallCount"] = static_cast<std::int64_t>(reply.tool_calls.size());
    provider_proof["usage"] = reply.usage;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = current.run_id, .tool_call_id = std::nullopt, .kind = "provider",
                       .status = "provider_response_received", .summary = "Ruvek received a provider response",
                       .proof = std::move(provider_proof)}));
    TRY(transition_run(current.run_id, next_status, reply.response_id, stop_code, stop_message));
    if (next_status == "requires_action" || next_status == "cancelled" || next_status == "failed") {
        json::Value proof = json::Value::object();
        proof["code"] = stop_code ? json::Value(*stop_code) : json::Value(nullptr);
        TRY(write_receipt(m_db, op_cipher(), m_owner,
                          {.run_id = current.run_id, .tool_call_id = std::nullopt, .kind = "run",
                           .status = std::string(next_status), .summary = "Ruvek turn stopped after tool handling",
                           .proof = std::move(proof)}));
    }
    TALIX_FAILPOINT("ruvek_store.tool_batch_written");
    TRY(transaction.commit());
    return stored;
}

}  // namespace talix::ruvek::store
