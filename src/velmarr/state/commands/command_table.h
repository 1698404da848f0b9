// The Velmarr thread commands of the interface that need only the state
// store: sessions, the queue's reads and edits, work-order and job lists,
// events and transcript pages, and project discovery over SSH. Each decodes
// its arguments and calls the operation of sessions.h, queue.h or
// discovery.h with the managed VelmarrStateAccess.
#pragma once

#include "dispatcher/command.h"

namespace talix::velmarr::commands {

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::velmarr::commands
