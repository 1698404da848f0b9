// The one table of credential shapes. Credentials are found by their form,
// the vendor list being a help, never the reach: where a value sits (a
// credential word, flag, directive, header or phrase before it, a command
// that takes a password by position or on its input, a hook address's path,
// a client's constructor) and what it looks like (a prefix and separator
// before a random body, an alphabet and length, a checksum where the format
// has one: Base58Check, bech32). Vendor formats with fixed prefixes, key
// files of other tools, signed URLs' signature parameters and a credential
// wrapped in base64 come with them, and at last a long random run, but only
// where a credential word stands just before it: randomness alone says
// identifier as often as secret. A value after a credential word that
// refers to one (a variable, a template, a call, a path, a secrets
// manager's name), a placeholder and a key public by design are no secret. Rules that keep what only looks like a secret (share links,
// payment addresses, fingerprints and content ids, object ids, publishable
// keys, data URIs, encoded mail headers, documentation example keys, hex
// digests, UUIDs, SSH public keys) claim their text before the broad layers
// see it. Every redaction and every yes/no screen of
// the core consults it on top of its own rules, so a shape added here is
// caught everywhere at once. Compiled once on first use; pure and safe on
// any thread.
#pragma once

#include <cstddef>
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
    // digits, and the letter case and digits change often, unlike a name's
    // words; and the prefix before it says secret (a credential word,
    // "live", "test", "sk", "pat" ...), since an object id has the same
    // make-up. Hex alone (a digest after a name stays) only of 32 digits or
    // more after "_" or "." or a prefix that says secret, and never after a
    // prefix that names a digest or an id ("sha1-", "commit_").
    mixed_body,
    // A value after a credential word, flag or header: hex of 16 or more,
    // a UUID, or letters with digits (or both letter cases) that change
    // class often; never a describing word, a placeholder ("$VAR",
    // "${...}", "<...>") or a name made of words ("user_profile_v2").
    credential_value,
    // Base58Check: a legacy Bitcoin address whose checksum holds (a keep
    // row; a run that fails it is left to the other rules).
    base58check,
    // Inside a Kubernetes Secret ("kind: Secret" shortly before) and of the
    // base64 alphabet: an entry of its data.
    kubernetes_secret,
    // Not a key of the AWS documentation ("...EXAMPLE", "...EXAMPLEKEY").
    not_example_key,
    // A password given to a command or a configuration line: not a
    // describing word, a reference or a placeholder, not a port, version
    // or address (digits and ".", ":" or "-" alone), not a lower-case word;
    // glued to its flag ("-pSecret") it must hold a digit, a sign or both
    // letter cases.
    password_value,
    // Base58Check whose payload is a WIF private key: version 0x80 or 0xef
    // and 32 bytes, with or without the compressed-key flag.
    wif,
    // The bech32 checksum holds.
    bech32,
    // 32 to 64 numbers of 0 to 255 that vary as random bytes do, not a
    // list of small counts.
    byte_values,
    // A path after a hook word or on a hook host: one of its segments is
    // random (a UUID, hex with letters and digits, mixed letters and
    // digits), not words or a numeric id.
    hook_path,
    // A string argument of a call whose name says client, key or SDK (or
    // a constructor, or whose result is kept under a name that says
    // client): random, not words, a UUID or a short hex digest.
    positional_key,
    // looks_like_secret_word: a word after a credential phrase that is not
    // the sentence going on.
    secret_word,
    // The prefix before the value names a key (a credential word, "api",
    // "sdk").
    key_prefix,
    // Not a reference or a placeholder ("$API_PASS", "${...}"): a value a
    // command takes as it is.
    not_reference,
    // A password (as password_value) on a line that creates an SNMP user:
    // the privacy passphrase after its cipher's name.
    snmp_privacy,
    // Groups of base32 that are random, not a sentence's short words: one
    // of them holds a digit or no vowel.
    base32_groups,
    // A .pgpass line's password (as credential_value) after a port of at
    // most 65535 or "*".
    pgpass_value,
    // looks_like_secret_word alone: a word told after "is" or ":" needs
    // no more, however its letter case runs ("AbcdEF12GH").
    told_secret_word,
    // A value a password flag takes (as not_describing_word); after a flag
    // that names a secret or a token rather than a password ("--secret=",
    // "--token-name"), a name made of words is the stored secret's name.
    flag_value,
    // Not a template's or a document's stand-in for the value ("<password>",
    // "${DB_PASS}", "{{ pass }}", "$PASS"): an address's password as given.
    not_template,
    // On a line whose command is an LDAP client: after "-w" its bind
    // password; after "-a" or "-s" of ldappasswd (as password_value) the
    // old and the new one.
    ldap_password_flag,
    // After " >" on a key-value store's access list line ("user ... on
    // >...", "ACL SETUSER"): a password (as password_value).
    acl_password,
    // A user and password joined by ":" after "log in as" and the like, or
    // after "use" or "try" with what it is for after it ("... for the
    // grafana login"): a password (as password_value).
    told_pair,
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
    // Words joined by "|", one of which every match of the pattern holds as
    // it is written (letter case too), or empty. A text holding none of a
    // group's words is not searched by that group at all.
    std::string_view needs = {};
};

