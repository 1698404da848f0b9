// The interface command of the continuity ledger: the user's repair of a
// broken stream by its baseline reset, confirmed by typing RESET. It opens
// the workspace database, captures the account authority under the
// transition lock and runs the reset in the continuity ledger's lane, so it
// never waits on the main thread for the keyring. Any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "dispatcher/command.h"
#include "ondova/ledger/store/baseline_reset.h"

namespace talix::ondova::communications {

// The lane of the continuity ledger's commands.
inline constexpr std::string_view CONTINUITY_LEDGER_LANE = "continuity-ledger";

[[nodiscard]] Result<ledger::OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline(
    const ledger::ResetOndovaContinuityStreamBaselineInput& input);

dispatcher::CommandTable continuity_ledger_command_table();

}  // namespace talix::ondova::communications
