// The sealed-field envelope stored in every *_ciphertext column of the
// assistant's tables: a compact JSON object whose `ciphertext` carries the
// continuity-protected text and whose other members are fixed markers and
// the owner it is bound to. Pure functions; any thread. Errors never repeat
// the stored text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::cipher {

inline constexpr std::string_view SEALED_ALGORITHM_V3 = "AES-256-GCM/talix-field:v3";
inline constexpr std::string_view SEALED_ALGORITHM_V2 = "AES-256-GCM/talix-field:v2";
inline constexpr std::string_view SEALED_KEY_ID = "platform-continuity-data";
inline constexpr std::string_view SEALED_NONCE = "embedded-authenticated-envelope";

struct RuvekSealedField {
    std::optional<std::string> account_ref;
    std::string algorithm;
    std::string key_id;
    std::string nonce;
    std::string ciphertext;

    friend bool operator==(const RuvekSealedField&, const RuvekSealedField&) = default;
};

// Compact JSON with the members accountRef (null when absent), algorithm,
// keyId, nonce, ciphertext in that order. Fails only for text that is not
// UTF-8.
[[nodiscard]] Result<std::string> write_sealed_field(const RuvekSealedField& field);

// Reads a stored envelope: one JSON object (white space around it allowed)
// with string members algorithm, keyId, nonce and ciphertext and an optional
// accountRef (string or null); other members are ignored, a repeated member
// or any other shape is refused. The error is a fixed phrase without input
// bytes; callers replace it with their own sentence.
[[nodiscard]] Result<RuvekSealedField> read_sealed_field(std::string_view stored);

// True when the text holds a character other than (Unicode) white space.
bool has_content(std::string_view text);

}  // namespace talix::ruvek::cipher
