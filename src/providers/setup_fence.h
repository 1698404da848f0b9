// A Disconnect and a saved server's removal run beside the setup's lane, so
// a save or switch asked before one of them may still wait in that lane
// (behind a running check) when it has ended. Such a change must not commit
// after it: the Disconnect or removal marks where it was asked, and a change
// that then takes its lease refuses when it was asked earlier. A change that
// held its lease before the mark is fenced by the setup's revision instead.
// Any thread.
#pragma once

#include "base/result.h"

namespace talix::providers {

// Called by a Disconnect or removal before it takes its lease: every change
// asked before this call and not yet holding its lease is refused.
void fence_earlier_setup_changes();

// Nothing, or PROVIDER_STATE_CHANGED when a Disconnect or removal asked
// after this call has begun since. Called by a save or switch right after
// it captured its lease. A call made outside the dispatcher is never
// refused here.
[[nodiscard]] Result<void> not_overtaken_by_later_disconnect();

}  // namespace talix::providers
