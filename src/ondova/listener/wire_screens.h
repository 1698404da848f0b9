// The artifact screens of the continuity wire: artifact streams and
// artifact events stay inside the signed-in account. An account's artifact
// stream is "stream.talix.artifacts." followed by its reference; the bare
// "stream.talix.artifacts" is an earlier shared stream and is quarantined.
// The credential-shaped key screen lives with the ledger's gate. Pure; any
// thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::listener {

inline constexpr std::string_view LEGACY_ARTIFACT_STREAM = "stream.talix.artifacts";

// Whether the payload domain is one of the artifact domains ("attachments",
// "documents", "edocs", "files").
[[nodiscard]] bool is_artifact_domain(std::string_view domain);

// A pull cursor's or an acknowledgement's stream: the legacy stream is
// refused; an artifact stream must be the account's own; others pass.
[[nodiscard]] Result<void> validate_artifact_stream_access(std::string_view stream_id, std::string_view account_ref);

// The push's stream as above; an artifact stream carries only artifact
// events; every artifact event (on any stream) names the account as owner
// and sits on the account's artifact stream.
[[nodiscard]] Result<void> validate_artifact_push_ownership(const ledger::ContinuityPush& push,
                                                            std::string_view account_ref);

}  // namespace talix::ondova::listener
