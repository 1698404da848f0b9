// The memory record: one revision of one memory in the per-account ledger,
// and its one JSON form (23 keys in declared order; unknown keys skipped; an
// array of exactly 23 values). A plain value, copied whole by whoever keeps a
// version. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/clock.h"
#include "memory/types/enums.h"
#include "memory/types/provenance.h"

namespace talix::memory::types {

struct MemoryRecord {
    std::string memory_id;
    MemoryKind kind = MemoryKind::fact;
    std::string title;
    std::string markdown;
    json::Value data;  // null when absent
    // A stored text without a classification reads as restricted, so it is
    // shown quarantined rather than in the clear.
    MemoryFieldClassification field_classification = MemoryFieldClassification::restricted;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    MemoryProvenance provenance;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::optional<std::string> correction_of;
    std::int64_t revision = 0;
    bool tombstone = false;
    HybridLogicalClock hlc;
    std::string origin_device_id;
    std::string event_id;
    std::string content_hash;  // empty until the ledger hashes the record
    std::string created_at;
    std::string updated_at;

    friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryRecord*);

// The object the ledger hashes for "contentHash": the other 22 fields under
// their keys in the writer's value forms (absent optionals as null, stamp and
// provenance as objects, confidence as a double or null when not finite).
[[nodiscard]] json::Value content_hash_value(const MemoryRecord& record);

// Its canonical compact text (keys in byte order at every depth, doubles in
// the memory spelling without "+" in exponents), the bytes the ledger's
// SHA-256 runs over.
[[nodiscard]] Result<std::string> content_hash_text(const MemoryRecord& record);

// The order of two writes of one memory with the same revision: their stamps
// (compare_clocks), then "originDeviceId", then "eventId", both as bytes. The
// greater write wins.
[[nodiscard]] Result<std::strong_ordering> compare_competing_writes(const MemoryRecord& left,
                                                                    const MemoryRecord& right);

}  // namespace talix::memory::types
