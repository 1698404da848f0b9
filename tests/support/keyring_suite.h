// The base of test suites whose cases share one private keyring session:
// started once before the suite's first case, ended after its last. A case
// calls require_keyring() first, so a keyring that could not start fails
// each case with the reason instead of crashing it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/keyring_session.h"

namespace talix::test {

class KeyringSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto session = KeyringSession::start();
        if (session)
            s_keyring = std::move(*session);
        else
            s_keyring_error = session.error();
    }
    static void TearDownTestSuite() { s_keyring.reset(); }

    static void require_keyring() { ASSERT_TRUE(s_keyring) << s_keyring_error; }

    static inline std::unique_ptr<KeyringSession> s_keyring;
    static inline std::string s_keyring_error;
};

}  // namespace talix::test
