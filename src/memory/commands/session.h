// The bound account's memory session: the open ledger of one signed-in
// account, the two principals that act on it and the account's field cipher.
// Only the memory command state creates, holds and destroys sessions; every
// operation on a session runs under the state's memory session lock, so a
// session is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "memory/cipher/field_cipher.h"
#include "memory/ledger/store.h"
#include "memory/types/principal.h"

namespace talix::memory::commands {

struct MemoryCommandSession {
    std::string account_ref;                   // "account.<id>", the owner's principal id
    types::MemoryAuthenticatedPrincipal owner;  // kind owner, agent id "ruvek"
    types::MemoryAuthenticatedPrincipal agent;  // "agent.ruvek", kind agent
    ledger::MemoryStore store;
    std::shared_ptr<cipher::MemoryFieldCipher> cipher;
};

// A memory time stamp: the current UTC time as RFC 3339 text with three
// fraction digits and "Z". Taken once per operation, before any lock.
[[nodiscard]] std::string now();

}  // namespace talix::memory::commands
