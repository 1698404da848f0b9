#include "ruvek/store/iterations.h"

#include <set>

#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/runs.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

bool is_settled_tool_status(std::string_view s) {
    return s == "completed" || s == "failed" || s == "cancelled" || s == "blocked";
}

std::vector<types::RuvekToolCall> completed_only(std::vector<types::RuvekToolCall> calls) {
    std::erase_if(calls, [](const types::RuvekToolCall& c) { return c.status != "completed"; });
    return calls;
}

}  // namespace

Result<types::RuvekToolCall> row_to_tool_call(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner) {
    types::RuvekToolCall call;
    call.tool_call_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 5));
    ToolCallPayload payload =
        TRY(open_json(cipher, owner, "toolCall", call.tool_call_id, "payload", stored, read_tool_call_payload));
    call.run_id = row.column_text(1);
    call.provider_call_id = row.column_optional_text(2);
    call.tool_id = row.column_text(3);
    call.iteration = row.column_int64(4);
    call.arguments = std::move(payload.arguments);
    call.output = std::move(payload.output);
    call.error_message = std::move(payload.error_message);
    call.status = row.column_text(6);
    call.requested_at = row.column_text(7);
    call.completed_at = row.column_optional_text(8);
    return call;
}

types::RuvekRunIteration row_to_iteration(const storage::Statement& row) {
    types::RuvekRunIteration iteration;
    iteration.run_id = row.column_text(0);
    iteration.iteration = row.column_int64(1);
    iteration.status = row.column_text(2);
    iteration.provider_response_id = row.column_optional_text(3);
    iteration.tool_call_count = row.column_int64(4);
    iteration.completed_tool_call_count = row.column_int64(5);
    auto usage = json::parse_strict(row.column_text(6));
    iteration.usage = usage ? std::move(*usage) : json::Value::object();
    iteration.compacted = !row.is_null(7) && row.column_int64(7) == 1;
    iteration.started_at = row.column_text(8);
    iteration.finished_at = row.column_optional_text(9);
    return iteration;
}

Result<void> RuvekStore::begin_iteration(std::string_view run_id, std::int64_t iteration) {
    const std::string time = now();
    auto transaction = TRY(OuterTransaction::begin(m_db));
    auto started = m_db.execute(
        "INSERT INTO ruvek_run_iterations (owner_account_ref, run_id, iteration, status, started_at)"
        " VALUES (?1, ?2, ?3, 'running', ?4) ON CONFLICT (owner_account_ref, run_id, iteration) DO UPDATE SET"
        " status = 'running', started_at = excluded.started_at, finished_at = NULL",
        m_owner, run_id, iteration, time);
    if (!started) return fail("Unable to start Ruvek iteration: " + started.error());
    auto progressed = m_db.execute(
        "UPDATE ruvek_runs SET iteration_count = MAX(iteration_count, ?1),"
        " provider_call_count = provider_call_count + 1, updated_at = ?2"
        " WHERE owner_account_ref = ?3 AND run_id = ?4",
        iteration, time, m_owner, run_id);
    if (!progressed) return fail("Unable to update Ruvek iteration progress: " + progressed.error());
    return transaction.commit();
}

Result<void> RuvekStore::finish_iteration(std::string_view run_id, std::int64_t iteration,
                                          const types::ProviderChatResponse& reply, std::int64_t completed_tool_calls,
                                          std::int64_t compacted_messages) {
    const std::string time = now();
    const json::Value usage = reply.usage.is_null() ? json::Value::object() : reply.usage;
    auto usage_text = json::write_compact(usage);
    if (!usage_text) return fail("Unable to encode Ruvek provider usage: " + usage_text.error());
    const UsageCounts counts = usage_counts(usage);
    const auto requested = static_cast<std::int64_t>(reply.tool_calls.size());
    auto transaction = TRY(OuterTransaction::begin(m_db));
    auto finished = m_db.execute(
        "UPDATE ruvek_run_iterations SET status = 'completed', provider_response_id = ?1, tool_call_count = ?2,"
        " completed_tool_call_count = ?3, usage_json = ?4, compacted = ?5, finished_at = ?6"
        " WHERE owner_account_ref = ?7 AND run_id = ?8 AND iteration = ?9",
        reply.response_id, requested, completed_tool_calls, *usage_text, compacted_messages > 0 ? 1 : 0, time,
        m_owner, run_id, iteration);
    if (!finished) return fail("Unable to finish Ruvek iteration: " + finished.error());
    auto accumulated = m_db.execute(
        "UPDATE ruvek_runs SET tool_call_count = tool_call_count + ?1,"
        " completed_tool_call_count = completed_tool_call_count + ?2, input_tokens = input_tokens + ?3,"
        " output_tokens = output_tokens + ?4, total_tokens = total_tokens + ?5,"
        " compacted_message_count = compacted_message_count + ?6, updated_at = ?7"
        " WHERE owner_account_ref = ?8 AND run_id = ?9",
        requested, completed_tool_calls, counts.input, counts.output, counts.total, compacted_messages, time, m_owner,
        run_id);
    if (!accumulated) return fail("Unable to accumulate Ruvek run usage: " + accumulated.error());
    return transaction.commit();
}

