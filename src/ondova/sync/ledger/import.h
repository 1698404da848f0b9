// The legacy import: one decoded android-sync payload folded into the
// signed-in account's phone-link tables in one immediate transaction (the
// state row, the sending device, domains, cursors, imported agents and node
// memory), under the account transition lock, with the authority asserted
// unchanged before the commit. It only inserts and updates; any failure rolls
// the whole payload back. Lock order: the transition lock, then the database
// transaction. Runs on the caller's thread with the caller's connection.
#pragma once

#include <string_view>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "ondova/sync/payload.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

inline constexpr std::string_view IMPORT_BEGIN_FAILED = "Unable to begin Ondova legacy import: ";
inline constexpr std::string_view IMPORT_COMMIT_FAILED = "Unable to commit Ondova legacy import: ";
inline constexpr std::string_view IMPORT_DEFAULT_STATUS =
    "Ondova sync payload imported through the native TALIX OS pairing service.";

// The command's import: takes the transition lock and imports for the
// signed-in account.
[[nodiscard]] Result<void> import_ondova_payload(storage::Connection& db, identity::OndovaSyncImportPayload payload);

// Imports for `authority`, which must still be the active one. The caller
// holds the transition lock.
[[nodiscard]] Result<void> import_ondova_payload_for_authority(
    storage::Connection& db, identity::OndovaSyncImportPayload payload,
    const accounts::authority::ActiveAccountAuthority& authority);

// The work itself, inside the caller's open transaction.
[[nodiscard]] Result<void> import_ondova_payload_in_transaction(storage::Connection& db,
                                                                const identity::OndovaSyncImportPayload& payload,
                                                                std::string_view owner_account_ref);

}  // namespace talix::ondova::ledger
