// The session record the program keeps for a session the account-service
// stand-in issued. Header only; no test framework, so benchmarks use it too.
#pragma once

#include "accounts/account_session_secret.h"
#include "support/account_service_standin.h"

namespace talix::test {

// The record of the live session `issued`, as a sign-in stores it.
inline accounts::session::AccountSessionSecret issued_session_record(const AccountServiceStandin::Session& issued) {
    accounts::session::AccountSessionSecret session;
    session.account_id = issued.account_id;
    session.access_token = SecretString(issued.access_token);
    session.refresh_token = SecretString(issued.refresh_token);
    session.token_type = "Bearer";
    session.expires_at = "2030-01-01T00:00:00Z";
    session.refresh_expires_at = "2030-02-01T00:00:00Z";
    return session;
}

}  // namespace talix::test
