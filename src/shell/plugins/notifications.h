// Desktop notifications: a title and a body shown by the session's
// notification service. Sent through the running GApplication (GNotification)
// when this process has registered one, else through notify-send started by
// the clean host launcher. Any thread may call notify(); it never waits for
// the notification service, so the GTK main thread is not held up (GLib asks
// the bus once, on the first notification, which service the session runs:
// one short round trip to the bus itself).
#pragma once

#include <string_view>

#include "base/result.h"

namespace talix::shell::plugins {

// Which way notify() sends a notification at this moment.
enum class NotificationRoute {
    // The default GApplication is registered as the primary instance and has
    // an application id: g_application_send_notification on its main context.
    Application,
    // `notify-send -- <title> [<body>]`, left to run on its own. Title and
    // body are then on a command line that other local users can read, so
    // notifications must never carry secrets.
    NotifySend,
};

[[nodiscard]] NotificationRoute current_notification_route();

// Shows a notification. The title must hold something other than white
// space; title and body must be UTF-8 without NUL bytes. Fails when
// notify-send is needed and cannot be started. Success means the notification
// was handed over; whether a notification service shows it is not observed.
[[nodiscard]] Result<void> notify(std::string_view title, std::string_view body);

}  // namespace talix::shell::plugins
