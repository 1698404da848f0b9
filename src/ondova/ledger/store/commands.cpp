#include "ondova/ledger/store/commands.h"

#include "accounts/account_authority.h"
#include "ondova/crypto/os_key_store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::communications {

Result<ledger::OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline(
    const ledger::ResetOndovaContinuityStreamBaselineInput& input) {
    const auto first = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(accounts::authority::active(db));
    crypto::OsContinuityKeyStore keys;
    return ledger::reset_ondova_continuity_stream_baseline_with_connection(db, keys, input, authority);
}

dispatcher::CommandTable continuity_ledger_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    dispatcher::CommandTable table;
    table.push_back(command<&reset_ondova_continuity_stream_baseline>(
        "reset_ondova_continuity_stream_baseline", on_lane(CONTINUITY_LEDGER_LANE),
        arg<ledger::ResetOndovaContinuityStreamBaselineInput>("input")));
    return table;
}

}  // namespace talix::ondova::communications
