// Text safety of node memory: redaction of credentials, single-line bounded
// texts, keys and ids, and the screens that classify a text. Plain functions
// of their arguments over the shared pattern table: no state, no failure,
// callable from any thread. Lengths count Unicode scalar values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::memory::node {

// The one ellipsis that closes a shortened text (U+2026).
inline constexpr std::string_view ELLIPSIS = "\u2026";

// A JSON array or object is screened member by member and written back as
// compact JSON with sorted keys; anything else (also invalid JSON, or JSON
// nested 128 deep) is screened as free text, trimmed.
[[nodiscard]] std::string redact_payload(std::string_view text);
// The six replace passes over free text, in order: bearer, assignment,
// credential phrase, sensitive URL parameter, sk key, JWT; then the shared
// credential shapes (common/credential_shapes.h).
[[nodiscard]] std::string redact_free_text(std::string_view text);
// A value under a secret-bearing key becomes "[REDACTED]" whole; strings are
// screened as free text; containers member by member (keys kept as they are).
[[nodiscard]] json::Value redact_json_value(std::optional<std::string_view> key, json::Value value);

// Every http or https address whose query names a signature or a
// credential ("sig=", "X-Amz-Credential=", "token=", "apikey=", ...)
// replaced by "[REDACTED_URL]" whole. An address whose query only says how
// to show it (a share link's "?usp=sharing", "?si=...") is kept: the shared
// credential shapes already take a secret parameter's value.
[[nodiscard]] std::string redact_signed_urls(std::string_view text);

// Redacted, signed addresses replaced, trimmed, white space collapsed and
// shortened at a sentence or word boundary to `limit` characters.
[[nodiscard]] std::string safe_memory_text(std::string_view text, std::size_t limit);
// As safe_memory_text, but cut at `limit` characters with no boundary search
// and no ellipsis (text for the tier-2 analyser).
[[nodiscard]] std::string analyzer_safe_text(std::string_view text, std::size_t limit);
// Trimmed, collapsed and shortened, without redaction.
[[nodiscard]] std::string stored_memory_text(std::string_view text, std::size_t limit);
// Straight apostrophes, trimmed, outer double quotes removed, collapsed.
[[nodiscard]] std::string normalize_memory_text(std::string_view text);
// At most `limit` characters, closing with the ellipsis after the last
// sentence end (or else word boundary) of the prefix that leaves it room.
[[nodiscard]] std::string truncate_at_memory_boundary(std::string_view text, std::size_t limit);

// Lower-case a-z, 0-9, "_" and "-", at most 64 characters, not starting or
// ending with "_" or "-" before the cut; possibly empty.
[[nodiscard]] std::string safe_memory_key(std::string_view text);
// The analyser's keys: also "." and ":", at most 80 characters, no trim.
[[nodiscard]] std::string analyzer_safe_key(std::string_view text);
// SHA-256 of the text's bytes as given, 64 lower-case hex digits.
[[nodiscard]] std::string stable_id(std::string_view text);

// Also true for any shape of the shared credential shapes table.
[[nodiscard]] bool value_looks_like_secret(std::string_view text);
[[nodiscard]] bool looks_like_high_entropy_token(std::string_view piece);
// "secret_or_credential", "sensitive_profile_category" or none.
[[nodiscard]] std::optional<std::string> sensitive_memory_block(std::string_view text);
[[nodiscard]] bool is_identity_question(std::string_view text);

// Whether `needle` occurs anywhere in `text`.
[[nodiscard]] inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// The string at `key` of a JSON object; none when `data` is not an object or
// holds no string there.
[[nodiscard]] std::optional<std::string> string_member(const json::Value& data, std::string_view key);

// Whether the key starts with any of the prefixes (bytes compared exactly).
[[nodiscard]] bool starts_with_any(std::string_view key, std::span<const std::string_view> prefixes);
[[nodiscard]] inline bool starts_with_any(std::string_view key, std::initializer_list<std::string_view> prefixes) {
    return starts_with_any(key, std::span<const std::string_view>(prefixes.begin(), prefixes.size()));
}

}  // namespace talix::memory::node
