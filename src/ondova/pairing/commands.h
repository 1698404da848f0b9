// The pairing's interface command: clearing the phone link's last peer
// error. It answers on the thread that delivers invocations (one short
// database write).
#pragma once

#include "dispatcher/command.h"

namespace talix::ondova::pairing {

dispatcher::CommandTable command_table();

}  // namespace talix::ondova::pairing
