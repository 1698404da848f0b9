// Where a memory came from: source, agent, device, capture time and
// evidence. A plain value owned by its record, read and written in the
// record codec's forms (unknown keys skipped; an array of five or six
// values). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"

namespace talix::memory::types {

struct MemoryProvenance {
    std::string source_kind;
    std::optional<std::string> source_id;
    std::optional<std::string> origin_agent_id;
    std::string origin_device_id;
    std::string captured_at;
    std::vector<std::string> evidence_refs;

    friend bool operator==(const MemoryProvenance&, const MemoryProvenance&) = default;
};

// sourceKind, sourceId, originAgentId, originDeviceId, capturedAt,
// evidenceRefs.
const dispatcher::RecordTable& record_table(const MemoryProvenance*);

// The ledger's rules for a provenance it is about to store, in their order:
// sourceKind and originDeviceId present (not blank) and within 100 and 128
// bytes, sourceId a v1 identifier when present, originAgentId present and a
// v1 identifier, originDeviceId byte-equal to the record's, capturedAt a
// strict UTC timestamp, and evidenceRefs normalised (trimmed, blanks dropped,
// v1 identifiers, unique, sorted). Returns the provenance with the normalised
// evidence list, or the first rule's sentence.
[[nodiscard]] Result<MemoryProvenance> normalize_provenance(MemoryProvenance provenance,
                                                            std::string_view record_origin_device_id);

}  // namespace talix::memory::types
