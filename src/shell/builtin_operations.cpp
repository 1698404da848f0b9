#include "shell/builtin_operations.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>

#include "dispatcher/app_handle.h"
#include "shell/shell_config.h"
#include "shell/plugins/file_dialog.h"
#include "shell/shell_plugins.h"
#include "shell/window_zoom.h"

namespace talix::shell {
namespace {

using Handler = Result<json::Ordered> (*)(const json::Value& args, const CallingWindow& caller);
// Operations that answer later (the user's choice in a dialog).
using DeferredHandler = void (*)(const json::Value& args, const CallingWindow& caller, BuiltinDone done);

struct Operation {
    std::string_view name;
    BuiltinAccess access;
    Handler handler = nullptr;           // for allowed operations answering at once
    DeferredHandler deferred = nullptr;  // for allowed operations answering later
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

Result<json::Ordered> window_zoom(const json::Value&, const CallingWindow& caller) {
    return json::Ordered(webkit_web_view_get_zoom_level(caller.view));
}
// {"level": number}: the calling window's zoom, kept for the next start;
// answers the level set (within MIN_ZOOM..MAX_ZOOM).
Result<json::Ordered> window_set_zoom(const json::Value& args, const CallingWindow& caller) {
    if (!args.is_object() || !args.contains("level") || !args["level"].is_number())
        return fail("shell:window.set_zoom needs a number `level`.");
    const double level = bounded_zoom(args["level"].get<double>());
    webkit_web_view_set_zoom_level(caller.view, level);
    TRY(save_zoom(zoom_settings_file(), level));
    return json::Ordered(level);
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

// {"title"?, "defaultName"?, "directory"?: bool, "filters"?: [{"name", "extensions": [..]}]}
Result<plugins::FileDialogOptions> read_dialog_options(const json::Value& args, plugins::FileDialogOptions::Mode mode,
                                                       const CallingWindow& caller) {
    plugins::FileDialogOptions options;
    options.mode = mode;
    options.parent = caller.window;
    if (args.is_null()) return options;
    if (!args.is_object()) return fail("The file dialog options must be an object.");
    try {
        if (args.contains("title")) options.title = args.at("title").get<std::string>();
        if (args.contains("defaultName")) options.default_name = args.at("defaultName").get<std::string>();
        if (mode == plugins::FileDialogOptions::Mode::OpenFile && args.value("directory", false))
            options.mode = plugins::FileDialogOptions::Mode::OpenFolder;
        if (args.contains("filters")) {
            for (const auto& filter : args.at("filters"))
                options.filters.push_back({filter.at("name").get<std::string>(),
                                           filter.at("extensions").get<std::vector<std::string>>()});
        }
    } catch (const nlohmann::json::exception&) {
        return fail("The file dialog options are not of the expected shape.");
    }
    return options;
}

void run_file_dialog(const json::Value& args, const CallingWindow& caller, plugins::FileDialogOptions::Mode mode,
                     BuiltinDone done) {
    auto options = read_dialog_options(args, mode, caller);
    if (!options) return done(fail(options.error()));
    auto dialog = caller.plugins.file_dialog(*options);
    if (!dialog) return done(fail(dialog.error()));
    // The dialog owns itself until it is answered.
    std::shared_ptr<plugins::FileDialog> held(std::move(*dialog));
    held->show([held, done = std::move(done)](plugins::FileDialogResult chosen) mutable {
        if (!chosen) {
            done(fail(chosen.error()));
        } else {
            done(*chosen ? json::Ordered((*chosen)->string()) : json::Ordered(nullptr));
        }
        // Released after this callback returns.
        g_idle_add_once([](gpointer box) { delete static_cast<std::shared_ptr<plugins::FileDialog>*>(box); },
                        new std::shared_ptr<plugins::FileDialog>(std::move(held)));
    });
}

void dialog_open(const json::Value& args, const CallingWindow& caller, BuiltinDone done) {
    run_file_dialog(args, caller, plugins::FileDialogOptions::Mode::OpenFile, std::move(done));
}
void dialog_save(const json::Value& args, const CallingWindow& caller, BuiltinDone done) {
    run_file_dialog(args, caller, plugins::FileDialogOptions::Mode::SaveFile, std::move(done));
}

// The picture on the desktop's clipboard, as a PNG: {"name", "data"
// (base64)}, or null when the clipboard holds none. A pasted picture reaches
// the page as an empty paste (the web view hands it no file), so the page
// asks here when a paste carries neither a file nor text.
void clipboard_read_image(const json::Value&, const CallingWindow& caller, BuiltinDone done) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(caller.window), GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(
        clipboard,
        [](GtkClipboard*, GdkPixbuf* picture, gpointer box) {
            const std::unique_ptr<BuiltinDone> answer(static_cast<BuiltinDone*>(box));
            if (picture == nullptr) return (*answer)(json::Ordered(nullptr));
            gchar* bytes = nullptr;
            gsize size = 0;
            GError* error = nullptr;
            if (!gdk_pixbuf_save_to_buffer(picture, &bytes, &size, "png", &error, nullptr)) {
                if (error != nullptr) g_error_free(error);
                return (*answer)(fail("The picture on the clipboard could not be read. Copy it again."));
            }
            gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
            g_free(bytes);
            json::Ordered out = json::Ordered::object();
            out["name"] = "Pasted image.png";
            out["data"] = encoded;
            g_free(encoded);
            (*answer)(std::move(out));
        },
        new BuiltinDone(std::move(done)));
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
    {"shell:clipboard.read_image", BuiltinAccess::allowed, nullptr, clipboard_read_image},
    {"shell:dialog.ask", BuiltinAccess::refused, nullptr},
    {"shell:dialog.confirm", BuiltinAccess::refused, nullptr},
    {"shell:dialog.message", BuiltinAccess::refused, nullptr},
    {"shell:dialog.open", BuiltinAccess::allowed, nullptr, dialog_open},
    {"shell:dialog.save", BuiltinAccess::allowed, nullptr, dialog_save},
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
    {"shell:window.set_zoom", BuiltinAccess::allowed, window_set_zoom},
    {"shell:window.show", BuiltinAccess::refused, nullptr},
    {"shell:window.title", BuiltinAccess::allowed, window_title},
    {"shell:window.toggle_maximize", BuiltinAccess::allowed, window_toggle_maximize},
    {"shell:window.unmaximize", BuiltinAccess::refused, nullptr},
    {"shell:window.zoom", BuiltinAccess::allowed, window_zoom},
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

void run_builtin_operation(std::string_view name, const json::Value& args, const CallingWindow& caller,
                           BuiltinDone done) {
    const Operation* operation = find_operation(name);
    if (operation == nullptr) return done(fail(fmt::format("Command {} not found", name)));
    if (operation->access == BuiltinAccess::refused)
        return done(fail(fmt::format("Command {} not allowed by ACL", name)));
    if (operation->deferred != nullptr) return operation->deferred(args, caller, std::move(done));
    done(operation->handler(args, caller));
}

}  // namespace talix::shell
