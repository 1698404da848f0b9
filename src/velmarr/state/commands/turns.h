// The Velmarr commands that start, steer and stop turns and jobs, and the
// status report and delegation switch: each decodes its arguments and calls
// the runtime's operation for the signed-in account (velmarr/
// account_operations.h) on the managed VelmarrRuntime. Sends, submissions
// and steers keep their order on the Velmarr lane; stop, cancel and status
// run on the blocking pool so they never wait behind a slow start.
#pragma once

#include "dispatcher/command.h"

namespace talix::velmarr::commands {

[[nodiscard]] dispatcher::CommandTable turn_command_table();

}  // namespace talix::velmarr::commands
