// Small stateless helpers nearly every subsystem calls: new identifiers, the
// current time as text and as milliseconds, SHA-256 as hex, slugs, trimming of
// optional text, reading a required text member of a JSON reply, lenient JSON
// parsing of stored columns, and writing one action receipt. They hold no
// state and take no locks; any thread (insert_receipt uses the caller's
// connection, which only one thread uses at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/receipt.h"

namespace talix::storage {
class Connection;
}

namespace talix {

// prefix + "-" + the 32 lower-case hex digits of a fresh random version-4 UUID
// (its 122 random bits come from the secure random source on every call).
// Prefixes in use: "receipt", "tool-receipt", "automation", "ondova-export".
std::string next_id(std::string_view prefix);

// Current UTC time as "YYYY-MM-DDThh:mm:ssZ" (always 20 characters); the
// fraction of the second is dropped, not rounded.
std::string now_rfc3339();
// The same text for a given instant (for callers that already hold one, and
// for tests). Instants before the epoch floor to the earlier second.
std::string rfc3339_from(std::chrono::system_clock::time_point instant);

// Milliseconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
// Never fails. The clock's own range (int64 nanoseconds) cannot exceed 64
// unsigned bits of milliseconds, so no larger count can arise.
std::uint64_t now_epoch_millis();
std::uint64_t epoch_millis_from(std::chrono::system_clock::time_point instant);

// SHA-256 of the bytes (text as its UTF-8 bytes), 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// ASCII letters lower-cased and ASCII digits kept; every other character
// (every non-ASCII character too) separates; runs of separators collapse to
// one "-" and none lead or trail. No length limit; may be empty.
std::string stable_slug(std::string_view text);

// Absent stays absent; otherwise trims Unicode white space at both ends and
// gives absent when nothing remains, else the trimmed copy.
std::optional<std::string> clean_optional(const std::optional<std::string>& value);

// The string member `key` of a JSON object, exactly as stored (not trimmed),
// when it is a string that is not blank after trimming Unicode white space.
// Otherwise (not an object, missing, not a string, blank) the error sentence
// "Corvantis response did not include <key>.".
[[nodiscard]] Result<std::string> required_string(const nlohmann::json& value,
                                                  std::string_view key);

// Reads the whole text as a JSON array (white space around it allowed); any
// error, or a value that is not an array, gives the empty list.
std::vector<nlohmann::json> parse_json_vec(std::string_view text);

// Reads the whole text as one JSON value (white space around it allowed); any
// error, including empty text, gives the empty object.
nlohmann::json parse_json_value(std::string_view text);

// Inserts the receipt into `receipts` with a plain INSERT (no conflict
// clause) on the caller's connection, inside the caller's transaction when one
// is open; neither begins nor commits one. On failure nothing is written and
// the database's error text is returned.
[[nodiscard]] Result<void> insert_receipt(storage::Connection& db, const Receipt& receipt);

}  // namespace talix
