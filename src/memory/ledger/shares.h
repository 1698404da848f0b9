// Whether an agent's share covers a record: only standard records, and only
// through a scope "all", "kind:<kind>", "memory:<id>" or "project:<id>" of an
// enabled share. Pure; any thread.
#pragma once

#include "memory/types/record.h"
#include "memory/types/retrieval.h"

namespace talix::memory::ledger {

[[nodiscard]] bool share_allows_record(const types::AgentMemoryShare& share, const types::MemoryRecord& record);

}  // namespace talix::memory::ledger
