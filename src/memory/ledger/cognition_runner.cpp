// The cognition job runner: deterministic outputs computed from the ledger
// alone, one frame per job, terminal receipts.
#include <algorithm>

#include "base/unicode.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/cognition_queue.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/retrieval.h"
#include "memory/ledger/shares.h"
#include "memory/ledger/store.h"
#include "memory/ledger/writes.h"
#include "memory/obsidian/render.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {
namespace {

using types::CognitionJob;
using types::CognitionJobResult;
using types::CognitionKind;
using types::CognitionStatus;
using types::MemoryAssertionState;

// A selected row as stored, nothing parsed.
struct RawCognitionJob {
    std::string job_id;
    std::string agent_id;
    std::string kind;
    std::string payload_json;
    std::string input_hash;
    std::string status;
    std::optional<std::string> output_json;
    std::optional<std::string> output_hash;
    std::optional<std::string> receipt_id;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_text;
};

// The job's output, or the text that fails the job.
using JobOutput = Result<json::Value>;

JobOutput refresh_freshness(storage::Connection& db, const types::AgentMemoryShare& share,
                            std::string_view run_time) {
    auto records = TRY(list_raw(db, false));
    std::vector<std::string> stale;
    for (const auto& record : records) {
        if (share_allows_record(share, record) && record.assertion_state != MemoryAssertionState::suppressed &&
            record.fresh_until && *record.fresh_until <= run_time) {
            stale.push_back(record.memory_id);
        }
    }
    std::ranges::sort(stale);
    return json::Value{{"evaluatedAt", run_time}, {"staleMemoryIds", stale}};
}

JobOutput build_retrieval_bundle(storage::Connection& db, const types::AgentMemoryShare& share,
                                 const CognitionJob& job) {
    auto request = dispatcher::read_value<types::MemoryRetrievalRequest>(job.payload);
    if (!request) return fail("build_retrieval_bundle requires a MemoryRetrievalRequest payload: " + request.error());
    TRY(validate_retrieval_request(*request));
    const auto terms = normalize_query(request->query);
    struct Ranked {
        std::uint64_t score;
        types::MemoryRecord record;
    };
    std::vector<Ranked> kept;
    for (auto& record : TRY(list_raw(db, false))) {
        if (record.assertion_state == MemoryAssertionState::suppressed) continue;
        if (!request->include_contradicted && record.assertion_state == MemoryAssertionState::contradicted) continue;
        if (!record_matches(record, *request, terms) || !share_allows_record(share, record)) continue;
        const std::uint64_t score = retrieval_score(record, terms);
        kept.push_back({score, std::move(record)});
    }
    std::ranges::stable_sort(kept, [](const Ranked& a, const Ranked& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.record.updated_at != b.record.updated_at) return a.record.updated_at > b.record.updated_at;
        return a.record.memory_id < b.record.memory_id;
    });
    const std::size_t limit = static_cast<std::size_t>(types::effective_retrieval_limit(request->limit));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kept.size() && i < limit; ++i) ids.push_back(kept[i].record.memory_id);
    return json::Value{{"agentId", job.agent_id}, {"memoryIds", ids}, {"scope", types::to_text(request->scope)}};
}

JobOutput project_obsidian(storage::Connection& db, const types::AgentMemoryShare& share, const CognitionJob& job) {
    const json::Value* ids = nullptr;
    if (job.payload.is_object()) {
        const auto found = job.payload.find("memoryIds");
        if (found != job.payload.end() && found->is_array()) ids = &*found;
    }
    if (ids == nullptr) return fail("project_obsidian requires payload.memoryIds");
    std::vector<json::Value> projections;
    for (const json::Value& id : *ids) {
        if (!id.is_string()) continue;
        const std::string memory_id = id.get<std::string>();
        auto record = TRY(read_raw(db, memory_id));
        if (!record) return fail("memory record not found for projection: " + memory_id);
        if (!share_allows_record(share, *record)) {
            return fail("memory cognition denied: record is restricted, sensitive, or outside the agent share");
        }
        const std::string markdown = TRY(obsidian::render_obsidian_markdown(*record));
        projections.push_back(json::Value{{"contentHash", record->content_hash},
                                          {"eventId", record->event_id},
                                          {"markdown", markdown},
                                          {"memoryId", record->memory_id}});
    }
    std::ranges::stable_sort(projections, [](const json::Value& a, const json::Value& b) {
        return a.at("memoryId").get_ref<const std::string&>() < b.at("memoryId").get_ref<const std::string&>();
    });
    return json::Value{{"projections", projections}};
}

JobOutput run_cognition_job(storage::Connection& db, const types::AgentMemoryShare& share, const CognitionJob& job,
                            std::string_view run_time) {
    switch (job.kind) {
        case CognitionKind::refresh_freshness:
            return refresh_freshness(db, share, run_time);
        case CognitionKind::build_retrieval_bundle:
            return build_retrieval_bundle(db, share, job);
        case CognitionKind::project_obsidian:
            break;
    }
    return project_obsidian(db, share, job);
}

