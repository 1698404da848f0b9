// The gate every record passes before it enters a ledger, and the small
// rules the other ledger operations share: unique text lists, share scopes,
// optional texts and the principal checks. The gate assigns nothing; it
// trims, drops blank optionals, checks identifiers, times, bounds and
// bindings in a fixed order, sorts lists, canonicalizes data and applies the
// classification gate, returning the first failing check's sentence. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/types/principal.h"
#include "memory/types/record.h"

namespace talix::memory::ledger {

inline constexpr std::size_t MAX_TITLE_BYTES = 160;
inline constexpr std::size_t MAX_MARKDOWN_BYTES = 20000;
// The gate's sentence for a clock that names another device than the record's.
inline constexpr std::string_view HLC_NODE_MISMATCH = "HLC nodeId must match record originDeviceId";

// The normalized record, or the first failure. Sensitive records pass only
// when `allow_sensitive` (the sealed write and account transfer).
[[nodiscard]] Result<types::MemoryRecord> normalize_record(types::MemoryRecord record, bool allow_sensitive);

// The trimmed text, or none when absent or blank.
[[nodiscard]] std::optional<std::string> clean_optional(const std::optional<std::string>& value);

// The scopes of a share being enabled: unique, sorted, each "all",
// "kind:<word>", "memory:<id>" or "project:<id>".
[[nodiscard]] Result<std::vector<std::string>> normalize_policy_scopes(const std::vector<std::string>& scopes);

[[nodiscard]] Result<types::MemoryAuthenticatedPrincipal> require_agent_principal(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal);
[[nodiscard]] Result<types::MemoryAuthenticatedPrincipal> require_owner_principal(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal);
// principalId, deviceId, runtimeId and agentId as v1 identifiers, in order.
[[nodiscard]] Result<void> validate_bound_principal(const types::MemoryAuthenticatedPrincipal& principal);

}  // namespace talix::memory::ledger
