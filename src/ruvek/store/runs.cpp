#include "ruvek/store/runs.h"

#include <limits>

#include "ruvek/provider/redact.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

bool is_final_or_paused(std::string_view status) {
    return status == "failed" || status == "cancelled" || status == "completed" || status == "requires_action";
}

std::optional<std::int64_t> usable_count(const json::Value& usage, const char* key) {
    const auto found = usage.find(key);
    if (found == usage.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return std::max<std::int64_t>(0, found->get<std::int64_t>());
    return std::nullopt;
}

std::int64_t first_usable(const json::Value& usage, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (auto value = usable_count(usage, key)) return *value;
    }
    return 0;
}

std::string column_for_guard(std::string_view name) {
    if (name == "no_progress") return "no_progress_count";
    if (name == "malformed_args") return "malformed_args_count";
    if (name == "invalid_tool") return "invalid_tool_count";
    return {};
}

}  // namespace

bool is_run_status(std::string_view s) {
    return s == "queued" || s == "running" || s == "cancelling" || s == "cancelled" || s == "requires_action" ||
           s == "completed" || s == "failed";
}

bool run_transition_allowed(std::string_view from, std::string_view to) {
    if (from == "queued") return to == "queued" || to == "running" || to == "failed" || to == "cancelled";
    if (from == "running") {
        return to == "running" || to == "cancelling" || to == "requires_action" || to == "completed" ||
               to == "failed" || to == "cancelled";
    }
    if (from == "cancelling") return to == "failed" || to == "cancelled";
    if (from == "requires_action" || from == "completed" || from == "failed" || from == "cancelled") {
        return to == from;
    }
    return false;
}

UsageCounts usage_counts(const json::Value& usage) {
    UsageCounts out;
    if (!usage.is_object()) return out;
    out.input = first_usable(usage, {"prompt_tokens", "input_tokens", "promptTokenCount"});
    out.output = first_usable(usage, {"completion_tokens", "output_tokens", "candidatesTokenCount"});
    out.total = first_usable(usage, {"total_tokens", "totalTokenCount"});
    // Saturating: the counts come from outside.
    std::int64_t sum = 0;
    if (__builtin_add_overflow(out.input, out.output, &sum)) sum = std::numeric_limits<std::int64_t>::max();
    out.total = std::max(out.total, sum);
    return out;
}

Result<types::RuvekRun> row_to_run(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                   std::string_view owner) {
    types::RuvekRun run;
    run.run_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 16));
    run.error_message =
        TRY(open_json(cipher, owner, "run", run.run_id, "errorMessage", stored, read_run_error_payload));
    run.conversation_id = row.column_text(1);
    run.requester_message_id = row.column_text(2);
    run.attempt = row.column_int64(3);
    run.provider = row.column_optional_text(4);
    run.provider_method = row.column_text(5);
    run.credential_ref = row.column_optional_text(6);
    run.model = row.column_text(7);
    run.privacy_policy = row.column_text(8);
    run.history_cutoff_message_id = row.column_text(9);
    run.retry_of_run_id = row.column_optional_text(10);
    run.status = row.column_text(11);
    run.cancellation_requested = !row.is_null(12) && row.column_int64(12) == 1;
    run.allow_memory_read = !row.is_null(13) && row.column_int64(13) == 1;
    run.provider_response_id = row.column_optional_text(14);
    run.error_code = row.column_optional_text(15);
    run.exit_reason = row.column_optional_text(17);
    run.iteration_count = row.column_int64(18);
    run.provider_call_count = row.column_int64(19);
    run.tool_call_count = row.column_int64(20);
    run.completed_tool_call_count = row.column_int64(21);
    run.invalid_tool_count = row.column_int64(22);
    run.malformed_args_count = row.column_int64(23);
    run.no_progress_count = row.column_int64(24);
    run.input_tokens = row.column_int64(25);
    run.output_tokens = row.column_int64(26);
    run.total_tokens = row.column_int64(27);
    run.compacted_message_count = row.column_int64(28);
    run.started_at = row.column_optional_text(29);
    run.finished_at = row.column_optional_text(30);
    run.created_at = row.column_text(31);
    run.updated_at = row.column_text(32);
    return run;
}

