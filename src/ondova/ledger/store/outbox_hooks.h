// What the acknowledgement of a served page tells the desktop's outboxes:
// the phone-conversation messages outbox and the artifact outbox learn which
// of their events the phone now has. The artifact stream naming is whole
// here; the messages outbox mark is built in ondova/messages/ and the
// artifact mark in ondova/artifacts/. Both run inside the acknowledgement's
// transaction.
// The caller's thread and connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::messages {

// Marks the desktop-outbox items of the stream whose events are listed, and
// their messages, "delivered" under the ack id (ondova/messages/outbox.cpp).
[[nodiscard]] Result<void> acknowledge_ondova_messages_outbox_events_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view stream_id, const std::vector<std::string>& event_ids, std::string_view ack_id);

}  // namespace talix::ondova::messages

namespace talix::ondova::artifacts {

inline constexpr std::string_view ARTIFACT_STREAM_PREFIX = "stream.talix.artifacts.";

// The owner account of an artifact stream ("stream.talix.artifacts." and an
// account reference), none for any other stream, the artifact store's
// reference refusal when the rest is not one.
[[nodiscard]] Result<std::optional<std::string>> artifact_stream_owner(std::string_view stream_id);

// Marks the artifact outbox items of the stream whose events are listed
// "delivered" under the ack id (ondova/artifacts/outbox.cpp).
[[nodiscard]] Result<void> acknowledge_ondova_artifact_outbox_events_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view stream_id, const std::vector<std::string>& event_ids, std::string_view ack_id);

}  // namespace talix::ondova::artifacts
