// Redaction: rewrites values so that credentials never reach what the core
// stores, exports or shows: members under a sensitive key and texts that look
// like credentials become "[redacted]". Pure functions; any thread.
// (The yes/no screen for previews and speech is sensitive_content.h; the two
// use different rules on purpose.)
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace talix {

inline constexpr std::string_view REDACTED_TEXT = "[redacted]";

// Deepest nesting of arrays and objects that sanitize_json_value walks. The
// value at the top is at depth 0; an array or object found at depth
// MAX_SANITIZE_DEPTH or deeper is not walked but replaced whole by
// "[redacted]", so hostile nesting can neither exhaust the stack nor slip an
// unscreened text through.
inline constexpr std::size_t MAX_SANITIZE_DEPTH = 256;

// Same shape as the input: strings pass through sanitize_text_value, every
// member under a sensitive key becomes "[redacted]" whatever its type (its
// key is kept), null, booleans and numbers stay. Object keys keep the
// byte-wise order nlohmann::json already gives them. A binary value (never
// produced from JSON text) cannot be screened and is replaced whole.
nlohmann::json sanitize_json_value(nlohmann::json value);

// "[redacted]" when the text carries a credential marker (after full Unicode
// lower-casing), begins with "sk-", "xox" or "ghp_" (case-sensitive), or has
// the shape of a JWT, or holds any credential shape of credential_shapes.h;
// otherwise the text unchanged.
std::string sanitize_text_value(std::string_view text);

// The text with each credential in it replaced by "[redacted]" and every
// other word kept, for a sentence whose advice must survive (a tool's last
// error line): the secret part of every shape of credential_shapes.h; each
// word that begins with "sk-", "xox" or "ghp_" followed by at least 8 more
// characters, or has the shape of a JWT; and the value that follows a
// credential marker of sanitize_text_value, when it is given with ":" or "="
// or holds a digit. Words that merely name a credential ("API key",
// "password") stay.
std::string redact_credentials_in_text(std::string_view text);

// The first `limit` characters (Unicode scalars) of a text that went through
// redact_credentials_in_text, cut so it never ends inside a "[redacted]"
// marker: a marker the limit would split is left out whole, with the spaces
// before it.
std::string_view cut_redacted_text(std::string_view text, std::size_t limit);

// Whether a member under this key is always redacted: the key, normalised
// one Unicode scalar at a time (ASCII letters lower-cased, digits kept,
// everything else "_"), contains one of the sensitive key words.
bool is_sensitive_json_key(std::string_view key);

}  // namespace talix
