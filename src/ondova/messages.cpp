#include "ondova/messages.h"

namespace talix::ondova::messages {

Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&, const std::optional<std::string>&) {
    return std::vector<OndovaMessagesOutboxItem>{};
}

}  // namespace talix::ondova::messages
