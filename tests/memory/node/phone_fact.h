// A profile fact record as the paired phone sends it, for the tests of
// imported facts.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"
#include "memory/types/record.h"

namespace talix::memory::test {

// A fact as the phone sends it: written on device.phone by agent.phone for
// `account_ref`, with the given id and data.
inline types::MemoryRecord phone_fact(std::string memory_id, json::Value data, std::string markdown = "",
                                      std::string account_ref = "account.42") {
    types::MemoryRecord record;
    record.memory_id = std::move(memory_id);
    record.kind = types::MemoryKind::preference;
    record.title = "Favourite colour";
    record.markdown = std::move(markdown);
    record.data = std::move(data);
    record.field_classification = types::MemoryFieldClassification::standard;
    record.provenance = types::MemoryProvenance{.source_kind = "talix_phone.profile",
                                                .source_id = std::move(account_ref),
                                                .origin_agent_id = "agent.phone",
                                                .origin_device_id = "device.phone",
                                                .captured_at = "2026-02-01T08:00:00Z",
                                                .evidence_refs = {"msg.phone.7"}};
    record.confidence = 0.8;
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = 1;
    record.hlc = types::HybridLogicalClock{.wall_time = "2026-02-01T08:00:00Z", .counter = 1, .node_id = "device.phone"};
    record.origin_device_id = "device.phone";
    record.event_id = "event.phone.one";
    record.created_at = "2026-02-01T08:00:00Z";
    record.updated_at = "2026-02-01T08:00:00Z";
    return record;
}

}  // namespace talix::memory::test
