#include "e2e/signed_in_account.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_tree.h"
#include "support/child_process.h"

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
    const TestSessionTokens session =
        tokens.value_or(TestSessionTokens{"eyJhbGciOiJIUzI1NiJ9.ZTJl.c2ln", "rfr_e2e_local"});
    // In a process of its own, which meets only this harness's bus. The
    // tokens go on standard input, not on the command line.
    std::vector<std::string> environment;
    for (const auto& setting : harness.environment()) {
        if (!setting.starts_with("TALIX_OS_WORKSPACE_ROOT=")) environment.push_back(setting);
    }
    environment.push_back("TALIX_OS_WORKSPACE_ROOT=" + harness.workspace_root()->string());
    const auto signed_in = TRY(talix::test::run_command({talix::test::in_build_tree(TALIX_E2E_SIGN_IN_HELPER)},
                                                        std::chrono::seconds(60), environment,
                                                        session.access_token + "\n" + session.refresh_token + "\n"));
    if (signed_in.exit_code != 0) return fail("the test account could not be signed in: " + signed_in.output);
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