Result<types::RuvekToolCall> RuvekStore::create_tool_call_at_iteration(std::string_view run_id,
                                                                      std::string_view provider_call_id,
                                                                      std::string_view tool_id,
                                                                      const json::Value& arguments,
                                                                      std::int64_t iteration) {
    OperationScope scope(*this);
    const std::string tool_call_id = new_record_id("tool-call");
    const std::string time = now();
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "toolCall", tool_call_id, "payload",
                                             ToolCallPayload{.arguments = arguments, .output = std::nullopt,
                                                             .error_message = std::nullopt}));
    auto inserted = m_db.execute(
        "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id,"
        " iteration, arguments_json, status, output_json, error_message, requested_at, payload_ciphertext)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', 'pending', NULL, NULL, ?7, ?8)",
        m_owner, tool_call_id, run_id, provider_call_id, tool_id, iteration, time, sealed);
    if (!inserted) return fail("Unable to create Ruvek tool call: " + inserted.error());
    return tool_call(tool_call_id);
}

Result<types::RuvekToolCall> RuvekStore::complete_tool_call(std::string_view tool_call_id, std::string_view status,
                                                            const std::optional<json::Value>& output,
                                                            const std::optional<std::string>& error_message) {
    OperationScope scope(*this);
    if (!is_settled_tool_status(status)) return fail("Ruvek tool-call status is invalid");
    const types::RuvekToolCall current = TRY(tool_call(tool_call_id));
    const std::string sealed = TRY(seal_json(
        op_cipher(), m_owner, "toolCall", tool_call_id, "payload",
        ToolCallPayload{.arguments = current.arguments, .output = output, .error_message = error_message}));
    auto updated = m_db.execute(
        "UPDATE ruvek_tool_calls SET status = ?1, arguments_json = '{}', output_json = NULL, error_message = NULL,"
        " payload_ciphertext = ?2, completed_at = ?3 WHERE owner_account_ref = ?4 AND tool_call_id = ?5",
        std::string(status), sealed, now(), m_owner, tool_call_id);
    if (!updated) return fail("Unable to complete Ruvek tool call: " + updated.error());
    return tool_call(tool_call_id);
}

Result<types::RuvekToolCall> RuvekStore::tool_call(std::string_view tool_call_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(TOOL_CALL_COLUMNS) +
            " FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND tool_call_id = ?2",
        [&](const storage::Statement& row) { return row_to_tool_call(row, op_cipher(), m_owner); }, m_owner,
        tool_call_id);
    if (!read) return fail("Unable to load Ruvek tool call: " + read.error());
    if (!*read) return fail("Unable to load Ruvek tool call: no rows returned");
    return std::move(**read);
}

Result<std::vector<types::RuvekToolCall>> RuvekStore::tool_calls_for_run(std::string_view run_id) {
    OperationScope scope(*this);
    return m_db.query_all(
        "SELECT " + std::string(TOOL_CALL_COLUMNS) +
            " FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND run_id = ?2 ORDER BY requested_at, tool_call_id",
        [&](const storage::Statement& row) { return row_to_tool_call(row, op_cipher(), m_owner); }, m_owner,
        run_id);
}

Result<std::vector<types::RuvekRunIteration>> RuvekStore::iterations_for_run(std::string_view run_id) {
    return m_db.query_all("SELECT " + std::string(ITERATION_COLUMNS) +
                              " FROM ruvek_run_iterations WHERE owner_account_ref = ?1 AND run_id = ?2"
                              " ORDER BY iteration",
                          [](const storage::Statement& row) { return row_to_iteration(row); }, m_owner, run_id);
}

Result<std::optional<std::string>> RuvekStore::completed_tool_source_run_id(const types::RuvekRun& run) {
    std::optional<std::string> candidate = run.retry_of_run_id;
    for (int examined = 0; examined < RETRY_ANCESTRY_BOUND; ++examined) {
        if (!candidate) return std::nullopt;
        const auto completed = TRY(m_db.query_one(
            "SELECT COUNT(*) FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND run_id = ?2"
            " AND status = 'completed'",
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, *candidate));
        if (completed.value_or(0) > 0) return candidate;
        const types::RuvekRun earlier = TRY(this->run(*candidate));
        candidate = earlier.retry_of_run_id;
    }
    return fail("Ruvek retry ancestry exceeds the supported bound");
}

Result<std::vector<types::RuvekToolCall>> RuvekStore::completed_tool_calls_for_retry(const types::RuvekRun& run) {
    OperationScope scope(*this);
    std::vector<types::RuvekToolCall> out = completed_only(TRY(tool_calls_for_run(run.run_id)));
    const std::optional<std::string> source = TRY(completed_tool_source_run_id(run));
    if (!source) return out;
    std::set<std::string> own;
    for (const types::RuvekToolCall& call : out) own.insert(call.tool_call_id);
    for (types::RuvekToolCall& call : completed_only(TRY(tool_calls_for_run(*source)))) {
        if (!own.contains(call.tool_call_id)) out.push_back(std::move(call));
    }
    return out;
}

}  // namespace talix::ruvek::store