Result<types::RuvekRun> RuvekStore::run(std::string_view run_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(RUN_COLUMNS) + " FROM ruvek_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [&](const storage::Statement& row) { return row_to_run(row, op_cipher(), m_owner); }, m_owner, run_id);
    if (!read) return fail("Unable to load Ruvek run: " + read.error());
    if (!*read) return fail("Unable to load Ruvek run: no rows returned");
    return std::move(**read);
}

Result<types::RuvekRun> RuvekStore::transition_run(std::string_view run_id, std::string_view status,
                                                   const std::optional<std::string>& provider_response_id,
                                                   const std::optional<std::string>& error_code,
                                                   const std::optional<std::string>& error_message) {
    OperationScope scope(*this);
    if (!is_run_status(status)) return fail("Ruvek run status is invalid");
    const types::RuvekRun current = TRY(run(run_id));
    if (!run_transition_allowed(current.status, status)) {
        return fail("Ruvek run transition from " + current.status + " to " + std::string(status) + " is invalid");
    }
    const std::string time = now();
    std::optional<std::string> finished_at;
    if (status == "failed" || status == "cancelled" || status == "completed" || status == "requires_action") {
        finished_at = time;
    }
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "run", run_id, "errorMessage", error_message));
    // Guarded by the status read above: a run another connection moved
    // meanwhile (to a final status, say) is never overwritten.
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET status = ?1, provider_response_id = COALESCE(?2, provider_response_id),"
        " error_code = ?3, error_message = NULL, error_message_ciphertext = ?4,"
        " started_at = CASE WHEN ?1 = 'running' AND started_at IS NULL THEN ?5 ELSE started_at END,"
        " finished_at = COALESCE(?6, finished_at), updated_at = ?5"
        " WHERE owner_account_ref = ?7 AND run_id = ?8 AND status = ?9",
        std::string(status), provider_response_id, error_code, sealed, time, finished_at, m_owner, run_id,
        current.status);
    if (!updated) return fail("Unable to transition Ruvek run: " + updated.error());
    if (m_db.changes() != 1) return fail("Ruvek run changed status while its transition was recorded");
    return run(run_id);
}

Result<types::RuvekRun> RuvekStore::claim_run(std::string_view run_id) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const std::string time = now();
    auto claimed = m_db.execute(
        "UPDATE ruvek_runs SET status = 'running', started_at = COALESCE(started_at, ?1), updated_at = ?1"
        " WHERE owner_account_ref = ?2 AND run_id = ?3 AND status = 'queued' AND cancellation_requested = 0",
        time, m_owner, run_id);
    if (!claimed) return fail("Unable to claim Ruvek run: " + claimed.error());
    if (m_db.changes() != 1) return fail("Ruvek run is not available for provider dispatch");
    types::RuvekRun claimed_run = TRY(run(run_id));
    json::Value proof = json::Value::object();
    proof["allowMemoryRead"] = claimed_run.allow_memory_read;
    proof["historyCutoffMessageId"] = claimed_run.history_cutoff_message_id;
    proof["model"] = claimed_run.model;
    proof["privacyPolicy"] = claimed_run.privacy_policy;
    proof["provider"] = claimed_run.provider ? json::Value(*claimed_run.provider) : json::Value(nullptr);
    proof["providerMethod"] = claimed_run.provider_method;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = claimed_run.run_id, .tool_call_id = std::nullopt, .kind = "provider",
                       .status = "running", .summary = "Ruvek provider turn started", .proof = std::move(proof)}));
    TRY(transaction.commit());
    return claimed_run;
}

