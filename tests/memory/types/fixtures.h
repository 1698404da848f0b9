// Records shared by the memory type tests: one fully populated record with
// its golden text, and the Python oracle runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "memory/types/record.h"

namespace talix::memory::types::test {

// Every field set; "data" nested, one optional text present, the others null.
MemoryRecord sample_record();

// The writer's text of sample_record().
inline constexpr std::string_view SAMPLE_RECORD_TEXT =
    R"({"memoryId":"memory.fact.0001","kind":"fact","title":"Prefers tea","markdown":"Drinks tea\nwith milk",)"
    R"("data":{"key":"drink","nested":{"a":[true,null],"b":1}},"fieldClassification":"standard",)"
    R"("tags":["drinks","morning"],"links":[],"projectId":"project.home","threadId":null,)"
    R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":null,"originAgentId":"ruvek",)"
    R"("originDeviceId":"device.desk","capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[]},)"
    R"("confidence":1.0,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,)"
    R"("tombstone":false,"hlc":{"wallTime":"2024-05-01T10:00:00Z","counter":1,"nodeId":"device.desk"},)"
    R"("originDeviceId":"device.desk","eventId":"event.memory.0001","contentHash":"",)"
    R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";

// The sample record as a parsed value, to derive variants from.
json::Value sample_record_value();

// Runs oracle.py in `mode` over `lines` (one input per line) and returns its
// output lines; a failed run fails the calling test through an empty result.
std::vector<std::string> run_oracle(std::string_view mode, const std::vector<std::string>& lines,
                                    std::string_view drop_key = {});

}  // namespace talix::memory::types::test
