// SilentBusNames: well-known names on a private session bus whose owner
// takes every call and never answers, as a service that hangs would.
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
#include <utility>
#include <vector>

#include "support/private_bus.h"

namespace talix::test {

// Owns `names` on the bus at `address` and drops every method call sent to
// it; counts the calls to the method `counted`. Leaving the bus
// (destruction) ends the calls it held unanswered. A bus that cannot be
// joined or asked is a test failure.
class SilentBusNames {
public:
    SilentBusNames(const std::string& address, const std::vector<std::string>& names, std::string counted = "")
        : m_counted(std::move(counted)) {
        auto connected = connect_to_bus(address);
        if (!connected) {
            ADD_FAILURE() << "connect to the private bus: " << connected.error();
            return;
        }
        m_connection = *connected;
        g_dbus_connection_add_filter(m_connection, &drop_calls, this, nullptr);
        for (const std::string& name : names) {
            auto owned = own_name(m_connection, name.c_str(), 5000);
            if (!owned) {
                ADD_FAILURE() << "request " << name << ": " << owned.error();
                m_not_owned.push_back(name);
                return;
            }
            if (!*owned) m_not_owned.push_back(name);
        }
    }
    SilentBusNames(const SilentBusNames&) = delete;
    SilentBusNames& operator=(const SilentBusNames&) = delete;
    ~SilentBusNames() {
        if (m_connection == nullptr) return;
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    // The names another connection holds, or that it could not ask for.
    const std::vector<std::string>& not_owned() const { return m_not_owned; }
    bool owns_all() const { return m_connection != nullptr && m_not_owned.empty(); }
    int calls_counted() const { return m_calls.load(); }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            auto* names = static_cast<SilentBusNames*>(self);
            const char* member = g_dbus_message_get_member(message);
            if (!names->m_counted.empty() && member != nullptr && member == names->m_counted)
                names->m_calls.fetch_add(1);
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    const std::string m_counted;
    GDBusConnection* m_connection = nullptr;
    std::vector<std::string> m_not_owned;
    std::atomic<int> m_calls{0};
};

// Owns the desktop prompter's bus names and drops every call, so a prompt
// gnome-keyring opens never completes; counts the prompts begun.
class SilentPrompter {
public:
    explicit SilentPrompter(const std::string& address)
        : m_names(address, {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"},
                  "BeginPrompting") {
        for (const std::string& name : m_names.not_owned()) ADD_FAILURE() << "not the owner of " << name;
    }

    int prompts_begun() const { return m_names.calls_counted(); }

private:
    SilentBusNames m_names;
};

}  // namespace talix::test
