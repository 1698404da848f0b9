// Agent connections, the phone-agents switch and the two trust checks against
// the phone link's tables.
#include <chrono>
#include <string>

#include "common/ids.h"
#include "common/rfc3339.h"
#include "runtime_agents/store.h"
#include "runtime_agents/store_rows.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::store {

std::string db(std::string_view database_error) {
    std::string text(STORAGE_ERROR_PREFIX);
    text += database_error;
    return text;
}

json::Value AgentRecord::wire() const {
    return json::Value{{"agentId", agent_id},
                       {"runtimeId", runtime_id},
                       {"displayName", display_name},
                       {"state", state},
                       {"createdAt", created_at}};
}

bool TurnRecord::terminal() const {
    return state == "completed" || state == "failed" || state == "cancelled" || state == "execution_uncertain";
}

std::string ConnectInput::agent_id() const {
    return derive_agent_id(owner_account_ref, runtime_id, client_connection_id);
}

AgentRecord agent_from_row(const storage::Statement& row) {
    return AgentRecord{row.column_text(0), row.column_text(1), row.column_text(2),         row.column_text(3),
                       row.column_optional_text(4), row.column_text(5), row.column_text(6)};
}

TurnRecord turn_from_row(const storage::Statement& row) {
    return TurnRecord{row.column_text(0),          row.column_text(1),          row.column_text(2),
                      row.column_text(3),          row.column_text(4),          row.column_text(5),
                      row.column_text(6),          row.column_text(7),          row.column_optional_text(8),
                      row.column_optional_text(9), row.column_optional_text(10)};
}