// Raised whenever the table finds more than it did, so that stores holding
// text redacted by an earlier table read it again (see rules_mark).
inline constexpr int RULES_VERSION = 8;

// `name` tied to this table's version, for the marks that stores keep of
// the rule set their redacted text went through.
std::string rules_mark(std::string_view name);

// The table, in the order its alternatives are tried at one position. After
// it comes one more layer that is no row: a run of at least 24 letters,
// digits and base64 signs, with both letter cases and digits changing class
// about every other character (random bytes, not a name), or a bare AWS
// secret, found where no row matched first and only when a credential word
// (or an AWS key id) stands on its line within CONTEXT_BYTES before it.
inline constexpr std::size_t CONTEXT_BYTES = 64;
std::span<const CredentialShape> table();

// Whether a value given after a credential word only describes it: one of
// the words that say what a password is like ("required", "optional", ...),
// or a word of letters alone that a sentence goes on after ("Password: ask
// the office"). `rest` is the text after the value.
bool is_describing_value(std::string_view value, std::string_view rest);

// Whether a value given after a credential word names one instead of
// holding it: a reference (a variable, "${...}", a template, an environment
// lookup, a call, a dotted name in code, a file path, a secrets manager's
// name or address) or a placeholder ("your_api_key_here", "change-me", all
// X, "********"). is_describing_value includes it.
bool is_reference_or_placeholder(std::string_view value, std::string_view rest);

// Whether a word after a credential word, given without "is", ":" or "=",
// looks like a secret rather than the next word of a sentence ("my
// password hunter2", not "my password manager" or "secret santa"): at
// least 6 characters with letters and digits or signs, or 12 with both
// letter cases; never a reference, a placeholder or a describing word.
bool looks_like_secret_word(std::string_view value, std::string_view rest);

// Whether `value` begins as a secrets manager's or a vault's address or
// name does ("arn:...", "op://...", "projects/.../secrets/..."): a
// credential word inside one names where a secret is kept.
bool names_stored_secret(std::string_view value);

// Whether the value at `value_start`, given after a credential name at
// `name_start` in `text`, is no secret for where it stands: a sealed
// secret's data (ciphertext only its cluster opens), a psql variable
// (":'name'"), the name of words a long flag names a secret by
// ("--secret=stripe-key"). For the redactions that judge a value after a
// label outside the table.
bool kept_where_it_stands(std::string_view text, std::size_t name_start, std::size_t value_start);

// Whether a value is a key that is public by design: a map SDK's public
// token ("pk.eyJ..."), a publishable key ("pk_live_..."). is_describing_value
// includes it.
bool is_public_by_design(std::string_view value);

// Whether a name says its value is public by design: a public or
// publishable key, a CAPTCHA's site key.
bool names_public_value(std::string_view name);

// Where the next key id the AWS documentation prints in its examples
// ("AKIAIOSFODNN7EXAMPLE", a word of its own) begins at or after `from`,
// or npos. The table keeps these; a screen of its own that takes any "AKIA"
// word for a key leaves them with this.
inline constexpr std::size_t EXAMPLE_KEY_ID_LENGTH = 20;
std::size_t find_example_key_id(std::string_view text, std::size_t from = 0);

// Whether any shape occurs anywhere in `text`.
bool contains_credential(std::string_view text);

// `text` with the secret part of every shape replaced by `replacement`, left
// to right, the kept text around it unchanged. A secret that is one part of
// a longer token (letters, digits, "_", "-", "+", "/", "=", inner dots) takes
// the whole token with it. Linear in the text's length: the rows are
// searched in small groups that each pass over the text once, and a
// rejected candidate is searched again only over its own reach, which every
// row that can reject one bounds.
std::string redact_credentials(std::string_view text, std::string_view replacement);

}  // namespace talix::credential_shapes
