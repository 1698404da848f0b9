// The runtime memory commands of the interface: discovery and the import of
// one reviewed candidate. Both read files beyond the workspace (up to 200
// of them) and validate the account session, so they run on the serial
// command worker; answers come back through the main loop.
#pragma once

#include "dispatcher/command.h"

namespace talix::memory::runtime_import {

dispatcher::CommandTable command_table();

}  // namespace talix::memory::runtime_import
