// The artifact store's commands for the interface: the snapshot of what the
// signed-in account holds in the store, with the receipts of the artifact
// events queued for the phone. Each command initialises the workspace, holds
// the account-authority transition lock to its end and opens its own
// connections. Built once at start-up.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::artifacts::commands {

// {"records", "conflicts", "blobs", "outbox"}: tombstoned records and
// resolved conflicts included, the outbox newest first.
[[nodiscard]] Result<json::Ordered> read_artifact_snapshot();

dispatcher::CommandTable command_table();

}  // namespace talix::artifacts::commands
