// The interface's commands of the session index.
#pragma once

#include "dispatcher/command.h"

namespace talix::sessions {

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::sessions