Result<types::RuvekRun> RuvekStore::cancel_run(std::string_view run_id) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekRun current = TRY(run(run_id));
    // A run waiting for approvals is left as it is, unless one approved
    // effect is being carried out: that one finishes and is recorded, and
    // the run then ends cancelled instead of resuming.
    bool effect_in_progress = false;
    if (current.status == "requires_action") {
        const std::optional<std::int64_t> executing = TRY(m_db.query_one(
            "SELECT COUNT(*) FROM ruvek_tool_approvals WHERE owner_account_ref = ?1 AND run_id = ?2"
            " AND status = 'executing'",
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, run_id));
        effect_in_progress = executing.value_or(0) > 0;
    }
    if (is_final_or_paused(current.status) && !effect_in_progress) {
        TRY(transaction.commit());
        return current;
    }
    const std::string next = current.status == "queued" ? "cancelled" : "cancelling";
    const std::string time = now();
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET cancellation_requested = 1, status = ?1,"
        " finished_at = CASE WHEN ?1 = 'cancelled' THEN ?2 ELSE finished_at END, updated_at = ?2"
        " WHERE owner_account_ref = ?3 AND run_id = ?4",
        next, time, m_owner, run_id);
    if (!updated) return fail("Unable to request Ruvek run cancellation: " + updated.error());
    json::Value proof = json::Value::object();
    proof["runId"] = std::string(run_id);
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = std::string(run_id), .tool_call_id = std::nullopt, .kind = "run", .status = next,
                       .summary = "Ruvek cancellation requested", .proof = std::move(proof)}));
    if (next == "cancelled") TRY(set_run_exit_reason(run_id, "cancelled"));
    types::RuvekRun out = TRY(run(run_id));
    TRY(transaction.commit());
    return out;
}

Result<std::vector<types::RuvekRun>> RuvekStore::cancel_active_runs() {
    OperationScope scope(*this);
    auto ids = m_db.query_all(
        "SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1"
        " AND status IN ('queued', 'running', 'cancelling') ORDER BY created_at, run_id",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner);
    if (!ids) return fail("Unable to enumerate active Ruvek runs: " + ids.error());
    std::vector<types::RuvekRun> out;
    for (const std::string& id : *ids) out.push_back(TRY(cancel_run(id)));
    return out;
}

Result<types::RuvekRunOutcome> RuvekStore::fail_run(std::string_view run_id, std::string_view code,
                                                    std::string_view message) {
    OperationScope scope(*this);
    const std::string redacted = provider::redact_sensitive(message);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    TRY(transition_run(run_id, "failed", std::nullopt, std::string(code), redacted));
    TRY(set_run_exit_reason(run_id, "provider_error(" + std::string(code) + ")"));
    json::Value proof = json::Value::object();
    proof["code"] = std::string(code);
    proof["error"] = redacted;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = std::string(run_id), .tool_call_id = std::nullopt, .kind = "run",
                       .status = "failed", .summary = "Ruvek turn failed", .proof = std::move(proof)}));
    types::RuvekRunOutcome out = TRY(outcome(run_id));
    TRY(transaction.commit());
    return out;
}

Result<types::RuvekRunOutcome> RuvekStore::complete_assistant_run(std::string_view run_id,
                                                                  const types::ProviderChatResponse& response,
                                                                  std::string_view content) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekRun current = TRY(run(run_id));
    const json::Value response_id = response.response_id ? json::Value(*response.response_id) : json::Value(nullptr);
    json::Value metadata = json::Value::object();
    metadata["providerResponseId"] = response_id;
    metadata["usage"] = response.usage;
    // A continuation follows the answer it goes on with, which the window
    // shows as one answer.
    if (const auto continued = TRY(continued_answer(current))) metadata["continues"] = *continued;
    const types::RuvekMessage assistant = TRY(insert_message(current.conversation_id, current.run_id, std::nullopt,
                                                             "assistant", content, "completed", metadata));
    TRY(transition_run(run_id, "completed", response.response_id, std::nullopt, std::nullopt));
    TRY(set_run_exit_reason(run_id, "completed"));
    json::Value provider_proof = json::Value::object();
    provider_proof["model"] = response.model;
    provider_proof["providerResponseId"] = response_id;
    provider_proof["toolCallCount"] = 0;
    provider_proof["usage"] = response.usage;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = current.run_id, .tool_call_id = std::nullopt, .kind = "provider",
                       .status = "provider_response_received", .summary = "Ruvek received a provider response",
                       .proof = std::move(provider_proof)}));
    json::Value completion_proof = json::Value::object();
    completion_proof["assistantMessageId"] = assistant.message_id;
    completion_proof["providerResponseId"] = response_id;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = current.run_id, .tool_call_id = std::nullopt, .kind = "run",
                       .status = "completed", .summary = "Ruvek turn completed", .proof = std::move(completion_proof)}));
    types::RuvekRunOutcome out = TRY(assemble_outcome(run_id, assistant));
    TRY(transaction.commit());
    return out;
}

