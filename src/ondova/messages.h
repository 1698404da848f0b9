// The phone messages of the signed-in account as the desktop keeps them. Only
// the outbox read exists yet, and no outbox table exists, so every outbox is
// empty. Any thread, on a connection that thread alone uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::messages {

// One message the desktop still has to hand to the phone.
struct OndovaMessagesOutboxItem {
    std::string outbox_id;
    std::string conversation_id;
    // "queued", "pending", "sending", "retryable", "sent", "failed", ...
    std::string status;
};

// The account's desktop outbox, of one conversation or (none) of all.
[[nodiscard]] Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const std::optional<std::string>& conversation_id);

}  // namespace talix::ondova::messages
