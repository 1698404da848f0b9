// Keeps the signed-in account's Corvantis session alive: renews it a margin
// before its access token expires, on the named thread "account-session-
// refresh", and on demand when the memory-session check finds it expired. A
// renewal the service refuses turns the account to reconnect required. Every
// renewal runs under the account-authority transition lock, so it never
// overlaps a sign-in, sign-out or reconnect: the scheduled one waits for the
// lock, the on-demand one uses it when its thread holds it already and
// otherwise takes it only if it comes free within a short wait (its caller may
// hold the memory session lock, which comes after it). Any thread may call.
#pragma once

#include <chrono>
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
// margin under the transition lock (see the header's first lines); none when
// the lock stays taken. An unreachable service is asked again for the same
// expiry only after RETRY_UNAVAILABLE_AFTER, so checks do not each wait for it.
// The check remembers its denial as long, so the next check that reads the
// keyring again is the one that asks again.
inline constexpr std::chrono::seconds RETRY_UNAVAILABLE_AFTER = EXPIRED_SESSION_RECHECK_AFTER;
SessionRefreshOutcome refresh_expired_account_session(std::string_view owner_account_ref);

// Installs refresh_expired_account_session into the memory-session check and
// starts the scheduled renewal thread (a second call does nothing). The
// thread reads the stored session, waits until its margin, renews it once
// for that expiry, and waits for the margin of the session it stored (read
// again at least every few minutes); wake_session_refresh makes it read again.
void start_session_refresh();
// After a sign-in stored a new session.
void wake_session_refresh();
// Stops and joins the thread and removes the refresher; for exit and tests.
void stop_session_refresh();

}  // namespace talix::accounts::service