namespace {

// Whether the RFC 3339 text names an instant strictly after now, whatever
// its offset; false when it does not parse.
bool expires_after_now(std::string_view text) {
    const auto instant = common::parse_rfc3339_instant(text);
    if (!instant) return false;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const common::Rfc3339Instant now{seconds.count(), static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
    return *instant > now;
}

Result<void> stored(Result<void> done) {
    if (!done) return fail(db(done.error()));
    return {};
}

}  // namespace

Result<std::optional<AgentRecord>> load_agent(storage::Connection& database, std::string_view owner_account_ref,
                                              std::string_view agent_id) {
    static const std::string sql = std::string("SELECT ") + std::string(AGENT_COLUMNS) +
                                   " FROM runtime_agent_connections WHERE owner_account_ref = ?1 AND agent_id = ?2";
    auto found = database.query_one_cached(sql, agent_from_row, owner_account_ref, agent_id);
    if (!found) return fail(db(found.error()));
    return std::move(*found);
}

Result<std::vector<AgentRecord>> list_agents(storage::Connection& database, std::string_view owner_account_ref,
                                             bool include_disconnected) {
    static const std::string sql = std::string("SELECT ") + std::string(AGENT_COLUMNS) +
                                   " FROM runtime_agent_connections WHERE owner_account_ref = ?1 "
                                   "AND (?2 = 1 OR state = 'connected') ORDER BY created_at, agent_id";
    auto rows = database.query_all_cached(sql, agent_from_row, owner_account_ref, include_disconnected ? 1 : 0);
    if (!rows) return fail(db(rows.error()));
    return std::move(*rows);
}

Result<std::pair<AgentRecord, bool>> connect_agent(storage::Connection& database, std::string_view owner_account_ref,
                                                   const ConnectInput& input) {
    const std::string agent_id = input.agent_id();
    const std::string folder = folder_name(input.display_name);
    const std::string now = now_rfc3339();
    TRY(stored(database.execute_cached(
        "INSERT INTO runtime_agent_connections (owner_account_ref, agent_id, runtime_id, client_connection_id, "
        "display_name, folder_name, working_directory, state, created_by_device_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'connected', ?8, ?9, ?9) "
        "ON CONFLICT (owner_account_ref, agent_id) DO NOTHING",
        owner_account_ref, agent_id, input.runtime_id, input.client_connection_id, input.display_name, folder,
        input.working_directory, input.created_by_device_id, now)));
    const bool created = database.changes() == 1;
    if (!created)
        TRY(stored(database.execute_cached(
            "UPDATE runtime_agent_connections SET state = 'connected', disconnected_at = NULL, updated_at = ?3 "
            "WHERE owner_account_ref = ?1 AND agent_id = ?2 AND state = 'disconnected'",
            owner_account_ref, agent_id, now)));
    auto record = TRY(load_agent(database, owner_account_ref, agent_id));
    if (!record) return fail(std::string(AGENT_NOT_SAVED));
    return std::pair<AgentRecord, bool>(std::move(*record), created);
}

Result<std::optional<std::vector<std::string>>> disconnect_agent(storage::Connection& database,
                                                                 std::string_view owner_account_ref,
                                                                 std::string_view agent_id) {
    const auto agent = TRY(load_agent(database, owner_account_ref, agent_id));
    if (!agent) return std::optional<std::vector<std::string>>();
    TRY(stored(database.execute_cached(
        "UPDATE runtime_agent_connections SET state = 'disconnected', "
        "disconnected_at = COALESCE(disconnected_at, ?3), updated_at = ?3 "
        "WHERE owner_account_ref = ?1 AND agent_id = ?2",
        owner_account_ref, agent_id, now_rfc3339())));
    const auto active = TRY(active_turn_ids(database, owner_account_ref, TurnFilter::agent, agent_id));
    std::vector<std::string> cancelled;
    for (const std::string& turn_id : active) {
        TerminalUpdate update;
        update.state = "cancelled";
        update.detail = std::string(AGENT_DISCONNECTED_TURN_MESSAGE);
        if (TRY(terminate_turn(database, owner_account_ref, turn_id, update))) cancelled.push_back(turn_id);
    }
    return std::optional<std::vector<std::string>>(std::move(cancelled));
}

Result<bool> phone_agents_enabled(storage::Connection& database, std::string_view owner_account_ref) {
    auto found = database.query_one_cached(
        "SELECT phone_agents_enabled FROM runtime_agent_settings WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner_account_ref);
    if (!found) return fail(db(found.error()));
    return !*found || **found != 0;
}

Result<void> set_phone_agents_enabled(storage::Connection& database, std::string_view owner_account_ref,
                                      bool enabled) {
    return stored(database.execute_cached(
        "INSERT INTO runtime_agent_settings (owner_account_ref, phone_agents_enabled, updated_at) "
        "VALUES (?1, ?2, ?3) ON CONFLICT (owner_account_ref) DO UPDATE SET "
        "phone_agents_enabled = excluded.phone_agents_enabled, updated_at = excluded.updated_at",
        owner_account_ref, enabled ? 1 : 0, now_rfc3339()));
}

Result<bool> has_trusted_device(storage::Connection& database, std::string_view owner_account_ref) {
    auto found = database.query_one_cached(
        "SELECT EXISTS (SELECT 1 FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND state = 'trusted')",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, owner_account_ref);
    if (!found) return fail(db(found.error()));
    return found->value_or(false);
}

Result<bool> session_still_trusted(storage::Connection& database, std::string_view owner_account_ref,
                                   std::string_view session_id) {
    struct SessionRow {
        std::string expires_at;
        std::string device_state;
        bool revoked = false;
    };
    auto found = database.query_one_cached(
        "SELECT s.expires_at, d.state, COALESCE(s.revoked_at, d.revoked_at) IS NOT NULL "
        "FROM ondova_device_sessions s JOIN ondova_trusted_devices d "
        "ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND s.session_id = ?2",
        [](const storage::Statement& row) {
            return SessionRow{row.column_text(0), row.column_text(1), row.column_int64(2) != 0};
        },
        owner_account_ref, session_id);
    if (!found) return fail(db(found.error()));
    if (!*found) return false;
    const SessionRow& session = **found;
    if (session.device_state != "trusted" || session.revoked) return false;
    return expires_after_now(session.expires_at);
}

Result<bool> tables_exist(storage::Connection& database) {
    auto found = database.query_one_cached(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runtime_agent_turns')",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; });
    if (!found) return fail(db(found.error()));
    return found->value_or(false);
}

}  // namespace talix::runtime_agents::store
