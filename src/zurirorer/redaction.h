// Redaction of work-event bodies before anything of them is hashed or
// stored: credentials inside free texts and JSON proofs become "[REDACTED]",
// and every replacement is counted into the caller's counter (the event's
// redaction count). Never fails and keeps no state; any thread. The three
// text patterns are compiled once, on first use; a pattern that does not
// compile stops the program with "static Zurirorer redaction pattern".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::zurirorer {

inline constexpr std::string_view REDACTED = "[REDACTED]";

// Containers nested deeper than this inside a proof are dropped whole as one
// redaction instead of being walked: the JSON readers stop at this depth, so
// only a value built in code can reach it.
inline constexpr std::size_t MAX_PROOF_DEPTH = 127;

// The text with every match of the bearer, "sk-" and key=value patterns
// replaced (in that order, each counted), then replaced whole (counted once
// more) when the credential screen still finds a credential in it.
[[nodiscard]] std::string sanitize_text(std::string_view text, std::uint64_t& count);

// One step of sanitize_text: every match of pattern `index` (0 the bearer
// credential, 1 the "sk-" key, 2 a key word with its value) replaced by the
// marker, left to right and non-overlapping, their number added to `count`.
inline constexpr std::size_t REDACTION_PATTERN_COUNT = 3;
[[nodiscard]] std::string replace_redaction_pattern(std::size_t index, std::string_view text, std::uint64_t& count);

// Whether a member name, reduced to its lower-cased ASCII letters and digits,
// contains one of the sensitive words ("token" in "tokens_used" included).
[[nodiscard]] bool sensitive_key(std::string_view key);

// A redacted copy: strings through sanitize_text, members with a sensitive
// name replaced whole by the marker (one count), everything else as it was.
[[nodiscard]] json::Value sanitize_value(const json::Value& value, std::uint64_t& count);

}  // namespace talix::zurirorer
