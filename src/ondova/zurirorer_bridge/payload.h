// The payload of one work event on the phone link: the "data" of a
// "work.event.appended" event. Work and authority travel only as one-way
// references, and a proof only as the hash of its canonical text; a body
// the phone sent comes back as a work-event body whose proof stands in for
// the phone's. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "zurirorer/values.h"

namespace talix::ondova::zurirorer_bridge {

inline constexpr std::string_view WORK_REF_PREFIX = "work.zurirorer.";
inline constexpr std::string_view AUTHORITY_REF_PREFIX = "authority.zurirorer.";

// "work.zurirorer." and the first 32 hexadecimal digits of the SHA-256 of
// the work id.
[[nodiscard]] std::string work_ref_of(std::string_view work_id);
// "authority.zurirorer." and the first 32 hexadecimal digits of the SHA-256
// of "<authority id>:RuntimeObserver" or "<authority id>:IndependentVerifier".
[[nodiscard]] std::string authority_ref_of(std::string_view authority_id, zurirorer::EventAuthorityKind kind);

// The 64 lower-case hexadecimal digits of the SHA-256 of the value's
// canonical text (members sorted by byte order, integers in decimal, other
// numbers in their shortest round-trip form); the writer's sentence when
// the value has no canonical text.
[[nodiscard]] Result<std::string> hash_value(const json::Value& value);

// Sets `key` to the text when there is one; leaves the object as it is
// otherwise (an absent text is never written as null).
void insert_optional(json::Value& object, std::string_view key, const std::optional<std::string>& text);

// The payload of a stored work event, members in byte order; the
// terminalReceipt member only when the event has a receipt. Only the
// hashing of a proof can fail, with the writer's sentence.
[[nodiscard]] Result<json::Value> zurirorer_event_data(const zurirorer::WorkEvent& event);

// The work-event body of a body that passed validate_zurirorer_body; a
// proof kind's proof is {"continuityProofHash": proofHash,
// "sourceRedactionCount": source_redaction_count}. A body that did not pass
// is refused with "Zurirorer continuity body is invalid".
[[nodiscard]] Result<zurirorer::WorkEventBody> imported_work_event_body(const json::Value& body,
                                                                       std::uint64_t source_redaction_count);

}  // namespace talix::ondova::zurirorer_bridge
