// The local account state: the workspace's own record of the sign-in (one
// row "default" of the table account_state) and its JSON form, the member
// "account" of the application state document. Values are plain and owned
// by their holder; the functions keep no state and may be called from any
// thread, on a connection that thread alone uses, inside the caller's
// transaction when one is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts {

inline constexpr std::string_view SIGNED_OUT_STATUS = "signed_out";
inline constexpr std::string_view SIGN_IN_REQUIRED_MESSAGE =
    "Corvantis account sign-in is required before normal TALIX OS use.";
// A signed-in account whose session the service would not renew: still signed
// in (so sign-out and reconnect find everything they retire), but nothing runs
// for it until the user signs in again.
inline constexpr std::string_view RECONNECT_REQUIRED_STATUS = "reconnect_required";
inline constexpr std::string_view RECONNECT_REQUIRED_MESSAGE =
    "Your Corvantis session has ended. Sign in again to continue.";

struct AccountState {
    std::string status;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    // Where the account's access came from, as recorded with the sign-in;
    // null when none was recorded.
    std::optional<std::string> access_source;
    // Credential-store user name of the session secret; a signed-in row
    // without one is a local placeholder.
    std::optional<std::string> session_credential_id;
    std::string message;
    bool signed_in = false;  // true exactly when the column holds 1
    // The durable authority row's revision at load time (0 when that table or
    // row does not exist); never stored in account_state.
    std::int64_t authority_revision = 0;
    std::string updated_at;  // UTC RFC 3339, whole seconds, "Z"; set by the writer

    friend bool operator==(const AccountState&, const AccountState&) = default;
};

// The JSON object, keys always present and in this order: status, accountId,
// email, displayName, accessSource, sessionCredentialId, message, signedIn,
// authorityRevision, updatedAt (absent optional values as null). The record
// is only ever written as JSON, never read from it.
void to_json(json::Ordered& out, const AccountState& state);

// The signed-out record, updated now.
[[nodiscard]] AccountState default_account_state();

// The row "default" (the signed-out default when there is none) with the
// durable authority revision. Errors are SQLite's text unchanged.
[[nodiscard]] Result<AccountState> load_account_state(storage::Connection& database);

// Inserts or overwrites the row "default" with every stored field of
// `state`; its authority_revision is not stored.
[[nodiscard]] Result<void> upsert_account_state(storage::Connection& database, const AccountState& state);

// Turns the signed-in row of `account_id` to RECONNECT_REQUIRED_STATUS with
// RECONNECT_REQUIRED_MESSAGE, in one conditional statement, so a sign-out or
// another sign-in that got there first is never overwritten. True when the
// row was changed.
[[nodiscard]] Result<bool> mark_account_reconnect_required(storage::Connection& database, std::int64_t account_id);

// Deletes every row that claims a signed-in account (signed_in = 1) without a
// stored session (credential id NULL or empty), so the workspace loads as
// signed out. Workspace initialisation runs it once, after every schema.
[[nodiscard]] Result<void> remove_local_account_placeholders(storage::Connection& database);

}  // namespace talix::accounts
