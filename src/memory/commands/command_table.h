// The memory record, continuity and backup commands of the interface, for
// the dispatcher. Every one of them validates the account session (which
// reads the keyring and opens the workspace database) and uses the account's
// ledger, so none runs on the main thread: most rely on the memory session
// lock and their transactions and run on the blocking pool; the cognition
// queue, backups, brain files and the knowledge import keep their order in
// lanes. Answers come back through the main loop.
#pragma once

#include "dispatcher/command.h"

namespace talix::memory::commands {

dispatcher::CommandTable command_table();

}  // namespace talix::memory::commands
