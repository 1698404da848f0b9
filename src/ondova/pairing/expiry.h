// Keeping pairing bootstraps, the earlier pairing-session rows and the
// setup-code cache in step: the expiry of stale bootstraps, the read back of
// the current session, the retirement of an account's pairing material and
// the emptying of the cache. Runs on the caller's thread and connection.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/server_info.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view SETUP_CODE_HASH_MISMATCH =
    "pairing_repair_required: in-memory setup code does not match its persisted hash";

// Expires the owner's pending bootstraps whose expiry has come, scrubs its
// earlier pairing sessions and drops every cached code (of any account)
// whose bootstrap is no longer pending. Each statement commits by itself.
[[nodiscard]] Result<void> expire_old_pairing_sessions_for_account(storage::Connection& db,
                                                                   std::string_view owner_account_ref);

// The signed-in account's pending session, none when nobody is signed in or
// the account has none that can still be shown.
[[nodiscard]] Result<std::optional<json::Ordered>> load_latest_active_pairing_session(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server);

// Expires every pending bootstrap of the account being retired, scrubs its
// earlier pairing sessions and wipes their cached codes. Called at sign-out
// and at an account change, under the transition lock, while `account` is
// still the active authority.
// Wipes what the phone's signed routes keep between requests (the continuity
// data keys and the remembered installation key check), so the next request
// reads the keyring. The retirement below and a revoked trust run it.
void forget_phone_link_kept_keys() noexcept;

[[nodiscard]] Result<void> retire_pairing_authority(storage::Connection& db,
                                                    const accounts::authority::ActiveAccountAuthority& account);

// Wipes every cached code.
[[nodiscard]] Result<void> clear_pairing_setup_code_cache();

}  // namespace talix::ondova::pairing
