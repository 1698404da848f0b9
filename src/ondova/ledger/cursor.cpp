#include "ondova/ledger/cursor.h"

#include <fmt/format.h>

#include "common/rfc3339.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::ledger {

ContinuityCursor next_continuity_cursor(const ContinuityCursor& cursor, std::span<const ContinuityEventEnvelope> events) {
    const ContinuityEventEnvelope* last = nullptr;
    for (const auto& event : events) {
        if (event.stream_id == cursor.stream_id) last = &event;
    }
    if (last == nullptr) return cursor;
    ContinuityCursor next;
    next.stream_id = cursor.stream_id;
    next.last_sequence = last->stream_sequence;
    next.last_event_id = last->event_id;
    next.last_hlc = last->hlc;
    const std::string material = fmt::format("{}:{}:{}", last->stream_id, last->stream_sequence, last->event_id);
    next.opaque = "cursor_" + continuity_hash(material).substr(0, 16);
    return next;
}

Result<void> validate_continuity_cursor(const ContinuityCursor& cursor) {
    TRY(validate_continuity_id(cursor.stream_id, "cursor.streamId"));
    if (cursor.last_sequence < 0 || cursor.opaque.size() < 8 || cursor.opaque.size() > 160) {
        return fail("Continuity cursor is invalid");
    }
    if (cursor.last_event_id) TRY(validate_continuity_id(*cursor.last_event_id, "cursor.lastEventId"));
    if (cursor.last_hlc) {
        TRY(validate_continuity_id(cursor.last_hlc->node_id, "cursor.lastHlc.nodeId"));
        if (cursor.last_hlc->counter < 0 || !common::parse_rfc3339_instant(cursor.last_hlc->wall_time)) {
            return fail("Continuity cursor HLC is invalid");
        }
    }
    return {};
}

std::string continuity_conflict_id(std::string_view key, std::string_view material) {
    return fmt::format("conflict.{}.{}", key, continuity_hash(material).substr(0, 24));
}

}  // namespace talix::ondova::ledger
