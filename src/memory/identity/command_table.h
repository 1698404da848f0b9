// The identity document, profile fact and onboarding fact commands of the
// interface, as one table for the dispatcher. Each runs on the serial
// command worker: it waits on the memory locks, the keyring, the ledger and
// possibly the vault over ssh.
#pragma once

#include "dispatcher/command.h"

namespace talix::memory::documents {

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::memory::documents