Result<types::RuvekRun> RuvekStore::set_run_exit_reason(std::string_view run_id, std::string_view reason) {
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET exit_reason = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND run_id = ?4",
        provider::redact_sensitive(reason), now(), m_owner, run_id);
    if (!updated) return fail("Unable to record Ruvek exit reason: " + updated.error());
    return run(run_id);
}

Result<void> RuvekStore::record_finalization_usage(std::string_view run_id,
                                                   const types::ProviderChatResponse& response) {
    const UsageCounts counts = usage_counts(response.usage);
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET provider_call_count = provider_call_count + 1, input_tokens = input_tokens + ?1,"
        " output_tokens = output_tokens + ?2, total_tokens = total_tokens + ?3, updated_at = ?4"
        " WHERE owner_account_ref = ?5 AND run_id = ?6",
        counts.input, counts.output, counts.total, now(), m_owner, run_id);
    if (!updated) return fail("Unable to record Ruvek finalization usage: " + updated.error());
    // Usage for a run that does not exist would otherwise vanish unreported.
    if (m_db.changes() != 1) return fail("Unable to record Ruvek finalization usage: the run does not exist");
    return {};
}

Result<types::RuvekRun> RuvekStore::increment_guard_counter(std::string_view run_id, std::string_view name) {
    const std::string column = column_for_guard(name);
    if (column.empty()) return fail("Unknown Ruvek guard counter");
    auto updated = m_db.execute("UPDATE ruvek_runs SET " + column + " = " + column +
                                    " + 1, updated_at = ?1 WHERE owner_account_ref = ?2 AND run_id = ?3",
                                now(), m_owner, run_id);
    if (!updated) return fail("Unable to update Ruvek guard counter: " + updated.error());
    return run(run_id);
}

Result<bool> RuvekStore::cancellation_requested(std::string_view run_id) {
    auto read = m_db.query_one(
        "SELECT cancellation_requested FROM ruvek_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [](const storage::Statement& row) { return !row.is_null(0) && row.column_int64(0) == 1; }, m_owner, run_id);
    if (!read) return fail("Unable to read Ruvek cancellation state: " + read.error());
    if (!*read) return fail("Unable to read Ruvek cancellation state: no rows returned");
    return **read;
}

Result<std::vector<types::RuvekRun>> RuvekStore::recent_runs() {
    OperationScope scope(*this);
    return m_db.query_all(
        "SELECT " + std::string(RUN_COLUMNS) +
            " FROM ruvek_runs WHERE owner_account_ref = ?1 ORDER BY created_at DESC, run_id DESC LIMIT " +
            std::to_string(RECENT_RUN_LIMIT),
        [&](const storage::Statement& row) { return row_to_run(row, op_cipher(), m_owner); }, m_owner);
}

Result<std::vector<types::RuvekRun>> RuvekStore::runs_for_conversation(std::string_view conversation_id) {
    OperationScope scope(*this);
    return m_db.query_all(
        "SELECT " + std::string(RUN_COLUMNS) +
            " FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2 ORDER BY created_at, run_id",
        [&](const storage::Statement& row) { return row_to_run(row, op_cipher(), m_owner); }, m_owner,
        conversation_id);
}

}  // namespace talix::ruvek::store
