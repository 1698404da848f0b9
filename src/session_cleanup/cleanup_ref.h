// The vocabulary every session cleanup shares: the token-free cleanup
// reference of a session (a one-way digest of its access token), the four
// cleanup reasons, the rebuild that gives an older status table the
// 'prepared' status, and the two process-wide retry flags. The reference
// functions are pure and may run on any thread; the rebuild runs on the
// caller's connection.
#pragma once

#include "base/failpoint.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_session_secret.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

using accounts::session::AccountSessionSecret;

inline constexpr std::string_view AUTHORITY_INVALID = "account_session_cleanup_authority_invalid";
inline constexpr std::string_view UNBOUND_IDENTITY_INVALID = "unbound_account_session_cleanup_identity_invalid";
inline constexpr std::string_view REASON_INVALID = "account_session_cleanup_reason_invalid";

inline constexpr std::string_view REASON_SIGN_OUT = "sign_out";
inline constexpr std::string_view REASON_POST_LOGIN_ABORT = "post_login_abort";
inline constexpr std::string_view REASON_RECONNECT = "reconnect_account";
inline constexpr std::string_view REASON_SUPERSEDED = "superseded_session";

// Details of the status rows.
inline constexpr std::string_view DETAIL_PREPARED = "local_authority_transition_prepared";
inline constexpr std::string_view DETAIL_QUEUED = "server_revocation_queued";
inline constexpr std::string_view DETAIL_COMPLETE = "server_revocation_complete";
inline constexpr std::string_view DETAIL_DELETE_PENDING = "server_revocation_complete_secret_delete_pending";
inline constexpr std::string_view DETAIL_DELEGATED = "server_revocation_delegated";
inline constexpr std::string_view DETAIL_FAILED = "server_revocation_failed";
inline constexpr std::string_view DETAIL_SECRET_UNAVAILABLE = "retry_secret_unavailable";
inline constexpr std::string_view DETAIL_IDENTITY_MISMATCH = "retry_secret_identity_mismatch";
inline constexpr std::string_view DETAIL_LOCAL_DELETE_FAILED = "local_secret_delete_failed";

// Whether the server side of a cleanup with this detail is finished or
// handed on, so only the local escrow remains to be deleted.
bool is_server_settled_detail(std::string_view detail);

// Largest attempt count; raising it further keeps it here.
inline constexpr std::int64_t MAX_ATTEMPT_COUNT = INT64_MAX;

// The two retry flags of the request protocol (both false at start).
extern std::atomic<bool> ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED;
extern std::atomic<bool> ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING;

// "account:<id>:session:revocation:<43 digest characters>"; AUTHORITY_INVALID
// for an id below 1 or a blank token. The token is hashed exactly as given.
[[nodiscard]] Result<std::string> account_session_cleanup_ref(std::int64_t account_id, std::string_view access_token);

// "unbound:session:revocation:<43 digest characters>"; UNBOUND_IDENTITY_INVALID
// for a blank token.
[[nodiscard]] Result<std::string> unbound_account_session_cleanup_ref(std::string_view access_token);

// Whether `reference` is the canonical bound form for `account_id`
// (AUTHORITY_INVALID otherwise). Cannot tell whether the digest is real.
[[nodiscard]] Result<void> validate_account_session_cleanup_identity(std::int64_t account_id,
                                                                     std::string_view reference);
[[nodiscard]] Result<void> validate_unbound_account_session_cleanup_ref(std::string_view reference);

// Exactly one of the four reasons, byte for byte; REASON_INVALID otherwise.
[[nodiscard]] Result<void> validate_account_session_cleanup_reason(std::string_view reason);

// True when the reference computed from the session equals `reference`.
bool session_matches_cleanup_ref(const AccountSessionSecret& session, std::string_view reference);

// The previous session when its access token differs from the new one's.
std::optional<AccountSessionSecret> superseded_account_session(const std::optional<AccountSessionSecret>& previous,
                                                               const AccountSessionSecret& next);

// Gives an older account_session_cleanup_status the 'prepared' status,
// keeping every row; does nothing once the table has it.
[[nodiscard]] Result<void> migrate_account_session_cleanup_prepared_status(storage::Connection& db);

// Appends the step's error to `warnings` when it failed.
void record_cleanup_warning(std::vector<std::string>& warnings, const Result<void>& step);

// "account.<id>" of a positive id (the receipts' target).
[[nodiscard]] Result<std::string> owner_reference(std::int64_t account_id);

// The proof lines of a receipt, ending with "raw_tokens_logged=false".
std::string receipt_proof(std::initializer_list<std::string_view> lines);

// A step of a cleanup path at which a crash test may stop the process:
// failpoint "session_cleanup.<step>" (base/failpoint.h). Live only in the
// failpoint variant of this library, which only tests link; in the program
// the mark compiles to nothing.
#if defined(TALIX_FAILPOINTS)
#define TALIX_CLEANUP_FAILPOINT(step) ::talix::session_cleanup::cleanup_failpoint("session_cleanup." step)
#else
#define TALIX_CLEANUP_FAILPOINT(step) static_cast<void>(0)
#endif

// Failpoint variant only: passes the failpoint, then the in-process test hook
// (set once, before any cleanup runs), which receives the full name.
void cleanup_failpoint(std::string_view name);
void set_cleanup_failpoint_hook(void (*hook)(std::string_view name));

}  // namespace talix::session_cleanup
