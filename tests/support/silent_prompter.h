// SilentPrompter: stands in for the desktop's unlock prompter on a private
// session bus. It owns the prompter's bus names and drops every call, so a
// prompt gnome-keyring opens never completes (a person who leaves it open);
// it counts the prompts begun. Leaving the bus (destruction) ends the prompt
// it held, as a person dismissing it. Header only, for tests that link GIO.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>

namespace talix::test {

// Owns the desktop prompter's bus names and drops every call, so a prompt
// gnome-keyring opens never completes; counts the prompts begun.
class SilentPrompter {
public:
    explicit SilentPrompter(const std::string& address) {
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
        g_dbus_connection_add_filter(m_connection, &drop_calls, &m_begun, nullptr);
        for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
            GVariant* reply = g_dbus_connection_call_sync(
                m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, &error);
            if (reply == nullptr) {
                ADD_FAILURE() << "request " << name << ": " << error->message;
                g_error_free(error);
                return;
            }
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result != 1) ADD_FAILURE() << "not the owner of " << name;
        }
    }
    SilentPrompter(const SilentPrompter&) = delete;
    SilentPrompter& operator=(const SilentPrompter&) = delete;
    // Leaving the bus ends the prompt it held (its caller gets no answer).
    ~SilentPrompter() {
        if (m_connection == nullptr) return;
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    int prompts_begun() const { return m_begun.load(); }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer begun) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const char* member = g_dbus_message_get_member(message);
            if (member != nullptr && std::string_view(member) == "BeginPrompting")
                static_cast<std::atomic<int>*>(begun)->fetch_add(1);
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* m_connection = nullptr;
    std::atomic<int> m_begun{0};
};

}  // namespace talix::test
