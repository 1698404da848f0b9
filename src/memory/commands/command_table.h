// The memory record, continuity and backup commands of the interface, for
// the dispatcher. Every one of them validates the account session (which
// reads the keyring and opens the workspace database) and uses the account's
// ledger, so all run on the serial command worker, in their order; answers
// come back through the main loop.
#pragma once

#include "dispatcher/command.h"

namespace talix::memory::commands {

dispatcher::CommandTable command_table();

}  // namespace talix::memory::commands
