// Content hashes, signed bytes and chain links of continuity envelopes, and
// the member readers of the phone's blob manifests. Every hash is SHA-256 of
// the one canonical JSON text of the system (json::canonical_json), never of
// either text form of a record. Pure functions; any thread.
//
// Sealing order: fill every member but `integrity.contentHash` and
// `signature`; contentHash <- continuity_content_hash; signed bytes <-
// canonical_signed_envelope (covers the whole integrity block, so the hash
// comes first); signature <- the signer's block over those bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::ledger {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string continuity_hash(std::string_view bytes);

// The hash of the canonical JSON of the envelope's value form without the
// top-level `integrity` and `signature` (members of those names deeper down
// stay). Fails with the writer's sentence for text that is not UTF-8.
[[nodiscard]] Result<std::string> continuity_content_hash(const ContinuityEventEnvelope& envelope);

// The canonical JSON of the envelope's value form without the top-level
// `signature`: the exact text a signature covers (its UTF-8 bytes).
[[nodiscard]] Result<std::string> canonical_signed_envelope(const ContinuityEventEnvelope& envelope);

// Both of the above from one value form of the envelope, as the push's
// checks need them for every event: each member holds what the function of
// its name gives (the same text, or the same sentence).
struct ContinuityEnvelopeDigests {
    Result<std::string> content_hash;
    Result<std::string> signed_envelope;
};
[[nodiscard]] ContinuityEnvelopeDigests continuity_envelope_digests(const ContinuityEventEnvelope& envelope);

// True exactly for 64 bytes of "0"-"9" and "a"-"f".
[[nodiscard]] bool is_sha256(std::string_view text);

// The member's integer when `manifest` is an object and the member holds an
// integer within the signed 64-bit range; none otherwise (absent, a double
// such as 5.0, a string, an unsigned value above the signed range).
[[nodiscard]] std::optional<std::int64_t> manifest_number(const json::Value& manifest, std::string_view name);
// A copy of the member's string of at least one byte (nothing trimmed), else
// "Continuity blob manifest requires {name}".
[[nodiscard]] Result<std::string> manifest_string(const json::Value& manifest, std::string_view name);
// True when the value or anything nested in it is an object with a member
// named "data" in any ASCII letter case.
[[nodiscard]] bool contains_raw_blob_data(const json::Value& value);

}  // namespace talix::ondova::ledger
