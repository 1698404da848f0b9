// The one table of credential shapes. Credentials are found by their kind,
// in layers: vendor formats with fixed prefixes (provider keys, AWS key ids,
// JWTs, webhook addresses, private key blocks, key files of other tools), a
// value given after a credential word ("API key: ...", "the token is ..."),
// a short prefix and a separator before a long mixed body, signed URLs'
// signature parameters, and at last any long run of mixed letters and
// digits. Rules that keep what only looks like a secret (hex digests, git
// ids, UUIDs, SRI hashes, image digests, SSH public keys) claim their text
// before the last layers see it. Every redaction and every yes/no screen of
// the core consults it on top of its own rules, so a shape added here is
// caught everywhere at once. Compiled once on first use; pure and safe on
// any thread.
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
    // Not a describing word, at least 8 characters, and letters with digits
    // (or 20 characters of both letter cases): a value, not a word, after a
    // credential word as common as "key" or "is".
    secretish,
    // The longest run of letters and digits is random-looking: letters and
    // digits, not hex alone (a digest after a name stays), and the letter
    // case and digits change often, unlike a name's words.
    mixed_body,
};

// What a row does with its match: replace the secret part, or keep the text
// whole so that no later, broader rule sees a part of it.
enum class ShapeAction {
    redact,
    keep,
};

// One row: a name for tests and messages, and the pattern. Each pattern has
// exactly two capture groups, the text kept before the secret and the text
// kept after it (either may be empty or, for the second, absent); whatever
// lies between them is the secret that is replaced.
struct CredentialShape {
    std::string_view name;
    std::string_view pattern;
    ShapeCheck check = ShapeCheck::none;
    ShapeAction action = ShapeAction::redact;
};

// Raised whenever the table finds more than it did, so that stores holding
// text redacted by an earlier table read it again (see rules_mark).
inline constexpr int RULES_VERSION = 2;

// `name` tied to this table's version, for the marks that stores keep of
// the rule set their redacted text went through.
std::string rules_mark(std::string_view name);

// The table, in the order its alternatives are tried at one position. After
// it comes one more layer that is no row: a run of at least 24 letters,
// digits and base64 signs, with both letter cases and digits changing class
// about every other character (random bytes, not a name), or a bare AWS
// secret, found where no row matched first.
std::span<const CredentialShape> table();

// Whether any shape occurs anywhere in `text`.
bool contains_credential(std::string_view text);

// `text` with the secret part of every shape replaced by `replacement`, left
// to right, the kept text around it unchanged. A secret that is one part of
// a longer token (letters, digits, "_", "-", "+", "/", "=", inner dots) takes
// the whole token with it. Linear in the text's length.
std::string redact_credentials(std::string_view text, std::string_view replacement);

}  // namespace talix::credential_shapes
