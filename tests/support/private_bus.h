// The two steps a test takes to act on a private session bus of its own: a
// connection that joins the bus, and a well-known name owned through it.
// Header only, for tests that link GIO.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/result.h"

namespace talix::test {

// Takes the message out of `error` and frees it.
inline std::string take_gerror(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// A connection to the bus at `address` that has joined it (said Hello), or
// the bus's answer why not. The caller closes and unrefs it.
inline Result<GDBusConnection*> connect_to_bus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return fail(take_gerror(error));
    return connection;
}

// Asks the bus for `name` on `connection`, never queueing for it: whether
// the connection is now its primary owner, or the bus's error if it did not
// answer within `timeout_ms`.
inline Result<bool> own_name(GDBusConnection* connection, const char* name, int timeout_ms) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail(take_gerror(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner
}

}  // namespace talix::test
