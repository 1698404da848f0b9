// The one table of credential shapes: the forms in which people paste keys,
// tokens and passwords (provider keys with their fixed prefixes, AWS key ids
// and secrets, JWTs, passwords inside URLs, webhook addresses, connection-
// string keys, private key blocks, bearer tokens, values assigned to a name
// that says they are secret, hex secrets named as such, passwords told in a
// sentence). Every redaction and every yes/no screen of the
// core consults it on top of its own rules, so a shape added here is caught
// everywhere at once. Compiled once on first use; pure and safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace talix::credential_shapes {

// A second look at a match that the pattern alone cannot decide (RE2 has no
// look-around): whether the secret part really has a credential's make-up.
enum class ShapeCheck {
    none,
    // Exactly 40 characters of the base64 alphabet holding an upper-case and
    // a lower-case letter and a digit: an AWS secret access key, never a git
    // hash (lower-case hex only) or a long word.
    aws_secret,
    // At least one digit: a token, not a word that happens to follow "bearer".
    has_digit,
    // Not one of the words that say what a password is like ("required",
    // "incorrect", "too", "the", ...), whatever their letter case.
    not_describing_word,
};

// One row: a name for tests and messages, and the pattern. Each pattern has
// exactly two capture groups, the text kept before the secret and the text
// kept after it (either may be empty or, for the second, absent); whatever
// lies between them is the secret that is replaced.
struct CredentialShape {
    std::string_view name;
    std::string_view pattern;
    ShapeCheck check = ShapeCheck::none;
};

// The table, in the order its alternatives are tried at one position.
std::span<const CredentialShape> table();

// Whether any shape occurs anywhere in `text`.
bool contains_credential(std::string_view text);

// `text` with the secret part of every shape replaced by `replacement`, left
// to right, the kept text around it unchanged. Linear in the text's length.
std::string redact_credentials(std::string_view text, std::string_view replacement);

}  // namespace talix::credential_shapes
