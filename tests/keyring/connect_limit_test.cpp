// Connecting to the Secret Service on a private bus that has none: the
// credential store fails at once when nobody owns the service's name, and at
// its limit when the owner takes calls and never answers (instead of waiting
// out D-Bus's own time-out of every call). Nothing here runs a keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "keyring/credential_store.h"
#include "support/keyring_session.h"
#include "support/silent_prompter.h"

namespace talix::keyring {
namespace connect_limit_test {

using namespace std::chrono_literals;

TEST(SecretServiceConnect, NoServiceOnTheBusFailsAtOnce) {
    auto bus = talix::test::EmptySessionBus::start();
    ASSERT_TRUE(bus) << bus.error();

    const auto connected = initialize();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), CredentialErrorKind::PlatformFailure);
    EXPECT_TRUE(connected.error().text().starts_with("Platform failure: ")) << connected.error().text();
    // Nothing is remembered: every later use tries again, and fails the same way.
    EXPECT_FALSE(initialize());
    EXPECT_FALSE(linux::Entry::create("talix-test", "nobody"));
}

TEST(SecretServiceConnect, ServiceThatNeverAnswersFailsAtTheLimit) {
    auto bus = talix::test::EmptySessionBus::start();
    ASSERT_TRUE(bus) << bus.error();
    // A second connection owns the Secret Service's name and drops every
    // method call it receives, as a keyring daemon that hangs would.
    talix::test::SilentBusNames silent((*bus)->bus_address(), {"org.freedesktop.secrets"});
    ASSERT_TRUE(silent.owns_all());

    const auto connected = initialize(300ms);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), "Platform failure: the Secret Service did not answer within 300 ms");
}

}  // namespace connect_limit_test
}  // namespace talix::keyring
