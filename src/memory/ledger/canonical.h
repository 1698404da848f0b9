// Canonical JSON, content hashes and stable identifiers of the memory
// ledger: the same content always gives the same hash and the same inputs the
// same identifier, wherever they are computed (the phone link, backup and
// account transfer hash with these rules too). Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/types/record.h"

namespace talix::memory::ledger {

// The value with the members of every object, at every depth, in ascending
// unsigned byte order of their names; arrays keep their order; numbers keep
// their kind (1 and 1.0 stay different).
[[nodiscard]] json::Value canonical_value(json::Value value);

// The canonical compact text of a value: no white space, only '"', '\' and
// U+0000..U+001F escaped, doubles in their shortest form with the memory
// spelling of exponents ("1e16", "1.5e-7"). Fails only for a string that is
// not valid UTF-8.
[[nodiscard]] Result<std::string> canonical_text(const json::Value& value);

// SHA-256 of the canonical text, 64 lower-case hex digits.
[[nodiscard]] Result<std::string> hash_json(const json::Value& value);

// The content hash of a record: hash_json of its 22 members other than
// contentHash. The caller stores it.
[[nodiscard]] Result<std::string> record_hash(const types::MemoryRecord& record);

// "<prefix>." and the first 24 hex digits of SHA-256 over the prefix and,
// for each part, one zero byte then the part ("a","bc" and "ab","c" differ).
[[nodiscard]] std::string stable_id(std::string_view prefix, std::span<const std::string_view> parts);
[[nodiscard]] inline std::string stable_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    return stable_id(prefix, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace talix::memory::ledger
