// An account signed in to a test workspace the way a sign-in leaves it: the
// account state row, the durable authority row synchronised under the
// transition lock, and the account's session in the keyring the process is
// pointed at. Header only, for the test programs and benchmarks that link
// the accounts and workspace libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "base/result.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::test {

// Signs `account_id` in on the workspace database `database`, with a
// session good for `lifetime`.
[[nodiscard]] inline Result<void> sign_in_workspace_account(storage::Connection& database, std::int64_t account_id,
                                                            std::chrono::hours lifetime = std::chrono::hours(1)) {
    TRY(database.execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
        "signed_in, updated_at) VALUES ('default', 'active', ?1, ?2, 'm', 1, '2026-01-01T00:00:00Z')",
        account_id, accounts::session::account_session_credential_id()));
    {
        auto guard = TRY(accounts::authority::transition());
        TRY(accounts::authority::synchronize_with_account_state(database));
    }
    return accounts::session::store_account_session(accounts::session::AccountSessionSecret{
        account_id, SecretString(std::string_view("eyJhbGciOiJIUzI1NiJ9.dGVzdA.c2ln")),
        SecretString(std::string_view("rfr_test_session")), "Bearer",
        rfc3339_from(std::chrono::system_clock::now() + lifetime), "2030-01-01T00:00:00Z"});
}

}  // namespace talix::test
