// How turns end: the one termination with its final status event, the
// listing the bulk cancellations share, the cancellations for a removed phone
// and for the account, and the recovery of turns a previous run left running.
#include <string>

#include "base/failpoint.h"
#include "common/ids.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"
#include "runtime_agents/store_rows.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::store {

namespace {

Result<void> changed(Result<void> done) {
    if (!done) return fail(db(done.error()));
    return {};
}

Result<std::vector<std::string>> cancel_each(storage::Connection& database, std::string_view owner_account_ref,
                                             const std::vector<std::string>& turn_ids, std::string_view detail) {
    std::vector<std::string> cancelled;
    for (const std::string& turn_id : turn_ids) {
        TerminalUpdate update;
        update.state = "cancelled";
        update.detail = std::string(detail);
        if (TRY(terminate_turn(database, owner_account_ref, turn_id, update))) cancelled.push_back(turn_id);
    }
    return cancelled;
}

}  // namespace

Result<bool> terminate_turn(storage::Connection& database, std::string_view owner_account_ref,
                            std::string_view turn_id, const TerminalUpdate& update) {
    return in_write_transaction(database, [&]() -> Result<bool> {
        const std::string now = now_rfc3339();
        TRY(changed(database.execute_cached(
            "UPDATE runtime_agent_turns SET state = ?3, final_text = ?4, summary_state = ?5, detail = ?6, "
            "prompt_text = '', terminal_at = ?7, updated_at = ?7 "
            "WHERE owner_account_ref = ?1 AND turn_id = ?2 AND state IN ('queued', 'running')",
            owner_account_ref, turn_id, update.state, update.final_text, update.summary_state, update.detail,
            now)));
        if (database.changes() == 0) return false;
        TALIX_FAILPOINT("runtime_agents.terminate_state_updated");
        for (const json::Value& event : update.events)
            TRY(append_event_unchecked(database, owner_account_ref, turn_id, event));
        json::Value status = {{"type", "status"}, {"status", update.state}};
        if (update.detail && !update.detail->empty()) status["message"] = *update.detail;
        TRY(append_event_unchecked(database, owner_account_ref, turn_id, status));
        return true;
    });
}

Result<std::vector<std::string>> active_turn_ids(storage::Connection& database, std::string_view owner_account_ref,
                                                 TurnFilter filter, std::string_view value) {
    // One fixed clause per filter, chosen here; the value is always bound.
    std::string_view sql;
    switch (filter) {
        case TurnFilter::agent:
            sql = "SELECT turn_id FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND agent_id = ?2 "
                  "AND state IN ('queued', 'running') ORDER BY created_at, rowid";
            break;
        case TurnFilter::requesting_device:
            sql = "SELECT turn_id FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND requesting_device_id = ?2 "
                  "AND state IN ('queued', 'running') ORDER BY created_at, rowid";
            break;
        case TurnFilter::all:
            sql = "SELECT turn_id FROM runtime_agent_turns WHERE owner_account_ref = ?1 AND ?2 = ?2 "
                  "AND state IN ('queued', 'running') ORDER BY created_at, rowid";
            break;
    }
    auto ids = database.query_all_cached(
        sql, [](const storage::Statement& row) { return row.column_text(0); }, owner_account_ref, value);
    if (!ids) return fail(db(ids.error()));
    return std::move(*ids);
}

Result<std::vector<std::string>> cancel_turns_for_device(storage::Connection& database,
                                                         std::string_view owner_account_ref,
                                                         std::string_view device_id) {
    if (!TRY(tables_exist(database))) return std::vector<std::string>();
    const auto ids = TRY(active_turn_ids(database, owner_account_ref, TurnFilter::requesting_device, device_id));
    return cancel_each(database, owner_account_ref, ids, DEVICE_REMOVED_TURN_MESSAGE);
}

Result<std::vector<std::string>> cancel_turns_for_account(storage::Connection& database,
                                                          std::string_view owner_account_ref,
                                                          std::string_view detail) {
    if (!TRY(tables_exist(database))) return std::vector<std::string>();
    const auto ids = TRY(active_turn_ids(database, owner_account_ref, TurnFilter::all, "all"));
    return cancel_each(database, owner_account_ref, ids, detail);
}

Result<std::int64_t> recover_after_restart(storage::Connection& database) {
    if (!TRY(tables_exist(database))) return 0;
    struct RunningRow {
        std::string owner;
        std::string turn_id;
        std::optional<std::int64_t> pgid;
    };
    auto running = database.query_all(
        "SELECT owner_account_ref, turn_id, pgid FROM runtime_agent_turns WHERE state = 'running' "
        "ORDER BY created_at, rowid",
        [](const storage::Statement& row) {
            return RunningRow{row.column_text(0), row.column_text(1), row.column_optional_int64(2)};
        });
    if (!running) return fail(db(running.error()));
    std::int64_t ended = 0;
    for (const RunningRow& row : *running) {
        if (row.pgid) (void)runner::stop_orphaned_group(*row.pgid);
        TerminalUpdate update;
        update.state = "execution_uncertain";
        update.detail = std::string(RESTART_TURN_MESSAGE);
        if (TRY(terminate_turn(database, row.owner, row.turn_id, update))) ++ended;
    }
    return ended;
}

}  // namespace talix::runtime_agents::store
