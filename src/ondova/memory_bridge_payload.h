// The phone's memory envelopes as the memory bridge reads them: the checks
// of one accepted "memory" envelope against the account it must belong to,
// in their fixed order with their sentences, and the memory record it
// becomes. Pure values and functions; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "memory/types/record.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::ondova::memory_bridge {

inline constexpr std::string_view MEMORY_DOMAIN = "memory";
// The only agent whose memories the phone may hand to this installation.
inline constexpr std::string_view TRUSTED_ORIGIN_AGENT = "ruvek";

inline constexpr std::string_view MEMORY_ACCOUNT_MISMATCH =
    "account_authority_denied: memory event account does not match the active memory authority";
inline constexpr std::string_view MEMORY_DATA_NOT_OBJECT = "continuity memory payload data must be an object";
inline constexpr std::string_view MEMORY_TOMBSTONE_MISMATCH =
    "continuity memory tombstone operation does not match payload";
inline constexpr std::string_view MEMORY_KIND_UNSUPPORTED = "continuity memory canonicalKind is not supported";
inline constexpr std::string_view MEMORY_PROVENANCE_INVALID = "continuity memory provenance is invalid";
inline constexpr std::string_view MEMORY_ORIGIN_MISMATCH =
    "continuity memory provenance does not match the trusted event origin";
inline constexpr std::string_view MEMORY_ASSERTION_INVALID = "continuity memory assertionState is invalid";
inline constexpr std::string_view MEMORY_CONFIDENCE_REQUIRED =
    "continuity memory requires numeric payload.data.confidence";

// The memory record of one "memory" envelope of `account_ref`'s ledger: the
// origin account first, then the payload data member by member; the first
// failing check's sentence. The record is standard classified, carries the
// envelope's revision, tombstone, clock, origin device and event id, and has
// no content hash yet (the memory ledger computes it on import).
[[nodiscard]] Result<memory::types::MemoryRecord> memory_record_from_envelope(
    const ledger::ContinuityEventEnvelope& envelope, std::string_view account_ref);

}  // namespace talix::ondova::memory_bridge
