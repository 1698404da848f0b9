#include "memory/ledger/canonical.h"

#include "base/canonical_json.h"
#include "crypto/sha256.h"

namespace talix::memory::ledger {

// Objects of json::Value are ordered maps keyed by std::string, whose
// comparison is the unsigned byte order the canonical form asks for, so a
// value is canonical as it stands.
json::Value canonical_value(json::Value value) { return value; }

Result<std::string> canonical_text(const json::Value& value) {
    return json::canonical_json_unsigned_exponent(value);
}

Result<std::string> hash_json(const json::Value& value) {
    return crypto::sha256_hex(TRY(canonical_text(canonical_value(value))));
}

Result<std::string> record_hash(const types::MemoryRecord& record) {
    return hash_json(types::content_hash_value(record));
}

std::string stable_id(std::string_view prefix, std::span<const std::string_view> parts) {
    std::string input(prefix);
    for (const std::string_view part : parts) {
        input.push_back('\0');
        input.append(part);
    }
    return std::string(prefix) + "." + crypto::sha256_hex(input).substr(0, 24);
}

}  // namespace talix::memory::ledger
