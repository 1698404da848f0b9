// The two work-event commands of the interface and their table. Both run on
// the blocking pool: each holds the account transition lock for its whole
// run, and a sign-in holds that lock across the network. Each call makes
// sure the workspace and its schemas exist, captures the signed-in account,
// does the ledger work for it and confirms the account did not change.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "zurirorer/ledger.h"

namespace talix::zurirorer::commands {

// The append of one event by the interface's actor, as a runtime observer.
[[nodiscard]] Result<json::Ordered> append_zurirorer_work_event(AppendWorkEventRequest request);
[[nodiscard]] Result<json::Ordered> read_zurirorer_work_snapshot(std::string work_id);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::zurirorer::commands
