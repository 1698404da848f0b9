// The exchange of voice preference records with a paired phone: the phone
// sends the records it made or received and the record ids it already took
// from the desktop; the desktop merges the records under the savepoint
// "profile_exchange", records the acknowledgements as peer receipts and
// answers with every current winner of the account. The listener's route
// authenticates the request, adds its own members to the reply and signs it.
// Runs on the thread serving the request, with that thread's connection; no
// lock of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::profile_preferences {

inline constexpr std::string_view EXCHANGE_PROTOCOL_ID = "talix.profile-preferences.v1";
inline constexpr std::string_view EXCHANGE_CAPABILITY = "agent.voicePreferences.v1";
inline constexpr std::size_t MAX_EXCHANGE_RECORDS = 100;
inline constexpr std::size_t MAX_EXCHANGE_ACKNOWLEDGEMENTS = 1000;

inline constexpr std::string_view EXCHANGE_MISMATCH = "invalid_profile_preferences: account or protocol mismatch";
inline constexpr std::string_view REQUEST_ID_REQUIRED = "profile requestId required";
inline constexpr std::string_view RECORDS_REQUIRED = "profile records required";
inline constexpr std::string_view INVALID_RECORD = "invalid profile preference record";
inline constexpr std::string_view ORIGIN_OR_BATCH_MISMATCH =
    "invalid_profile_preferences: origin or batch size mismatch";
inline constexpr std::string_view INVALID_ACKNOWLEDGEMENTS = "invalid profile acknowledgements";
inline constexpr std::string_view ACKNOWLEDGEMENT_LIMIT = "profile acknowledgement limit exceeded";

// Checks the whole request before writing anything, then merges its records
// in order, writes a receipt for each acknowledged id the account holds, and
// answers {acceptedRecordIds, accountRef, protocolId, records, requestId}
// (members in byte order). The authority is asserted before and after the
// merge; any failure rolls the savepoint back and leaves nothing.
[[nodiscard]] Result<json::Value> exchange_profile_preferences(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const json::Value& body);

}  // namespace talix::ondova::profile_preferences