Result<CognitionJobResult> finish_error(MemoryStore& store, storage::Connection& db, const RawCognitionJob& row,
                                        CognitionStatus status, const std::string& error, std::string_view run_time) {
    const std::string status_word(types::to_text(status));
    auto receipt = TRY(write_receipt(db, {.action = std::string(types::receipt_action::cognition_terminal),
                                          .status = status_word,
                                          .target_id = row.job_id,
                                          .input_hash = row.input_hash,
                                          .output_hash = std::nullopt,
                                          .proof = {{"agentId", row.agent_id},
                                                    {"error", error},
                                                    {"deterministic", true}},
                                          .created_at = std::string(run_time)}));
    TRY(db.execute("UPDATE memory_cognition_jobs SET status = ?2, receipt_id = ?3, completed_at = ?4,"
                   " error_text = ?5 WHERE job_id = ?1 AND status = 'queued'",
                   row.job_id, status_word, receipt.receipt_id, run_time, error));
    if (db.changes() != 1) return fail("cognition job is no longer queued");
    auto job = store.read_cognition_job(row.job_id);
    return CognitionJobResult{.job_id = row.job_id,
                              .status = status,
                              .job = job ? *job : std::nullopt,
                              .receipt = std::move(receipt),
                              .error = cognition_error_for_owner_surface(error)};
}

Result<CognitionJobResult> finish_success(MemoryStore& store, storage::Connection& db, const CognitionJob& job,
                                          const json::Value& output, std::string_view run_time) {
    const json::Value canonical = canonical_value(output);
    const std::string output_hash = TRY(hash_json(canonical));
    json::Value result_keys = json::Value::array();
    for (const auto& [key, _] : canonical.items()) result_keys.push_back(key);
    const std::string kind(types::to_text(job.kind));
    auto receipt = TRY(write_receipt(db, {.action = types::cognition_receipt_action(job.kind, CognitionStatus::completed),
                                          .status = std::string(types::receipt_status::completed),
                                          .target_id = job.job_id,
                                          .input_hash = job.input_hash,
                                          .output_hash = output_hash,
                                          .proof = {{"agentId", job.agent_id},
                                                    {"kind", kind},
                                                    {"deterministic", true},
                                                    {"resultKeys", result_keys}},
                                          .created_at = std::string(run_time)}));
    const std::string output_json = TRY(encode_json(canonical));
    TRY(db.execute("UPDATE memory_cognition_jobs SET status = 'completed', output_json = ?2, output_hash = ?3,"
                   " receipt_id = ?4, completed_at = ?5, error_text = NULL WHERE job_id = ?1 AND status = 'queued'",
                   job.job_id, output_json, output_hash, receipt.receipt_id, run_time));
    if (db.changes() != 1) return fail("cognition job is no longer queued");
    auto stored = TRY(store.read_cognition_job(job.job_id));
    if (!stored) return fail("completed cognition job was not found");
    return CognitionJobResult{.job_id = job.job_id,
                              .status = CognitionStatus::completed,
                              .job = std::move(*stored),
                              .receipt = std::move(receipt),
                              .error = std::nullopt};
}

}  // namespace

Result<types::CognitionRunReport> MemoryStore::run_pending_cognition(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view run_time,
    std::uint64_t limit) {
    const auto agent = TRY(require_agent_principal(principal));
    TRY(types::parse_strict_utc_timestamp("cognition.completedAt", run_time));
    const std::uint64_t rows = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 100);
    // Only the caller's own jobs: another agent's queued job waits for that
    // agent's run instead of being quarantined by this one.
    const auto selected = TRY(m_db.query_all(
        "SELECT job_id, agent_id, kind, payload_json, input_hash, status, output_json, output_hash, receipt_id,"
        " created_at, completed_at, error_text FROM memory_cognition_jobs"
        " WHERE agent_id = ?1 AND status = 'queued' ORDER BY created_at ASC, job_id ASC LIMIT ?2",
        [](const storage::Statement& s) {
            return RawCognitionJob{s.column_text(0),          s.column_text(1),          s.column_text(2),
                                   s.column_text(3),          s.column_text(4),          s.column_text(5),
                                   s.column_optional_text(6), s.column_optional_text(7), s.column_optional_text(8),
                                   s.column_text(9),          s.column_optional_text(10), s.column_optional_text(11)};
        },
        agent.agent_id, rows));

    types::CognitionRunReport report;
    for (const RawCognitionJob& row : selected) {
        auto result = TRY(with_immediate_transaction([&](storage::Connection& db) -> Result<CognitionJobResult> {
            if (unicode::trim_whitespace(row.agent_id) != agent.agent_id) {
                return finish_error(*this, db, row, CognitionStatus::quarantined,
                                    "cognition job has no matching authenticated agent binding", run_time);
            }
            auto kind = types::cognition_kind_from_column(row.kind);
            if (!kind) return finish_error(*this, db, row, CognitionStatus::failed, kind.error(), run_time);
            auto payload = parse_json<json::Value>(row.payload_json);
            if (!payload) {
                return finish_error(*this, db, row, CognitionStatus::failed,
                                    "cognition payload is invalid: " + payload.error(), run_time);
            }
            auto share = authorized_share(principal);
            if (!share) return finish_error(*this, db, row, CognitionStatus::failed, share.error(), run_time);
            CognitionJob job;
            job.job_id = row.job_id;
            job.agent_id = row.agent_id;
            job.kind = *kind;
            job.payload = std::move(*payload);
            job.input_hash = row.input_hash;
            job.created_at = row.created_at;
            auto output = run_cognition_job(db, *share, job, run_time);
            if (!output) return finish_error(*this, db, row, CognitionStatus::failed, output.error(), run_time);
            return finish_success(*this, db, job, *output, run_time);
        }));
        if (result.job && result.job->status == CognitionStatus::completed) report.completed.push_back(*result.job);
        if (result.receipt) report.receipts.push_back(*result.receipt);
        report.results.push_back(std::move(result));
    }
    return report;
}

}  // namespace talix::memory::ledger
