// The memory ledger's credential screen of JSON values: credential-like
// member names and credential-like strings, reported by where they are, never
// by what they hold. It only reports; the owner-facing views decide what to
// hide. Its rules are the ledger's own and differ from the common redaction
// screens on purpose (other name list, markers, token prefixes and token
// shape). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::memory::cipher {

// The ASCII letters and digits of a member name, lower-cased: API_Key,
// api-key and apiKey are all "apikey".
std::string normalize_key(std::string_view key);

// The first violation met in a depth-first walk (object members in byte order
// of their names, array elements in order): the member's path when its
// normalized name is a credential name, compared whole ("$.data.apiKey"), or
// "<path>:<category>" for a credential-like string, the category being
// "credential-marker", "credential-token" or "jwt" ("$.notes[0]:jwt"); else
// nothing. `path` names `value` itself;
// callers pass "$" for a whole value.
std::optional<std::string> first_secret_violation(const json::Value& value, std::string_view path);

}  // namespace talix::memory::cipher
