// The tier-2 extraction queue: cognition tasks, their leases under the
// provider throttle, and their finish with back-off.
#include "base/failpoint.h"
#include "base/unicode.h"
#include "memory/ledger/store.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace {

constexpr std::string_view THROTTLE_KEY = "talix.async_cognition.provider_throttle";
constexpr std::int64_t THROTTLE_SECONDS = 30;
constexpr std::int64_t MAX_BACKOFF_SECONDS = 1800;

std::int64_t backoff_seconds(std::int64_t attempts) {
    if (attempts <= 0) return 0;
    return std::min<std::int64_t>(60LL << std::min<std::int64_t>(attempts - 1, 5), MAX_BACKOFF_SECONDS);
}

}  // namespace

Result<std::string> MemoryStore::enqueue_tier2_message(const node::Tier2Message& message, std::string_view now) {
    const std::string content_hash = node::stable_id(message.content);
    const std::string key = node::stable_id(
        fmt::format("{}:{}:{}:{}", message.activity_id, message.role, message.agent_id, content_hash));
    std::string task_id = "async-cognition-" + key.substr(0, 24);
    const std::string stamp = node::strict_utc_or_now(now, m_node_clock);
    std::optional<std::string> occurred;
    if (message.occurred_at) occurred = node::rfc3339_in_own_offset(*message.occurred_at);
    TRY(m_db.execute(
        "INSERT OR IGNORE INTO memory_node_cognition_tasks (task_id, idempotency_key, agent_id, conversation_id,"
        " source_message_id, project_id, role, content_summary, status, attempt_count, enqueued_at, leased_at,"
        " next_attempt_at, reviewed_at, provider_id, model_id, last_error, provider_response_json,"
        " source_occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'PENDING', 0, ?9, NULL, ?9, NULL, '', '', '',"
        " NULL, ?10)",
        task_id, key, message.agent_id, message.conversation_id, message.source_message_id, message.project_id,
        message.role, node::analyzer_safe_text(message.content, 1200), stamp, occurred));
    return task_id;
}

Result<std::int64_t> MemoryStore::drop_conversation_tier2_tasks(std::string_view agent_id,
                                                                std::string_view conversation_id) {
    const std::int64_t dropped = TRY(with_immediate_transaction([&](storage::Connection& db) -> Result<std::int64_t> {
        TRY(db.execute("DELETE FROM memory_node_cognition_tasks WHERE agent_id = ?1 AND conversation_id = ?2",
                       agent_id, conversation_id));
        return db.changes();
    }));
    if (dropped == 0) return dropped;
    // The log still holds the pages as they were before the delete. A
    // reader of older frames keeps it from being emptied now; the next
    // checkpoint that can overwrites them.
    auto emptied = m_db.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                  [](const storage::Statement& row) { return row.column_int64(0); });
    if (!emptied) return fail("Unable to empty the memory log: " + emptied.error());
    return dropped;
}

