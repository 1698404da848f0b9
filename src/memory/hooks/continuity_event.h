// The memory continuity event, version 1: the portable description of one
// change to one memory record (written or tombstoned), made by the ledger
// for every applied write and stored beside its ledger event; the phone
// link signs it later. Its JSON form is fixed member by member: written
// compact in declared order (the four optional texts of the data left out
// when absent) or as a value the ledger stores canonically; read with
// members in any order, unknown members skipped, and no validation. Pure
// values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/clock.h"
#include "memory/types/provenance.h"
#include "memory/types/record.h"

namespace talix::memory::hooks {

inline constexpr std::string_view CONTINUITY_PROTOCOL_ID = "corvantis.continuity.sync.v1";
inline constexpr std::string_view OPERATION_UPSERTED = "memory.upserted";
inline constexpr std::string_view OPERATION_TOMBSTONED = "memory.tombstoned";

// The v1 identifier rule: 3 to 128 bytes, a lower-case letter first, then
// lower-case letters, digits, "-", ".", ":" and "_". Fails with "continuity
// <label> is not a valid v1 identifier".
[[nodiscard]] Result<void> validate_continuity_id(std::string_view label, std::string_view value);

// The record as the phone sees it.
struct MemoryContinuityData {
    std::string memory_id;
    std::string kind;            // the v1 kind
    std::string canonical_kind;  // the record's own kind
    std::string title;
    std::string markdown;
    json::Value data;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    types::MemoryProvenance provenance;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    std::string assertion_state;
    std::optional<std::string> correction_of;
    std::string created_at;
    std::string updated_at;

    friend bool operator==(const MemoryContinuityData&, const MemoryContinuityData&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuityData*);

struct MemoryContinuityPayload {
    std::string domain;
    std::string event_type;
    std::string entity_id;
    MemoryContinuityData data;

    friend bool operator==(const MemoryContinuityPayload&, const MemoryContinuityPayload&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuityPayload*);

struct MemoryContinuityEvent {
    std::string protocol_id;
    std::uint64_t version = 0;  // an unsigned 8-bit value; reading refuses more
    std::string event_id;
    std::string source_device_id;
    std::string entity_id;
    std::string operation;
    std::int64_t revision = 0;
    bool tombstone = false;
    types::HybridLogicalClock hlc;
    std::string occurred_at;
    std::string content_hash;
    MemoryContinuityPayload payload;

    // The validated event of `record` after a change: `operation` must be
    // "memory.tombstoned" for a tombstoned record and "memory.upserted" for a
    // live one, else "memory continuity event operation and tombstone state
    // are inconsistent"; then validate_for_signing's first failure.
    [[nodiscard]] static Result<MemoryContinuityEvent> from_record(const types::MemoryRecord& record,
                                                                   std::string_view operation);

    // The first failing rule of the v1 contract, in its fixed order.
    [[nodiscard]] static Result<void> validate_for_signing(const MemoryContinuityEvent& event);

    friend bool operator==(const MemoryContinuityEvent&, const MemoryContinuityEvent&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuityEvent*);

// The event as a JSON value (objects in byte order), absent optional data
// members left out.
[[nodiscard]] json::Value to_value(const MemoryContinuityEvent& event);
// The compact text in declared member order.
[[nodiscard]] Result<std::string> to_text(const MemoryContinuityEvent& event);
// Reads a stored or received text; does not validate. The reader's sentence
// on failure.
[[nodiscard]] Result<MemoryContinuityEvent> read_event(std::string_view text);

}  // namespace talix::memory::hooks
