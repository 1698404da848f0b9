// Keeps the signed-in account's Corvantis session alive: renews it a margin
// before its access token expires, on the named thread "account-session-
// refresh", on demand when the memory-session check finds it expired, and
// after the service refused an access token (the doorbell, the account
// check). A renewal the service refuses turns the account to reconnect
// required. One renewal runs at a time in the process (a rotated refresh
// token is sent once); it reads the stored session and stores the new one
// under the account-authority transition lock, compared and swapped, but
// sends its request under no lock, so nothing that does not need the new
// token waits for a service that stalls, and a sign-in, sign-out or
// reconnect meanwhile wins (the renewed server session is signed out). The
// exit ends a request under way at once. Any thread may call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_session.h"
#include "accounts/service/corvantis_client.h"

namespace talix::accounts::service {

enum class SessionRefreshOutcome {
    refreshed,    // a new session was stored
    current,      // the stored session is not due (another caller renewed it)
    unavailable,  // the service could not be asked or did not answer usefully; a later attempt may work
    refused,      // the service would not renew it; the account is reconnect required
    not_bound,    // no stored session for the signed-in account (or not the one asked for)
};

// How long before the expiry a session is renewed: a quarter of what is left
// when it is first seen, at most 60 seconds.
[[nodiscard]] std::chrono::seconds refresh_margin(std::chrono::system_clock::duration remaining);

// Renews the stored session when it expires within `margin` (zero: only once
// it has expired). `owner_account_ref`, when not empty, must name the
// signed-in account. The caller must hold the transition lock. A refusal
// marks the account reconnect required; an account already marked is not
// asked for again until a new sign-in.
[[nodiscard]] SessionRefreshOutcome refresh_account_session(const ServiceSettings& settings,
                                                            std::chrono::seconds margin,
                                                            std::string_view owner_account_ref = {});

// The memory-session check's refresher: refresh_account_session with no
// margin. It never waits: with a renewal under way it answers unavailable at
// once, and a caller that holds the transition lock gets unavailable too
// while the renewal runs on a thread of its own ("account-session-renewal"). An unreachable service is asked again for the same
// expiry only after RETRY_UNAVAILABLE_AFTER, so checks do not each wait for it.
// The check remembers its denial as long, so the next check that reads the
// keyring again is the one that asks again.
inline constexpr std::chrono::seconds RETRY_UNAVAILABLE_AFTER = EXPIRED_SESSION_RECHECK_AFTER;
SessionRefreshOutcome refresh_expired_account_session(std::string_view owner_account_ref);

// Renews the stored session after the service refused `refused` (its access
// token): waits for a renewal under way (never while this thread holds the
// transition lock), and renews only when the stored token is still the
// refused one. `renewed` gets the stored session after it (also when another
// caller renewed it first).
// A refusal marks the account reconnect required when `mark_refusal`;
// `failure` gets the service's refusal or failure text.
[[nodiscard]] SessionRefreshOutcome renew_account_session_after_unauthorized(
    const ServiceSettings& settings, const SecretString& refused,
    std::optional<session::AccountSessionSecret>& renewed, bool mark_refusal, std::string* failure = nullptr);

// Whether a renewal is under way (the check's on its own thread included):
// what needs the new session answers "come back later" meanwhile.
[[nodiscard]] bool account_session_renewal_in_flight();

// Installs refresh_expired_account_session into the memory-session check and
// starts the scheduled renewal thread (a second call does nothing). The
// thread reads the stored session, waits until its margin, renews it once
// for that expiry, and waits for the margin of the session it stored (read
// again at least every few minutes); wake_session_refresh makes it read again.
void start_session_refresh();
// After a sign-in stored a new session.
void wake_session_refresh();
// Stops and joins the threads, ends a renewal's request under way at once
// and removes the refresher; for exit and tests.
void stop_session_refresh();

}  // namespace talix::accounts::service