Result<std::optional<node::Tier2LeasedBatch>> MemoryStore::lease_tier2_batch(std::string_view now) {
    const node::TimePoint instant = node::parse_rfc3339(now).value_or(m_node_clock());
    const std::string stamp = node::format_utc_millis(instant);
    const std::string lease_expired = node::format_utc_millis(instant - TIER2_LEASE_TIMEOUT);

    auto batch = TRY(with_immediate_transaction(
        [&](storage::Connection& db) -> Result<std::optional<node::Tier2LeasedBatch>> {
            const auto throttle = TRY(db.query_one(
                "SELECT updated_at FROM memory_node_runtime_state WHERE state_key = ?1",
                [](const storage::Statement& s) { return s.column_text(0); }, THROTTLE_KEY));
            if (throttle) {
                if (const auto last = node::parse_rfc3339(*throttle)) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(instant - *last).count();
                    if (elapsed < THROTTLE_SECONDS) return std::optional<node::Tier2LeasedBatch>();
                }
            }
            struct Row {
                std::string task_id;
                node::Tier2Message message;
            };
            auto rows = TRY(db.query_all(
                "SELECT task_id, source_message_id, role, agent_id, conversation_id, project_id, content_summary,"
                " source_occurred_at FROM memory_node_cognition_tasks"
                " WHERE (status IN ('PENDING', 'WAITING_RETRY') AND next_attempt_at <= ?1)"
                " OR (status = 'IN_PROGRESS' AND leased_at IS NOT NULL AND leased_at <= ?2)"
                " ORDER BY next_attempt_at, enqueued_at, task_id LIMIT 8",
                [](const storage::Statement& s) -> Result<Row> {
                    Row row;
                    row.task_id = s.column_text(0);
                    row.message.source_message_id = s.column_optional_text(1);
                    const auto& source = row.message.source_message_id;
                    row.message.activity_id = source && !unicode::trim_whitespace(*source).empty() ? *source
                                                                                                   : row.task_id;
                    row.message.role = s.column_text(2);
                    row.message.agent_id = s.column_text(3);
                    row.message.conversation_id = s.column_text(4);
                    row.message.project_id = s.column_optional_text(5).value_or("");
                    row.message.content = s.column_text(6);
                    row.message.occurred_at = s.column_optional_text(7);
                    return row;
                },
                stamp, lease_expired));
            if (rows.empty()) return std::optional<node::Tier2LeasedBatch>();
            node::Tier2LeasedBatch out;
            for (auto& row : rows) {
                TRY(db.execute(
                    "UPDATE memory_node_cognition_tasks SET status = 'IN_PROGRESS', attempt_count = attempt_count + 1,"
                    " leased_at = ?2 WHERE task_id = ?1",
                    row.task_id, stamp));
                out.task_ids.push_back(row.task_id);
                out.request.messages.push_back(std::move(row.message));
            }
            TRY(db.execute(
                "INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at) VALUES (?1, '{}', ?2)"
                " ON CONFLICT(state_key) DO UPDATE SET updated_at = excluded.updated_at",
                THROTTLE_KEY, stamp));
            out.request.categories = node::default_analyzer_categories();
            out.request.max_candidates = node::TIER2_MAX_CANDIDATES;
            out.prompt = node::render_tier2_prompt(out.request);
            return std::optional(std::move(out));
        }));
    // Past the commit: a process that ends here leaves its tasks leased
    // until the lease time-out returns them.
    TALIX_FAILPOINT("node.tier2.leased");
    return batch;
}

Result<std::vector<node::Tier2ParsedCandidate>> MemoryStore::finish_tier2_batch(
    const node::Tier2LeasedBatch& batch, const std::optional<std::string>& response, std::string_view provider_id,
    std::string_view model_id, const std::optional<std::string>& error, bool retry, std::string_view now) {
    const node::TimePoint instant = node::parse_rfc3339(now).value_or(m_node_clock());
    const std::string stamp = node::format_utc_millis(instant);
    return with_immediate_transaction([&](storage::Connection& db) -> Result<std::vector<node::Tier2ParsedCandidate>> {
        if (!error) {
            const std::string reply = response.value_or("");
            auto candidates = node::parse_tier2_response(reply, batch.request);
            const std::string screened = node::safe_memory_text(reply, 4000);
            for (const auto& task_id : batch.task_ids) {
                TRY(db.execute(
                    "UPDATE memory_node_cognition_tasks SET status = 'REVIEWED', reviewed_at = ?2,"
                    " next_attempt_at = ?2, provider_id = ?3, model_id = ?4, last_error = '',"
                    " provider_response_json = ?5 WHERE task_id = ?1",
                    task_id, stamp, provider_id, model_id, screened));
            }
            return candidates;
        }
        const std::string status = retry ? "WAITING_RETRY" : "DISMISSED";
        const std::string screened_error = node::safe_memory_text(*error, 240);
        for (const auto& task_id : batch.task_ids) {
            const auto attempts = TRY(db.query_one("SELECT attempt_count FROM memory_node_cognition_tasks WHERE task_id = ?1",
                                                   [](const storage::Statement& s) { return s.column_int64(0); }, task_id));
            if (!attempts) return fail("cognition task " + task_id + " was not found");
            const std::string next =
                node::format_utc_millis(instant + std::chrono::seconds(backoff_seconds(*attempts)));
            TRY(db.execute(
                "UPDATE memory_node_cognition_tasks SET status = ?2, next_attempt_at = ?3, last_error = ?4,"
                " provider_id = ?5, model_id = ?6 WHERE task_id = ?1",
                task_id, status, next, screened_error, provider_id, model_id));
        }
        return std::vector<node::Tier2ParsedCandidate>{};
    });
}

}  // namespace talix::memory::ledger
