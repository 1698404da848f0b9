// Cursors that follow a page of events, the cursor check, and the ids of
// conflicts and recorded gaps. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::ledger {

// Conflict and gap key words, with the rule word each push kind records.
inline constexpr std::string_view CONFLICT_EVENT_ID = "event-id";
inline constexpr std::string_view CONFLICT_SOURCE_SEQUENCE = "source-sequence";
inline constexpr std::string_view CONFLICT_SEQUENCE = "sequence";
inline constexpr std::string_view CONFLICT_PROJECTION = "projection";
inline constexpr std::string_view GAP_RECORD = "gap";

// The cursor after `events` (in page order) for the cursor's stream: built
// from the last envelope of that stream, with `opaque` "cursor_" and the first
// 16 digits of continuity_hash("{streamId}:{streamSequence}:{eventId}");
// an unchanged copy when the list holds no envelope of the stream.
[[nodiscard]] ContinuityCursor next_continuity_cursor(const ContinuityCursor& cursor,
                                                      std::span<const ContinuityEventEnvelope> events);

// The first failure of: streamId a contract identifier; lastSequence >= 0 and
// opaque 8 to 160 bytes ("Continuity cursor is invalid"); lastEventId, when
// present, a contract identifier; lastHlc, when present, a nodeId that is a
// contract identifier, a counter >= 0 and an RFC 3339 wallTime ("Continuity
// cursor HLC is invalid").
[[nodiscard]] Result<void> validate_continuity_cursor(const ContinuityCursor& cursor);

// "conflict." + key + "." + the first 24 digits of continuity_hash(material).
[[nodiscard]] std::string continuity_conflict_id(std::string_view key, std::string_view material);

}  // namespace talix::ondova::ledger
