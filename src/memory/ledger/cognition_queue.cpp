// The cognition job queue: agents' deterministic jobs, queued once per id
// and input with a receipt.
#include "memory/ledger/cognition_queue.h"

#include "base/unicode.h"
#include "memory/cipher/secret_screen.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/ledger/writes.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {

std::string cognition_error_for_owner_surface(std::string_view error) {
    if (cipher::first_secret_violation(json::Value(std::string(error)), "$")) {
        return "cognition error details are protected";
    }
    return std::string(error);
}

Result<types::CognitionJob> row_to_cognition_job(const storage::Statement& row) {
    const auto sql_error = [](const std::string& message) { return to_sql_error(message); };
    types::CognitionJob job;
    job.job_id = row.column_text(0);
    auto kind = types::cognition_kind_from_column(row.column_text(1));
    if (!kind) return sql_error(kind.error());
    job.kind = *kind;
    auto payload = parse_json<json::Value>(row.column_text(2));
    if (!payload) return sql_error(payload.error());
    job.payload = std::move(*payload);
    job.input_hash = row.column_text(3);
    const std::string status = row.column_text(4);
    const auto parsed_status = dispatcher::enum_from_text<types::CognitionStatus>(status);
    if (!parsed_status) {
        return sql_error("unknown cognition status in database: " + dispatcher::refused_text_prefix(status));
    }
    job.status = *parsed_status;
    if (const auto output = row.column_optional_text(5)) {
        auto parsed = parse_json<json::Value>(*output);
        if (!parsed) return sql_error(parsed.error());
        job.output = std::move(*parsed);
    }
    job.output_hash = row.column_optional_text(6);
    job.receipt_id = row.column_optional_text(7);
    job.created_at = row.column_text(8);
    job.completed_at = row.column_optional_text(9);
    job.agent_id = row.column_text(10);
    if (const auto error = row.column_optional_text(11)) job.error = cognition_error_for_owner_surface(*error);
    return job;
}

Result<std::optional<types::CognitionJob>> MemoryStore::read_cognition_job(std::string_view job_id) {
    return m_db.query_one("SELECT " + std::string(COGNITION_JOB_COLUMNS) +
                              " FROM memory_cognition_jobs WHERE job_id = ?1",
                          row_to_cognition_job, job_id);
}

Result<types::CognitionJob> MemoryStore::enqueue_cognition(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal, const types::CognitionJobRequest& request,
    std::string_view created_at) {
    const auto agent = TRY(require_agent_principal(principal));
    TRY(authorized_share(principal));
    const std::string job_id(unicode::trim_whitespace(request.job_id));
    TRY(hooks::validate_continuity_id("cognition.jobId", job_id));
    TRY(types::parse_strict_utc_timestamp("cognition.createdAt", created_at));
    const json::Value payload = canonical_value(request.payload);
    const std::string input_hash = TRY(hash_json(types::cognition_input_value(agent.agent_id, request.kind, payload)));

    if (auto stored = TRY(read_cognition_job(job_id))) {
        if (stored->input_hash != input_hash) return fail("cognition job id was reused with different input");
        return std::move(*stored);
    }
    const std::string kind(types::to_text(request.kind));
    const std::string payload_json = TRY(encode_json(payload));
    return with_immediate_transaction([&](storage::Connection& db) -> Result<types::CognitionJob> {
        TRY(db.execute(
            "INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at, agent_id)"
            " VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?6)",
            job_id, kind, payload_json, input_hash, created_at, agent.agent_id));
        TRY(write_receipt(db, {.action = std::string(types::receipt_action::cognition_enqueue),
                               .status = std::string(types::receipt_status::queued),
                               .target_id = job_id,
                               .input_hash = input_hash,
                               .output_hash = std::nullopt,
                               .proof = {{"agentId", agent.agent_id}, {"kind", kind}, {"deterministic", true}},
                               .created_at = std::string(created_at)}));
        auto job = TRY(read_cognition_job(job_id));
        if (!job) return fail("queued cognition job was not found");
        return std::move(*job);
    });
}

}  // namespace talix::memory::ledger
