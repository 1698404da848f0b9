// The turn queue: idempotent submission, claiming within the per-account
// limit, the start of a claimed turn, numbered events and thread sessions.
#include <set>
#include <string>
#include <utility>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "runtime_agents/route_errors.h"
#include "runtime_agents/store.h"
#include "runtime_agents/store_rows.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::store {

namespace {

Result<void> written(Result<void> done) {
    if (!done) return fail(db(done.error()));
    return {};
}

std::string fingerprint_of(const SubmitTurnInput& input) {
    std::string material(FINGERPRINT_DOMAIN);
    for (std::string_view part : {input.agent_id, input.conversation_id, input.message_id, input.text}) {
        material += '\n';
        material += part;
    }
    return sha256_hex(material);
}

const std::string& load_turn_sql() {
    static const std::string sql = std::string("SELECT ") + std::string(TURN_COLUMNS) +
                                   " FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND turn_id = ?2";
    return sql;
}

// The body of a submission inside its transaction; every failure is an
// ApiError, and the caller rolls back on any of them.
ApiResult<std::pair<TurnRecord, bool>> submit_turn_checked(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const SubmitTurnInput& input, const std::string& fingerprint) {
    const std::string& owner = authority.owner_account_ref;
    const ApiError save_failed = ApiError::busy(SAVE_MESSAGE_FAILED);
    if (auto unchanged = accounts::authority::assert_unchanged(database, authority); !unchanged)
        return std::unexpected(routes::auth_error(unchanged.error()));

    auto existing = load_turn(database, owner, input.turn_id);
    if (!existing) return std::unexpected(save_failed);
    if (*existing) {
        if ((*existing)->fingerprint != fingerprint)
            return std::unexpected(ApiError::make(409, "turn_id_conflict", TURN_ID_CONFLICT_MESSAGE));
        return std::pair<TurnRecord, bool>(std::move(**existing), false);
    }

    auto agent = load_agent(database, owner, input.agent_id);
    if (!agent) return std::unexpected(save_failed);
    if (!*agent || (*agent)->state != "connected")
        return std::unexpected(ApiError::make(404, "agent_not_found", AGENT_NOT_FOUND_MESSAGE));

    auto queued = database.query_one_cached(
        "SELECT COUNT(*) FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND state = 'queued'",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner);
    if (!queued) return std::unexpected(save_failed);
    if (queued->value_or(0) >= QUEUED_TURN_LIMIT) return std::unexpected(ApiError::busy(QUEUE_FULL_MESSAGE));

    const std::string now = now_rfc3339();
    if (!database.execute_cached(
            "INSERT INTO runtime_agent_turns (owner_account_ref, turn_id, agent_id, conversation_id, message_id, "
            "fingerprint, requesting_device_id, prompt_text, state, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'queued', ?9, ?9)",
            owner, input.turn_id, input.agent_id, input.conversation_id, input.message_id, fingerprint,
            input.requesting_device_id, input.text, now))
        return std::unexpected(save_failed);
    auto inserted = load_turn(database, owner, input.turn_id);
    if (!inserted || !*inserted) return std::unexpected(save_failed);
    return std::pair<TurnRecord, bool>(std::move(**inserted), true);
}

}  // namespace

ApiResult<std::pair<TurnRecord, bool>> submit_turn_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const SubmitTurnInput& input) {
    const std::string fingerprint = fingerprint_of(input);
    if (!database.is_autocommit()) return submit_turn_checked(database, authority, input, fingerprint);
    auto transaction = storage::Transaction::begin(database);
    if (!transaction) return std::unexpected(ApiError::busy(SAVE_MESSAGE_FAILED));
    auto submitted = submit_turn_checked(database, authority, input, fingerprint);
    if (!submitted) {
        (void)transaction->rollback();
        return submitted;
    }
    if (!transaction->commit()) return std::unexpected(ApiError::busy(SAVE_MESSAGE_FAILED));
    return submitted;
}

Result<std::vector<TurnRecord>> claim_runnable_turns(storage::Connection& database,
                                                     std::string_view owner_account_ref, std::uint64_t limit) {
    return in_write_transaction(database, [&]() -> Result<std::vector<TurnRecord>> {
        using Pair = std::pair<std::string, std::string>;
        auto running = database.query_all_cached(
            "SELECT agent_id, conversation_id FROM runtime_agent_turns "
            "WHERE owner_account_ref = ?1 AND state = 'running'",
            [](const storage::Statement& row) { return Pair(row.column_text(0), row.column_text(1)); },
            owner_account_ref);
        if (!running) return fail(db(running.error()));
        static const std::string queued_sql =
            std::string("SELECT ") + std::string(TURN_COLUMNS) +
            " FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND state = 'queued' ORDER BY created_at, rowid";
        auto queued = database.query_all_cached(queued_sql, turn_from_row, owner_account_ref);
        if (!queued) return fail(db(queued.error()));

        // Counted as a list (one entry per running turn, a pair may repeat
        // in stored data) and searched as a set.
        std::uint64_t running_count = running->size();
        std::set<Pair> pairs(running->begin(), running->end());
        std::vector<TurnRecord> claimed;
        const std::string now = now_rfc3339();
        for (TurnRecord& turn : *queued) {
            if (running_count >= limit) break;
            if (pairs.contains(Pair(turn.agent_id, turn.conversation_id))) continue;
            TRY(written(database.execute_cached(
                "UPDATE runtime_agent_turns SET state = 'running', started_at = ?3, updated_at = ?3 "
                "WHERE owner_account_ref = ?1 AND turn_id = ?2 AND state = 'queued'",
                owner_account_ref, turn.turn_id, now)));
            if (database.changes() != 1) continue;
            turn.state = "running";
            pairs.emplace(turn.agent_id, turn.conversation_id);
            ++running_count;
            claimed.push_back(std::move(turn));
        }
        return claimed;
    });
}

