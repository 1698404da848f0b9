// The Default Wiki's one write: a mutation applied, projected into the
// ledger and receipted by request id in a single immediate transaction.
// The caller holds the memory session lock; the caller's thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/projection/projection.h"
#include "memory/wiki/types.h"

namespace talix::memory::projection {

// A repeated identical request returns the wiki as it is now and writes
// nothing; another request under a used id fails with "wiki request payload
// conflicts". The request row is written last, so a failed request leaves
// no trace and may be sent again.
[[nodiscard]] Result<wiki::WikiSnapshot> mutate_default_wiki(ledger::MemoryStore& store,
                                                             const WikiProjection& projection,
                                                             std::string_view account_ref,
                                                             wiki::WikiMutation mutation, std::string_view now);

}  // namespace talix::memory::projection
