// Node memory's reads that the brain surfaces already call, ahead of the
// fact capture and context card that will fill them: until those land,
// nothing is suppressed and no injection trace exists. Pure or read-only;
// the caller's thread, over the store's connection.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::memory::node {

// The profile fact keys suppressed now (replay of the suppression events).
// Until fact capture lands: the empty set.
[[nodiscard]] Result<std::set<std::string>> suppressed_profile_fact_keys(storage::Connection& db);

// The newest context-card injection trace. Until the context card lands:
// none.
[[nodiscard]] Result<std::optional<json::Value>> latest_injection_trace(storage::Connection& db);

// A display-safe text: credential-shaped text redacted, white space runs
// collapsed to one space, trimmed, cut at a word boundary to at most
// `max_chars` characters.
[[nodiscard]] std::string safe_memory_text(std::string_view text, std::size_t max_chars);

// The fact key form: trimmed, ASCII lower case, every run of characters
// other than a-z, 0-9, "_" and "-" as one "_", "_" and "-" stripped from
// both ends, at most 64 characters; may be empty.
[[nodiscard]] std::string safe_memory_key(std::string_view text);

}  // namespace talix::memory::node
