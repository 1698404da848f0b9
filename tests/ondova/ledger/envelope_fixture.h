// A well-formed continuity envelope for the wire model's tests, sealed the
// way the desktop seals one (content hash first, then the signed bytes),
// with a real Ed25519 key.
#pragma once

#include <string>

#include "base/json.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::ledger::testing {

// An unsigned envelope of the phone's stream "stream.phone" from device
// "device.phone", account "account.42", domain "cards".
ContinuityEventEnvelope sample_envelope(std::int64_t sequence = 1);

// Fills integrity.contentHash, then signs the signed bytes with `seed`
// (32 bytes) under `key_id`.
void seal(ContinuityEventEnvelope& envelope, const std::string& seed, const std::string& key_id = "key.phone");

// A fixed 32-byte seed for tests.
std::string test_seed();

}  // namespace talix::ondova::ledger::testing
