// Small text helpers of the Velmarr commands: request identifiers (new
// version-4 UUIDs and the UUID forms a caller may send), character cuts and
// first lines. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talix::velmarr::commands {

// A fresh random version-4 UUID, lower-case and hyphenated.
[[nodiscard]] std::string new_uuid_v4();

// True for a UUID written hyphenated, as 32 plain hexadecimal digits, in
// braces or as a "urn:uuid:" URN, in either case.
[[nodiscard]] bool parses_as_uuid(std::string_view text);
// The same UUID lower-case and hyphenated, or none when `text` is not one.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_repaired(std::string_view bytes);

// A queued turn's request id: surrounding white space ignored, a leading
// "wake-restart-" or else "wake-" set aside, the rest a UUID.
[[nodiscard]] bool valid_queued_turn_request_id(std::string_view request_id);

// The first `count` Unicode scalar values of `text` (all of it when shorter).
[[nodiscard]] std::string first_scalars(std::string_view text, std::size_t count);

// The text before the first line feed, without one trailing carriage return.
[[nodiscard]] std::string_view first_line(std::string_view text);

// `text` trimmed of Unicode white space at both ends.
[[nodiscard]] std::string trimmed(std::string_view text);

}  // namespace talix::velmarr::commands