Result<bool> mark_started(storage::Connection& database, std::string_view owner_account_ref,
                          std::string_view turn_id, std::optional<std::int64_t> process_group) {
    TRY(written(database.execute_cached(
        "UPDATE runtime_agent_turns SET pgid = ?3, prompt_text = '', updated_at = ?4 "
        "WHERE owner_account_ref = ?1 AND turn_id = ?2 AND state = 'running'",
        owner_account_ref, turn_id, process_group, now_rfc3339())));
    return database.changes() == 1;
}

Result<std::optional<std::string>> turn_prompt(storage::Connection& database, std::string_view owner_account_ref,
                                               std::string_view turn_id) {
    auto found = database.query_one_cached(
        "SELECT prompt_text FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND turn_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, owner_account_ref, turn_id);
    if (!found) return fail(db(found.error()));
    return std::move(*found);
}

Result<std::optional<std::string>> turn_state(storage::Connection& database, std::string_view owner_account_ref,
                                              std::string_view turn_id) {
    auto found = database.query_one_cached(
        "SELECT state FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND turn_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, owner_account_ref, turn_id);
    if (!found) return fail(db(found.error()));
    return std::move(*found);
}

Result<std::optional<TurnRecord>> load_turn(storage::Connection& database, std::string_view owner_account_ref,
                                            std::string_view turn_id) {
    auto found = database.query_one_cached(load_turn_sql(), turn_from_row, owner_account_ref, turn_id);
    if (!found) return fail(db(found.error()));
    return std::move(*found);
}

Result<void> append_event_unchecked(storage::Connection& database, std::string_view owner_account_ref,
                                    std::string_view turn_id, const json::Value& event) {
    auto text = json::write_compact(event);
    if (!text) return fail(db(text.error()));
    return written(database.execute_cached(
        "INSERT INTO runtime_agent_turn_events (owner_account_ref, turn_id, sequence, event_json, created_at) "
        "SELECT ?1, ?2, COALESCE(MAX(sequence), 0) + 1, ?3, ?4 FROM runtime_agent_turn_events "
        "WHERE owner_account_ref = ?1 AND turn_id = ?2",
        owner_account_ref, turn_id, *text, now_rfc3339()));
}

Result<bool> append_event_if_running(storage::Connection& database, std::string_view owner_account_ref,
                                     std::string_view turn_id, const json::Value& event) {
    auto text = json::write_compact(event);
    if (!text) return fail(db(text.error()));
    TRY(written(database.execute_cached(
        "INSERT INTO runtime_agent_turn_events (owner_account_ref, turn_id, sequence, event_json, created_at) "
        "SELECT ?1, ?2, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM runtime_agent_turn_events "
        "WHERE owner_account_ref = ?1 AND turn_id = ?2), ?3, ?4 "
        "WHERE EXISTS (SELECT 1 FROM runtime_agent_turns "
        "WHERE owner_account_ref = ?1 AND turn_id = ?2 AND state = 'running')",
        owner_account_ref, turn_id, *text, now_rfc3339())));
    return database.changes() == 1;
}

Result<std::vector<json::Value>> events_after(storage::Connection& database, std::string_view owner_account_ref,
                                              std::string_view turn_id, std::int64_t after, std::int64_t limit) {
    struct EventRow {
        std::int64_t sequence;
        std::string event_json;
        std::string created_at;
    };
    auto rows = database.query_all_cached(
        "SELECT sequence, event_json, created_at FROM runtime_agent_turn_events "
        "WHERE owner_account_ref = ?1 AND turn_id = ?2 AND sequence > ?3 ORDER BY sequence LIMIT ?4",
        [](const storage::Statement& row) {
            return EventRow{row.column_int64(0), row.column_text(1), row.column_text(2)};
        },
        owner_account_ref, turn_id, after, limit);
    if (!rows) return fail(db(rows.error()));
    std::vector<json::Value> events;
    events.reserve(rows->size());
    for (const EventRow& row : *rows) {
        auto stored = TRY(json::parse_strict(row.event_json));
        json::Value event = json::Value::object();
        event["eventId"] = "evt." + std::string(turn_id) + "." + std::to_string(row.sequence);
        event["sequence"] = row.sequence;
        event["at"] = row.created_at;
        if (stored.is_object())
            for (auto& [key, value] : stored.items()) event[key] = std::move(value);
        events.push_back(std::move(event));
    }
    return events;
}

Result<std::optional<std::string>> thread_session(storage::Connection& database, std::string_view owner_account_ref,
                                                  std::string_view agent_id, std::string_view conversation_id) {
    auto found = database.query_one_cached(
        "SELECT native_session_id FROM runtime_agent_threads "
        "WHERE owner_account_ref = ?1 AND agent_id = ?2 AND conversation_id = ?3",
        [](const storage::Statement& row) { return row.column_optional_text(0); }, owner_account_ref, agent_id,
        conversation_id);
    if (!found) return fail(db(found.error()));
    if (!*found) return std::optional<std::string>();
    return std::move(**found);
}

Result<void> store_thread_session(storage::Connection& database, std::string_view owner_account_ref,
                                  std::string_view agent_id, std::string_view conversation_id,
                                  std::string_view native_session_id) {
    return written(database.execute_cached(
        "INSERT INTO runtime_agent_threads (owner_account_ref, agent_id, conversation_id, native_session_id, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
        "ON CONFLICT (owner_account_ref, agent_id, conversation_id) DO UPDATE SET "
        "native_session_id = excluded.native_session_id, updated_at = excluded.updated_at",
        owner_account_ref, agent_id, conversation_id, native_session_id, now_rfc3339()));
}

}  // namespace talix::runtime_agents::store
