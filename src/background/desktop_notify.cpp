#include "background/desktop_notify.h"

#include <gio/gio.h>

#include <string>

#include "background/phone_notifications.h"

namespace talix::background {

Result<void> show_desktop_notification(std::string_view title, std::string_view body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return fail(std::string(NOTIFICATION_FAILED));
    }
    const std::string summary = notification_markup_escape(title);
    const std::string text = notification_markup_escape(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "TALIX OS", 0u, "talix-os", summary.c_str(), text.c_str(), &actions, &hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(NOTIFY_TIMEOUT.count()), nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return fail(std::string(NOTIFICATION_FAILED));
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace talix::background
