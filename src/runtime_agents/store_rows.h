// What the store's source files share: the column lists its records are read
// with, the row mappers, and the transaction rule of submission, claiming and
// termination. Internal to the store; same threads as store.h.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::store {

inline constexpr std::string_view AGENT_COLUMNS =
    "agent_id,runtime_id,display_name,folder_name,working_directory,state,created_at";
inline constexpr std::string_view TURN_COLUMNS =
    "owner_account_ref,turn_id,agent_id,conversation_id,message_id,fingerprint,requesting_device_id,state,"
    "final_text,summary_state,detail";

// A row selected with AGENT_COLUMNS / TURN_COLUMNS, in that order.
[[nodiscard]] AgentRecord agent_from_row(const storage::Statement& row);
[[nodiscard]] TurnRecord turn_from_row(const storage::Statement& row);

// Runs body() (a Result) in BEGIN IMMEDIATE ... COMMIT when the connection
// has no open transaction, else inside the caller's transaction issuing
// neither. A failed body or commit is rolled back (a failing rollback is
// ignored) and its error returned; storage errors from opening or committing
// get the store's prefix.
template <class F>
auto in_write_transaction(storage::Connection& database, F&& body) -> std::invoke_result_t<F&> {
    using Out = std::invoke_result_t<F&>;
    if (!database.is_autocommit()) return body();
    auto transaction = storage::Transaction::begin(database);
    if (!transaction) return Out(fail(db(transaction.error())));
    Out result = body();
    if (!result) {
        (void)transaction->rollback();
        return result;
    }
    if (auto committed = transaction->commit(); !committed) return Out(fail(db(committed.error())));
    return result;
}

}  // namespace talix::runtime_agents::store
