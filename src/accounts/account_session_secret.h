// The signed-in user's account-service session (access and refresh tokens with
// their expiry times), kept as one compact JSON record in the OS keyring and
// nowhere else. Records own their tokens in SecretStrings; nothing is cached,
// every load reads the keyring. Any thread may call; keyring calls block and
// are serialised by the credential store.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::accounts::session {

// Keyring service of the current session record.
inline constexpr std::string_view ACCOUNT_SESSION_SERVICE = "TALIX_OS_ACCOUNT_SESSION";
// Keyring user name of the session when no local profile (or "default") is active.
inline constexpr std::string_view ACCOUNT_SESSION_CREDENTIAL_ID = "account:corvantis:session";

// Lifetimes used when a login or refresh response names none (or no usable one).
inline constexpr std::int64_t DEFAULT_ACCESS_LIFETIME_SECONDS = 900;
inline constexpr std::int64_t DEFAULT_REFRESH_LIFETIME_SECONDS = 2'592'000;  // 30 days
inline constexpr std::string_view DEFAULT_TOKEN_TYPE = "Bearer";

inline constexpr std::string_view LIFETIME_OUT_OF_RANGE =
    "Corvantis response gave a session lifetime outside the supported date range.";

inline constexpr std::string_view PREVIOUS_NO_ACCOUNT_ID =
    "Existing signed-in account has no durable account identifier. Repair or sign out before signing in again.";
inline constexpr std::string_view PREVIOUS_UNAVAILABLE =
    "Existing signed-in account session is unavailable. Repair or sign out before signing in again.";
inline constexpr std::string_view PREVIOUS_MISMATCH =
    "Existing signed-in account session does not match durable account authority. Repair or sign out before "
    "signing in again.";
inline constexpr std::string_view PREVIOUS_INCOMPLETE =
    "Stored account session is incomplete. Repair local account credentials before signing in.";
inline constexpr std::string_view BINDING_NO_ACCOUNT_ID = "memory authorization denied: active account id is absent";
inline constexpr std::string_view BINDING_CHANGED = "memory authorization denied: active account changed";

// One session. JSON keys, in this order: accountId, accessToken, refreshToken,
// tokenType, expiresAt, refreshExpiresAt. Times are RFC 3339 UTC text with
// whole seconds and a trailing "Z".
struct AccountSessionSecret {
    std::int64_t account_id = 0;
    SecretString access_token;
    SecretString refresh_token;
    std::string token_type;
    std::string expires_at;
    std::string refresh_expires_at;

    // A second owner of the same tokens, made on purpose.
    AccountSessionSecret clone() const;

    // All six fields equal, texts byte for byte.
    friend bool operator==(const AccountSessionSecret& a, const AccountSessionSecret& b);
};

// The members of the workspace's account state record that the checks below
// read: whether an account is signed in, its durable id and the keyring user
// name under which sign-in stored its session.
struct AccountStateFacts {
    bool signed_in = false;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> session_credential_id;
};

// The keyring user name for a local profile: ACCOUNT_SESSION_CREDENTIAL_ID for
// none or exactly "default", otherwise that text, ":" and the profile id.
std::string account_session_credential_id_for(std::optional<std::string_view> profile_id);

// The keyring user name of the current session, worked out at every call from
// the local profile this process opened (user_profiles::active_profile_id), so
// two people sharing the computer each keep their own session. Never fails.
std::string account_session_credential_id();

// The record's compact JSON (keys in record order). Fails only when a text is
// not valid UTF-8, with the JSON writer's sentence (no token bytes).
[[nodiscard]] Result<SecretString> account_session_to_json(const AccountSessionSecret& session);

// Reads the JSON form strictly: one object, nothing but white space after it,
// no repeated member name anywhere, all six keys present (other keys are
// ignored), accountId a JSON integer in the signed 64-bit range, the others
// JSON strings. The error names the position and kind of a syntax fault, or
// the key at fault; it never repeats input bytes.
[[nodiscard]] Result<AccountSessionSecret> account_session_from_json(std::string_view text);

// Builds a record from the account service's login or refresh response; the
// caller has taken the account id and access token from it already. Missing or
// unusable token_type, expires_in and refresh_expires_in give DEFAULT_TOKEN_TYPE
// and the default lifetimes; a refresh_token that is not a non-blank string
// fails with "Corvantis response did not include refresh_token.", and a
// lifetime whose expiry falls outside the clock's range with LIFETIME_OUT_OF_RANGE.
[[nodiscard]] Result<AccountSessionSecret> account_session_from_login(const nlohmann::json& response,
                                                                      std::int64_t account_id,
                                                                      SecretString access_token);

// Writes the record at the current location with the credential store's
// verified write, replacing any record there.
[[nodiscard]] Result<void> store_account_session(const AccountSessionSecret& session);

// A counter that moves each time this process stores or deletes the session
// (before the keyring is touched, so a failed write moves it too).
[[nodiscard]] std::uint64_t account_session_generation() noexcept;

// The stored record; a missing one is an error ("Unable to load account session
// from OS credential store: No matching credential found").
[[nodiscard]] Result<AccountSessionSecret> load_account_session();

// The stored record, or none when the keyring holds no record here.
[[nodiscard]] Result<std::optional<AccountSessionSecret>> load_account_session_optional();

// Removes the current location's record; a missing record counts as removed.
[[nodiscard]] Result<void> delete_account_session();

// Writes `replacement` only when the stored record is still exactly
// `expected`; false (nothing written) when it is missing or another one.
// Store, delete and this replacement exclude one another in this process, so
// a refresh that finishes after a sign-out deleted the record never writes a
// session back.
[[nodiscard]] Result<bool> replace_account_session_if_unchanged(const AccountSessionSecret& expected,
                                                                const AccountSessionSecret& replacement);

// The session a new sign-in replaces: none, the stored session when it agrees
// with the account state, or one of the PREVIOUS_* errors (or a load error)
// that stops the sign-in.
[[nodiscard]] Result<std::optional<AccountSessionSecret>> load_previous_account_session(
    const AccountStateFacts& state);

// The session a sign-in, sign-out or reconnect replaces when the user asks to
// get out of a signed-in state: as load_previous_account_session, except that
// a signed-in state whose stored session is missing, belongs to another
// account or is unusable never refuses. A usable record of any account is
// still returned, so its server session is revoked rather than left alive
// untracked; a missing, blank or unreadable one gives none (it is deleted with
// the rest of the local session). A signed-out state and keyring failures
// are answered exactly as load_previous_account_session answers them.
[[nodiscard]] Result<std::optional<AccountSessionSecret>> load_replaced_account_session(
    const AccountStateFacts& state);

// Succeeds only when the state is signed in under the current credential id,
// the loaded session belongs to the state's account, and that account's owner
// reference is exactly `expected_owner_account_ref`. Fails with
// BINDING_NO_ACCOUNT_ID or BINDING_CHANGED. Reads no keyring.
[[nodiscard]] Result<void> validate_account_session_binding(std::int64_t session_account_id,
                                                            const AccountStateFacts& state,
                                                            std::string_view expected_owner_account_ref);

}  // namespace talix::accounts::session
