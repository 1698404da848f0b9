#include "lib/shell/builtin_operations.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "lib/dispatcher/app_handle.h"
#include "lib/shell/shell_config.h"

namespace talix::shell {
namespace {

using Handler = Result<json::Ordered> (*)(const json::Value& args, const CallingWindow& caller);

struct Operation {
    std::string_view name;
    BuiltinAccess access;
    Handler handler;  // null for refused operations
};

Result<json::Ordered> app_version(const json::Value&, const CallingWindow&) { return json::Ordered(PRODUCT_VERSION); }
Result<json::Ordered> app_name(const json::Value&, const CallingWindow&) { return json::Ordered(PRODUCT_NAME); }
Result<json::Ordered> app_identifier(const json::Value&, const CallingWindow&) {
    return json::Ordered(APPLICATION_ID);
}
Result<json::Ordered> app_shell_version(const json::Value&, const CallingWindow&) {
    return json::Ordered(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                     webkit_get_micro_version()));
}

Result<json::Ordered> window_title(const json::Value&, const CallingWindow& caller) {
    const char* title = gtk_window_get_title(caller.window);
    return json::Ordered(title != nullptr ? title : "");
}
Result<json::Ordered> window_inner_size(const json::Value&, const CallingWindow& caller) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(caller.window, &width, &height);
    json::Ordered size = json::Ordered::object();
    size["width"] = width;
    size["height"] = height;
    return size;
}
Result<json::Ordered> window_is_maximized(const json::Value&, const CallingWindow& caller) {
    return json::Ordered(static_cast<bool>(gtk_window_is_maximized(caller.window)));
}
Result<json::Ordered> window_is_visible(const json::Value&, const CallingWindow& caller) {
    return json::Ordered(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(caller.window))));
}
Result<json::Ordered> window_scale_factor(const json::Value&, const CallingWindow& caller) {
    return json::Ordered(gtk_widget_get_scale_factor(GTK_WIDGET(caller.window)));
}
Result<json::Ordered> window_toggle_maximize(const json::Value&, const CallingWindow& caller) {
    if (gtk_window_is_maximized(caller.window))
        gtk_window_unmaximize(caller.window);
    else
        gtk_window_maximize(caller.window);
    return json::Ordered(nullptr);
}

// {"event": name, "payload": any}: delivered to every interface window.
Result<json::Ordered> event_emit(const json::Value& args, const CallingWindow& caller) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
        args["event"].get_ref<const std::string&>().empty())
        return fail("shell:event.emit needs a non-empty text `event`.");
    json::Ordered payload = args.contains("payload") ? json::Ordered(args["payload"]) : json::Ordered(nullptr);
    caller.app.emit(args["event"].get_ref<const std::string&>(), payload);
    return json::Ordered(nullptr);
}

// Sorted by name for lookup.
constexpr std::array OPERATIONS = std::to_array<Operation>({
    {"shell:app.identifier", BuiltinAccess::allowed, app_identifier},
    {"shell:app.name", BuiltinAccess::allowed, app_name},
    {"shell:app.shell_version", BuiltinAccess::allowed, app_shell_version},
    {"shell:app.version", BuiltinAccess::allowed, app_version},
    {"shell:autostart.disable", BuiltinAccess::refused, nullptr},
    {"shell:autostart.enable", BuiltinAccess::refused, nullptr},
    {"shell:autostart.is_enabled", BuiltinAccess::refused, nullptr},
    {"shell:dialog.ask", BuiltinAccess::refused, nullptr},
    {"shell:dialog.confirm", BuiltinAccess::refused, nullptr},
    {"shell:dialog.message", BuiltinAccess::refused, nullptr},
    {"shell:event.emit", BuiltinAccess::allowed, event_emit},
    {"shell:notification.notify", BuiltinAccess::refused, nullptr},
    {"shell:opener.open_path", BuiltinAccess::refused, nullptr},
    {"shell:opener.open_url", BuiltinAccess::refused, nullptr},
    {"shell:opener.reveal_item_in_dir", BuiltinAccess::refused, nullptr},
    {"shell:window.close", BuiltinAccess::refused, nullptr},
    {"shell:window.hide", BuiltinAccess::refused, nullptr},
    {"shell:window.inner_size", BuiltinAccess::allowed, window_inner_size},
    {"shell:window.is_maximized", BuiltinAccess::allowed, window_is_maximized},
    {"shell:window.is_visible", BuiltinAccess::allowed, window_is_visible},
    {"shell:window.maximize", BuiltinAccess::refused, nullptr},
    {"shell:window.minimize", BuiltinAccess::refused, nullptr},
    {"shell:window.scale_factor", BuiltinAccess::allowed, window_scale_factor},
    {"shell:window.set_fullscreen", BuiltinAccess::refused, nullptr},
    {"shell:window.set_position", BuiltinAccess::refused, nullptr},
    {"shell:window.set_size", BuiltinAccess::refused, nullptr},
    {"shell:window.set_title", BuiltinAccess::refused, nullptr},
    {"shell:window.show", BuiltinAccess::refused, nullptr},
    {"shell:window.title", BuiltinAccess::allowed, window_title},
    {"shell:window.toggle_maximize", BuiltinAccess::allowed, window_toggle_maximize},
    {"shell:window.unmaximize", BuiltinAccess::refused, nullptr},
});

static_assert(std::ranges::is_sorted(OPERATIONS, {}, &Operation::name));

const Operation* find_operation(std::string_view name) {
    auto it = std::ranges::lower_bound(OPERATIONS, name, {}, &Operation::name);
    return it != OPERATIONS.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

std::optional<BuiltinAccess> builtin_operation_access(std::string_view name) {
    const Operation* operation = find_operation(name);
    if (operation == nullptr) return std::nullopt;
    return operation->access;
}

Result<json::Ordered> run_builtin_operation(std::string_view name, const json::Value& args,
                                            const CallingWindow& caller) {
    const Operation* operation = find_operation(name);
    if (operation == nullptr) return fail(fmt::format("Command {} not found", name));
    if (operation->access == BuiltinAccess::refused) return fail(fmt::format("Command {} not allowed by ACL", name));
    return operation->handler(args, caller);
}

}  // namespace talix::shell
