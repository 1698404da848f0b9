// Forced pairing repair: after the user types RESET, the named phone is
// revoked with the full teardown and a new pairing bootstrap is created, so
// the Phone link panel shows a fresh QR in one step. The revocation commits
// before the bootstrap is created: when the creation fails the phone stays
// revoked and the error is returned. Runs on the caller's thread and
// connection and takes the account transition lock itself.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/server_info.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view FORCE_REPAIR_CONFIRMATION = "RESET";
inline constexpr std::string_view FORCE_REPAIR_CONFIRMATION_REQUIRED =
    "Type RESET exactly to revoke this pairing and create a new QR.";
inline constexpr std::string_view FORCE_REPAIR_STATUS =
    "Prior phone trust was revoked. Scan the new pairing QR to reconnect Ondova.";
inline constexpr std::string_view FORCE_REPAIR_RECEIPT_ID_MISSING = "Unable to read the pairing revocation receipt id";

struct ForceRepairOndovaPairingInput {
    std::string device_id;
    std::string confirm;
};

const dispatcher::RecordTable& record_table(const ForceRepairOndovaPairingInput*);
// The command argument's reader (the record's own rules).
void from_json(const json::Value& value, ForceRepairOndovaPairingInput& out);

// The answer: accountRef, receiptId, revokedDeviceId, status ("completed"),
// the four teardown counts, resetAt and the new pairingSession, in order.
[[nodiscard]] Result<json::Ordered> force_repair_ondova_pairing_with_store(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server,
    const ForceRepairOndovaPairingInput& input, identity::OndovaSigningKeyStore& store);

}  // namespace talix::ondova::pairing
