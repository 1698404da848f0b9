// Connecting to the Secret Service on a private bus that has none: the
// credential store fails at once when nobody owns the service's name, and at
// its limit when the owner takes calls and never answers (instead of waiting
// out D-Bus's own time-out of every call). Nothing here runs a keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "keyring/credential_store.h"
#include "support/keyring_session.h"

namespace talix::keyring {
namespace connect_limit_test {

using namespace std::chrono_literals;

// A second connection to the bus that owns the Secret Service's name and
// drops every method call it receives, as a keyring daemon that hangs would.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& address) {
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_connection == nullptr) {
            ADD_FAILURE() << "connect to the private bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(m_connection, &drop_calls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "request the Secret Service name: " << error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        m_owner = result == 1;  // primary owner
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    ~SilentSecretService() {
        if (m_connection == nullptr) return;
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    bool owns_name() const { return m_owner; }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* m_connection = nullptr;
    bool m_owner = false;
};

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
    SilentSecretService silent((*bus)->bus_address());
    ASSERT_TRUE(silent.owns_name());

    const auto connected = initialize(300ms);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), "Platform failure: the Secret Service did not answer within 300 ms");
}

}  // namespace connect_limit_test
}  // namespace talix::keyring
