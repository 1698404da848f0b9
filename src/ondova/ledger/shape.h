// The payload shape rules per synced domain: the last step of the envelope
// check, refusing a domain or event type that contract pack 1.4 does not
// list, then a payload whose members are missing, mistyped, out of bounds or
// inconsistent with the envelope, before the projection may trust it. The
// first failing rule decides; listed domains without member rules pass.
// Nothing is written. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::ledger {

// The artifact domains whose payloads carry an owner account. "edocs" is the
// one word for the editable documents domain everywhere (the artifact bridge
// emits it; the route layer and the artifact bridge use this constant).
inline constexpr std::string_view ARTIFACT_DOMAIN_ATTACHMENTS = "attachments";
inline constexpr std::string_view ARTIFACT_DOMAIN_DOCUMENTS = "documents";
inline constexpr std::string_view ARTIFACT_DOMAIN_EDOCS = "edocs";
inline constexpr std::string_view ARTIFACT_DOMAIN_FILES = "files";
inline constexpr std::string_view ARTIFACT_STREAM_PREFIX = "stream.talix.artifacts.";
inline constexpr std::string_view TRANSFER_CONVERSATION_ID = "transfer.self";

[[nodiscard]] Result<void> validate_domain_projection_shape(const ContinuityEventEnvelope& envelope);
// For an envelope whose `payload.domain` is "memory".
[[nodiscard]] Result<void> validate_memory_projection_shape(const ContinuityEventEnvelope& envelope);
// `data` is the payload's data object; the member must be an array of unique
// strings of 1 to `max_bytes` bytes, contract identifiers when `identifiers`.
[[nodiscard]] Result<void> validate_memory_string_array(const json::Value& data, std::string_view member,
                                                        std::size_t max_bytes, bool identifiers);

}  // namespace talix::ondova::ledger
