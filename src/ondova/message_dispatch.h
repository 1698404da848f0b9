// The desktop's message dispatches to the paired phone's agents. Not built
// yet: no dispatch is pending, so a pull hands the phone an empty list and a
// drain has nothing to do. Any thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}

namespace talix::ondova::message_dispatch {

// {"accountRef", "protocolId", "requestId" (the body's, unchanged; null
// when absent), "requestingDeviceId", "requests": []}.
[[nodiscard]] Result<json::Value> pull_message_dispatch_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view requesting_device_id, const json::Value& body);

// Asks the dispatch worker to drain the desktop's queued messages (starting
// it unless one is already scheduled) and returns at once.
[[nodiscard]] Result<void> process_desktop_message_dispatch();

}  // namespace talix::ondova::message_dispatch
