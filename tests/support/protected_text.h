// Damage done on purpose to a sealed continuity value as it is stored
// ("<prefix>:<base64url of the envelope's JSON>"), for tests that need a value
// whose envelope no longer matches what its ciphertext was sealed for. Header
// only, for the test programs that link the crypto library. Any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/base64.h"

namespace talix::test {

// `stored` with its envelope's `recordId` replaced by `record_id`: the value
// now claims another record, so opening it must fail authentication. The
// prefix is kept as it was (base64url holds no ':', so it ends at the last
// one).
[[nodiscard]] inline Result<std::string> with_record_id(std::string_view stored, std::string_view record_id) {
    const auto colon = stored.rfind(':');
    if (colon == std::string_view::npos) return fail("the stored value has no prefix");
    auto bytes = ::talix::crypto::base64url_decode(stored.substr(colon + 1));
    if (!bytes) return fail("the stored value's envelope is not base64url: " + bytes.error());
    auto envelope = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!envelope.is_object()) return fail("the stored value's envelope is not a JSON object");
    envelope["recordId"] = record_id;
    return std::string(stored.substr(0, colon + 1)) + ::talix::crypto::base64url_encode(envelope.dump());
}

}  // namespace talix::test
