// Plain memory records for seeding a ledger in bulk: record i is
// "memory.<i>" with event "event.<i>" and title "Note <i>", captured from
// `source` by `agent`. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/record.h"

namespace talix::test {

inline Result<memory::types::MemoryRecord> numbered_memory_record(int i, std::string_view source,
                                                                  std::string_view agent) {
    auto r = dispatcher::read_text<memory::types::MemoryRecord>(
        R"({"memoryId":"m","kind":"fact","title":"t","markdown":"Drinks tea every morning","data":{"k":"v"},)"
        R"("fieldClassification":"standard","tags":["x"],"links":[],"projectId":null,"threadId":null,)"
        R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":")" + std::string(source) +
        R"(","originAgentId":")" + std::string(agent) + R"(",)"
        R"("originDeviceId":"device.desk","capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},)"
        R"("confidence":0.5,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,)"
        R"("tombstone":false,"hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":0,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"e","contentHash":"","createdAt":"2025-05-01T10:00:00Z",)"
        R"("updatedAt":"2025-05-01T10:00:00Z"})");
    if (!r) return r;
    r->memory_id = "memory." + std::to_string(i);
    r->event_id = "event." + std::to_string(i);
    r->title = "Note " + std::to_string(i);
    return r;
}

}  // namespace talix::test
