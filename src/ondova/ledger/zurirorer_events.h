// The "zurirorer.work" domain of the continuity protocol: the rules every
// "work.event.appended" payload meets, whether this desktop built it or the
// phone pushed it. The body and terminal-receipt checks and the event-level
// check each run their rules in a fixed order; the first that fails gives
// its sentence. Lives beside the ledger's gate so the gate can call it
// without depending on the bridge. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::ondova::zurirorer_bridge {

inline constexpr std::string_view ZURIRORER_DOMAIN = "zurirorer.work";
inline constexpr std::string_view WORK_EVENT_APPENDED = "work.event.appended";
// Unicode scalar values a detail, reason or summary may hold.
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 8192;
inline constexpr std::uint64_t MAX_REDACTION_COUNT = 1000000;

inline constexpr std::string_view BODY_INVALID = "Zurirorer continuity body is invalid";
inline constexpr std::string_view DATA_NOT_OBJECT = "Zurirorer continuity data must be an object";
inline constexpr std::string_view AUTHORITY_KIND_INVALID = "Zurirorer continuity authorityKind is invalid";

// The body object of one payload: its "type" names one of the eight kinds,
// it holds only that kind's members and all of its required ones, texts are
// at most 8192 characters, a proofHash is 64 hexadecimal digits of either
// case, a claimEventId a contract identifier, and the kind's own value is
// one of its enumeration.
[[nodiscard]] Result<void> validate_zurirorer_body(const json::Value& body);

// The terminal receipt of one payload: exactly its eight members, contract
// identifiers as its ids, and the payload's own workRef and localSequence.
[[nodiscard]] Result<void> validate_terminal_receipt(const json::Value& receipt, std::string_view work_ref,
                                                     std::int64_t local_sequence);

// The 64 hexadecimal digits of a proofHash, either case.
[[nodiscard]] bool is_proof_hash(const json::Value& value);

}  // namespace talix::ondova::zurirorer_bridge
