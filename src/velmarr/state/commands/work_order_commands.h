// The command that submits a work order: it decodes its arguments, checks
// the request and normalises the attachments, then calls the runtime's
// submission for the signed-in account on the managed VelmarrRuntime. It
// keeps its order with submissions and steers on the Velmarr lane.
#pragma once

#include "dispatcher/command.h"

namespace talix::velmarr::commands {

[[nodiscard]] dispatcher::CommandTable work_order_command_table();

}  // namespace talix::velmarr::commands
