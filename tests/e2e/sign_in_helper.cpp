// Signs account 7 into the workspace named by TALIX_OS_WORKSPACE_ROOT, with
// its session in the keyring of the session bus DBUS_SESSION_BUS_ADDRESS
// names, as the sign-in command leaves them. The access and the refresh
// token come on standard input, one per line. A program of its own because
// a test process keeps GDBus's one session connection bound to the first
// bus it met: after that test's private bus is gone, a later test of the
// same process could no longer reach its own keyring.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "workspace/database.h"

namespace {

using namespace talix;

Result<void> sign_in(const std::string& access, const std::string& refresh) {
    const char* root = std::getenv("TALIX_OS_WORKSPACE_ROOT");
    if (root == nullptr || *root == '\0') return fail("TALIX_OS_WORKSPACE_ROOT is not set");
    const std::string credential = accounts::session::account_session_credential_id();
    TRY(accounts::session::store_account_session(
        {7, SecretString(std::string_view(access)), SecretString(std::string_view(refresh)), "Bearer",
         rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(1)), "2030-01-01T00:00:00Z"}));
    auto db = TRY(workspace::open_database(root));
    // One transaction, as the sign-in writes it: the running program reads
    // both rows and must never see one without the other.
    auto transaction = TRY(storage::Transaction::begin(db));
    TRY(db.execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
        "signed_in, updated_at) VALUES ('default', 'active', 7, ?1, 'm', 1, '2026-01-01T00:00:00Z')",
        credential));
    TRY(db.execute(
        "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active' "
        "WHERE id = 'default'"));
    if (db.changes() != 1) return fail("the workspace has no authority row");
    return transaction.commit();
}

}  // namespace

int main() {
    std::string access;
    std::string refresh;
    if (!std::getline(std::cin, access) || !std::getline(std::cin, refresh)) {
        std::fputs("sign-in helper: expected the access and the refresh token on standard input\n", stderr);
        return 2;
    }
    auto done = sign_in(access, refresh);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
