// Counts the method calls this process sends to the Secret Service's
// interfaces over the shared session-bus connection, the one libsecret uses
// (its proxies address the service by its unique name, so the interface is
// what tells the calls apart): the keyring traffic of whatever runs while a
// counter lives. Create it on the test's thread once the keyring session is
// up; its filter runs on GDBus's worker thread. Header only.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace talix::test {

class KeyringCallCounter {
public:
    KeyringCallCounter() {
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << "session bus: " << error->message;
            g_error_free(error);
            return;
        }
        m_filter = g_dbus_connection_add_filter(m_connection, on_message, &m_calls, nullptr);
    }
    ~KeyringCallCounter() {
        if (m_connection == nullptr) return;
        g_dbus_connection_remove_filter(m_connection, m_filter);
        g_object_unref(m_connection);
    }
    KeyringCallCounter(const KeyringCallCounter&) = delete;
    KeyringCallCounter& operator=(const KeyringCallCounter&) = delete;

    std::uint64_t calls() const { return m_calls.load(); }

private:
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const gchar* interface = g_dbus_message_get_interface(message);
        if (interface != nullptr && g_str_has_prefix(interface, "org.freedesktop.Secret."))
            static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
        return message;
    }

    GDBusConnection* m_connection = nullptr;
    guint m_filter = 0;
    std::atomic<std::uint64_t> m_calls{0};
};

}  // namespace talix::test
