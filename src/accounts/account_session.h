// The check that the signed-in account's stored session still allows
// account-scoped memory work, and the start-up step that sets up the signed-in
// account's project knowledge. The check remembers its last pass under a lock
// of its own, taken alone: any thread may call it (keyring reads block); the
// knowledge step runs on the main thread during start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::accounts::session {
struct AccountSessionSecret;
}

namespace talix::storage {
class Connection;
}

namespace talix::accounts {

inline constexpr std::string_view FRONT_DOOR_LINE_PREFIX =
    "Project and Feature Front Door could not be initialized for the active account: ";

// Denials of the memory-session check; each begins "memory authorization denied: ".
inline constexpr std::string_view MEMORY_SESSION_UNAVAILABLE =
    "memory authorization denied: Corvantis session is unavailable";
inline constexpr std::string_view MEMORY_SESSION_INCOMPLETE =
    "memory authorization denied: Corvantis session is incomplete";
inline constexpr std::string_view MEMORY_SESSION_EXPIRY_INVALID =
    "memory authorization denied: Corvantis session expiry is invalid";
inline constexpr std::string_view MEMORY_SESSION_EXPIRED = "memory authorization denied: Corvantis session expired";

// Whether `session` could authorise memory work at `now`, looking at the
// record alone: both tokens hold a character that is not white space, the
// token type is "bearer" in any ASCII case (exactly six bytes), and expiresAt
// is an RFC 3339 date-time with offset strictly later than `now` (fractions
// of a second count). Fails with MEMORY_SESSION_INCOMPLETE,
// MEMORY_SESSION_EXPIRY_INVALID or MEMORY_SESSION_EXPIRED, in that order of
// checking. The refresh expiry is not looked at.
[[nodiscard]] Result<void> check_memory_session_record(const accounts::session::AccountSessionSecret& session,
                                                       std::chrono::system_clock::time_point now);

// Renews the stored session of `owner_account_ref` when it has expired, as
// the account service allows; stores the new record itself. Its outcome is
// not returned: the check reads the stored record again afterwards.
using SessionRefresher = std::function<void(std::string_view owner_account_ref)>;

// Installs the refresher the check below asks, once per call, when the stored
// session has expired. Start-up installs the account service's; with none
// installed an expired session is denied at once. Any thread.
void install_session_refresher(SessionRefresher refresher);

// The instant `session` expires (its expiresAt), none when that is not RFC
// 3339 text; an instant beyond the clock's range is its largest value.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> session_expiry(
    const accounts::session::AccountSessionSecret& session);

// How long a remembered denial of an expired session stands before the check
// reads the keyring again (see below).
inline constexpr std::chrono::seconds EXPIRED_SESSION_RECHECK_AFTER{15};

// The one check that account-scoped memory work (and everything that relies on
// the memory session) may start for `owner_account_ref`: loads the stored
// session (any failure is MEMORY_SESSION_UNAVAILABLE, the cause dropped), runs
// check_memory_session_record at the current instant, then opens the
// workspace database, loads the account state and checks that state, session
// and reference are bound together (accounts::session::BINDING_NO_ACCOUNT_ID or
// BINDING_CHANGED). Errors of the workspace root, the database and the account
// state pass unchanged. When the session has expired it asks the installed
// refresher once and checks the record it stored (the refresher may contact
// the account service; the check itself only reads), and closes its
// connection before returning; the answer may be outdated at once,
// so callers that must not race an account change hold the transition lock.
// A pass is remembered: while the account rows (the authority's revision
// among them) and the stored-session counter are unchanged and the session
// has not expired, the next check reads only the database, not the keyring.
// So is a denial for an expired session that the refresher did not renew:
// while the rows, the counter and this process's renewals are unchanged, the
// next check denies it again from the database alone, for at most
// EXPIRED_SESSION_RECHECK_AFTER (the keyring is read again then, so another
// process's renewal is seen, and the refresher asked again); a
// reconnect-required account's denial lasts until its rows change.
[[nodiscard]] Result<void> validate_memory_account_session_during_transition(std::string_view owner_account_ref);
// The same check, the remembered pass reading the account rows on
// `workspace_db`, a connection to the workspace database the caller holds
// (the scheduler's, every tick), instead of opening one; none: as above.
// `data_version`: the PRAGMA data_version the caller has just read on that
// connection, so it is not read twice in a row.
[[nodiscard]] Result<void> validate_memory_account_session_reading_rows_on(
    std::string_view owner_account_ref, storage::Connection* workspace_db,
    std::optional<std::int64_t> data_version = std::nullopt);

// A renewal this process has just stored in place of `replaced` (the stored
// record compared and swapped under the transition lock): a remembered
// denial is forgotten, and when the
// remembered pass was for `replaced` itself (its account, its expiry, no
// session stored since), it holds until `replacement` expires instead, so
// the check does not read the keyring again when the old record's expiry
// passes. Anything else leaves the remembered pass as it was.
void note_renewed_account_session(const session::AccountSessionSecret& replaced,
                                  const session::AccountSessionSecret& replacement);

// When `authenticated`, makes sure the account's project and feature front
// door exists and, when that fails, appends a start-up line with the cause.
// Does nothing without a runtime. Never fails.
void initialize_authenticated_account_knowledge(bool authenticated,
                                                const std::shared_ptr<velmarr::VelmarrRuntime>& runtime,
                                                std::vector<std::string>& lines);

}  // namespace talix::accounts
