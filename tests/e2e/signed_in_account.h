// A signed-in account for the end-to-end tests, set up the way the sign-in
// command leaves it: the account's session in the harness's private keyring
// and the workspace's account rows naming it. The program binds an account
// (its memory included) at start-up, so a test that signs in behind a
// running program's back restarts it afterwards.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "e2e/driver_harness.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"

namespace talix::e2e {

// Points this process at the harness's bus (so at its keyring) and at its
// workspace root until `env` is dropped. The harness needs its workspace root.
[[nodiscard]] Result<void> use_harness_session(const DriverHarness& harness, talix::test::ScopedEnv& env);

// The tokens of the signed-in session, for a test whose account service
// stand-in must know them.
struct TestSessionTokens {
    std::string access_token;
    std::string refresh_token;
};

// Signs account 7 in with a session good for an hour (fixed tokens unless
// `tokens` names others). The keyring and the database are written by a
// helper program started on the harness's bus, since this process's
// session-bus connection stays on the first bus it met; `env` points this
// process at the harness's bus and workspace until it is dropped. The harness needs its keyring and its workspace root, and the
// program must have made the workspace.
[[nodiscard]] Result<void> sign_in_test_account(const DriverHarness& harness, talix::test::ScopedEnv& env,
                                                const std::optional<TestSessionTokens>& tokens = std::nullopt);

// A window test that starts with account 7 signed in: the program is
// started once to make its workspace, the account is signed in, and the
// program is started again so it binds the account at start-up.
class SignedInWindowTest : public WindowTest {
protected:
    void SetUp() override;
    // Settings for the program's environment, before it first starts.
    virtual void prepare(HarnessOptions& /*options*/) {}

    talix::test::ScopedEnv m_env;
    // Set by prepare() to sign in with these tokens.
    std::optional<TestSessionTokens> m_session_tokens;
};

}  // namespace talix::e2e
