// Test helpers that take a protected text apart and put it back together, so
// tests can tamper with single members of a real sealed envelope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "ondova/crypto/protected_field.h"

namespace talix::ondova::crypto::testing_support {

// The binding most tests seal under.
inline ContinuityFieldBinding sample_binding() {
    ContinuityFieldBinding b;
    b.revision = 4;
    b.entity_id = "evt-1";
    b.entity_type = "ledger.event";
    b.field = "payload";
    b.account_ref = "account.42";
    b.source_device_id = "device.phone.a";
    return b;
}

inline ContinuityFieldBinding unbound(ContinuityFieldBinding b) {
    b.account_ref.reset();
    return b;
}

inline std::size_t prefix_length(std::string_view stored) {
    return stored.starts_with(CONTINUITY_V1_PREFIX) ? CONTINUITY_V1_PREFIX.size() : FIELD_V3_PREFIX.size();
}

// The envelope's JSON text.
inline std::string envelope_json(std::string_view stored) {
    auto bytes = talix::crypto::base64url_decode(stored.substr(prefix_length(stored)));
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(talix::crypto::as_text(*bytes)) : std::string();
}

inline std::string with_json(std::string_view prefix, std::string_view json_text) {
    return std::string(prefix) + talix::crypto::base64url_encode(json_text);
}

// The envelope as an ordered value (members keep their stored order).
inline nlohmann::ordered_json envelope_value(std::string_view stored) {
    return nlohmann::ordered_json::parse(envelope_json(stored));
}

inline std::string with_value(std::string_view prefix, const nlohmann::ordered_json& value) {
    return with_json(prefix, value.dump());
}

// Flips one bit of the decoded ciphertext member at `index` (negative counts
// from the end).
inline std::string flip_ciphertext_byte(std::string_view stored, long index) {
    auto value = envelope_value(stored);
    auto bytes = talix::crypto::base64url_decode(value["ciphertext"].get<std::string>());
    EXPECT_TRUE(bytes.has_value() && !bytes->empty());
    const std::size_t at = index >= 0 ? std::size_t(index) : bytes->size() - std::size_t(-index);
    (*bytes)[at] ^= 0x01;
    value["ciphertext"] = talix::crypto::base64url_encode(*bytes);
    return with_value(stored.substr(0, prefix_length(stored)), value);
}

}  // namespace talix::ondova::crypto::testing_support
