// Push idempotency: a push that reaches a terminal outcome ("accepted",
// "replayed", "accepted-with-conflicts") keeps its receipt, sealed, under the
// trusted device and the Idempotency-Key, bound to the hash of the exact
// request; an identical retry is answered from it and another request under
// the key is refused. Rows of any other status are discarded on lookup.
// The caller's thread and connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

struct StoredContinuityIdempotency {
    std::string request_hash;
    std::string receipt_json;  // opened
};

[[nodiscard]] bool is_terminal_append_status(std::string_view status);

// The lower-case SHA-256 hex of the push's canonical JSON.
[[nodiscard]] Result<std::string> continuity_push_request_hash(const ContinuityPush& push);

// A plain insert of the six columns, the receipt sealed; a key already stored
// fails with the database's constraint error.
[[nodiscard]] Result<void> store_continuity_idempotency_record(storage::Connection& db,
                                                               crypto::ContinuityKeyStore& keys,
                                                               std::string_view account_ref,
                                                               std::string_view trusted_device_id,
                                                               std::string_view idempotency_key,
                                                               std::string_view request_hash,
                                                               std::string_view receipt_json,
                                                               std::string_view created_at);

// The terminal row of the key, opened; a non-terminal row is deleted and
// answers none.
[[nodiscard]] Result<std::optional<StoredContinuityIdempotency>> load_terminal_continuity_idempotency(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, std::string_view trusted_device_id,
    std::string_view idempotency_key);

// A push's canonical text (the bytes its request signature covers) and its
// request hash, made once for a request and handed to the steps that use them.
struct ContinuityPushCanonical {
    std::string text;
    std::string request_hash;
};
[[nodiscard]] Result<ContinuityPushCanonical> continuity_push_canonical(const ContinuityPush& push);

// True exactly when a terminal row of the key holds this push's request hash
// and a receipt of this device and requestId.
[[nodiscard]] Result<bool> continuity_push_idempotency_receipt_matches(storage::Connection& db,
                                                                       crypto::ContinuityKeyStore& keys,
                                                                       std::string_view trusted_device_id,
                                                                       std::string_view idempotency_key,
                                                                       const ContinuityPush& push);
// The same with the push's request hash made already.
[[nodiscard]] Result<bool> continuity_push_idempotency_receipt_matches(storage::Connection& db,
                                                                       crypto::ContinuityKeyStore& keys,
                                                                       std::string_view trusted_device_id,
                                                                       std::string_view idempotency_key,
                                                                       const ContinuityPush& push,
                                                                       std::string_view request_hash);

}  // namespace talix::ondova::ledger
