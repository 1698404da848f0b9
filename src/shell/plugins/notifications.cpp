#include "shell/plugins/notifications.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <string>

#include "host_process/host_process.h"
#include "shell/plugins/glib_handles.h"

namespace talix::shell::plugins {
namespace {

bool is_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool has_visible_text(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

struct PendingNotification {
    GObjectPtr<GApplication> app;
    std::string title;
    std::string body;
};

gboolean send_on_main_context(gpointer data) {
    auto* pending = static_cast<PendingNotification*>(data);
    // The application may have quit between the post and this moment.
    if (g_application_get_is_registered(pending->app.get()) && !g_application_get_is_remote(pending->app.get())) {
        GObjectPtr<GNotification> notification(g_notification_new(pending->title.c_str()));
        if (!pending->body.empty()) g_notification_set_body(notification.get(), pending->body.c_str());
        g_application_send_notification(pending->app.get(), nullptr, notification.get());
    }
    return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) { delete static_cast<PendingNotification*>(data); }

GApplication* primary_application() {
    GApplication* app = g_application_get_default();
    if (app == nullptr || g_application_get_application_id(app) == nullptr) return nullptr;
    if (!g_application_get_is_registered(app) || g_application_get_is_remote(app)) return nullptr;
    return app;
}

}  // namespace

NotificationRoute current_notification_route() {
    return primary_application() != nullptr ? NotificationRoute::Application : NotificationRoute::NotifySend;
}

Result<void> notify(std::string_view title, std::string_view body) {
    if (!has_visible_text(title)) return fail("A notification needs a title.");
    if (!is_text(title) || !is_text(body)) return fail("A notification's text must be UTF-8 without NUL characters.");

    if (GApplication* app = primary_application()) {
        // GApplication belongs to the thread that runs its main context; from
        // that thread the notification goes out at once, from others it is
        // queued there.
        g_object_ref(app);
        auto* pending = new PendingNotification{GObjectPtr<GApplication>(app), std::string(title), std::string(body)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_on_main_context, pending, free_pending);
        return {};
    }

    process::Command command = host_process::host_command("notify-send");
    // "--" ends the options, so a title that starts with "-" stays a title.
    command.arg("--").arg(std::string(title));
    if (!body.empty()) command.arg(std::string(body));
    command.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null());
    auto child = command.spawn();
    if (!child.has_value())
        return fail(fmt::format("Desktop notifications are not available: notify-send could not be started ({}).",
                                child.error()));
    child->detach();
    return {};
}

}  // namespace talix::shell::plugins
