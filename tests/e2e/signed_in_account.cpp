#include "e2e/signed_in_account.h"

#include <chrono>
#include <string>
#include <string_view>

#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "workspace/database.h"
#include "support/build_tree.h"

namespace talix::e2e {

Result<void> use_harness_session(const DriverHarness& harness, talix::test::ScopedEnv& env) {
    if (!harness.workspace_root()) return fail("the harness names no workspace root");
    for (const auto& setting : harness.environment()) {
        if (setting.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            env.set("DBUS_SESSION_BUS_ADDRESS", setting.substr(setting.find('=') + 1));
    }
    env.set("TALIX_OS_WORKSPACE_ROOT", harness.workspace_root()->string());
    return {};
}

Result<void> sign_in_test_account(const DriverHarness& harness, talix::test::ScopedEnv& env,
                                  const std::optional<TestSessionTokens>& tokens) {
    TRY(use_harness_session(harness, env));
    const std::string credential = accounts::session::account_session_credential_id();
    const TestSessionTokens session =
        tokens.value_or(TestSessionTokens{"eyJhbGciOiJIUzI1NiJ9.ZTJl.c2ln", "rfr_e2e_local"});
    TRY(accounts::session::store_account_session(
        {7, SecretString(std::string_view(session.access_token)),
         SecretString(std::string_view(session.refresh_token)), "Bearer",
         rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(1)), "2030-01-01T00:00:00Z"}));
    auto db = TRY(workspace::open_database(*harness.workspace_root()));
    TRY(db.execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
        "signed_in, updated_at) VALUES ('default', 'active', 7, ?1, 'm', 1, '2026-01-01T00:00:00Z')",
        credential));
    TRY(db.execute(
        "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active' "
        "WHERE id = 'default'"));
    if (db.changes() != 1) return fail("the workspace has no authority row");
    return {};
}

void SignedInWindowTest::SetUp() {
    HarnessOptions options;
    options.keyring = true;
    options.workspace_root = true;
    prepare(options);
    if (HasFatalFailure()) return;
    auto started = start_harness(std::move(options));
    ASSERT_TRUE(started) << started.error();
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    auto signed_in = sign_in_test_account(*m_harness, m_env, m_session_tokens);
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();
}

}  // namespace talix::e2e
