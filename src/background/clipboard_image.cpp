#include "background/clipboard_image.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <variant>

#include "crypto/base64.h"

namespace talix::clipboard_image {

namespace {

struct NoImage {};
using ClipboardAnswer = std::variant<NoImage, std::string, std::runtime_error>;

// The sending end of the one-shot channel; a send after the waiting side
// gave up is dropped.
struct ClipboardRequest {
    std::promise<ClipboardAnswer> answer;
};

void on_clipboard_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(data));
    if (pixbuf == nullptr) {
        request->answer.set_value(NoImage{});
        return;
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        request->answer.set_value(std::runtime_error("The clipboard image could not be read: " + message));
        return;
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    request->answer.set_value(std::move(bytes));
}

gboolean request_on_main(gpointer data) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(clipboard, on_clipboard_image, data);
    return G_SOURCE_REMOVE;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(data));
    if (text == nullptr)
        request->answer.set_value(NoImage{});
    else
        request->answer.set_value(std::string(text));
}

gboolean request_text_on_main(gpointer data) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text, data);
    return G_SOURCE_REMOVE;
}

// The UTF8_STRING target's bytes as the owner sent them: GTK's own text
// answer makes two more passes over them on the main thread (line ends and
// a copy), which for a paste of 16 MiB stall the window's frames.
void on_clipboard_utf8(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(data));
    const gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    if (length < 0 || bytes == nullptr)
        request->answer.set_value(NoImage{});
    else
        request->answer.set_value(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

gboolean request_utf8_on_main(gpointer data) {
    gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string("UTF8_STRING"),
                                   on_clipboard_utf8, data);
    return G_SOURCE_REMOVE;
}

// Posts `request_on` to the main context and waits for its answer.
Result<std::optional<std::string>> ask_main(GSourceFunc request_on) {
    auto request = std::make_unique<ClipboardRequest>();
    auto answer = request->answer.get_future();
    // The request is owned by the main context until GTK's callback takes it.
    g_main_context_invoke(nullptr, request_on, request.release());
    if (answer.wait_for(CLIPBOARD_ANSWER_LIMIT) != std::future_status::ready) return fail(std::string(CLIPBOARD_TIMEOUT));
    ClipboardAnswer received = answer.get();
    if (std::holds_alternative<NoImage>(received)) return std::nullopt;
    if (auto* failure = std::get_if<std::runtime_error>(&received)) return fail(failure->what());
    return std::get<std::string>(std::move(received));
}

Result<std::optional<std::string>> read_clipboard_image_command() { return read_clipboard_image(); }

}  // namespace

Result<std::optional<std::string>> read_png() { return ask_main(request_on_main); }

Result<std::optional<std::string>> read_text() {
    auto utf8 = TRY(ask_main(request_utf8_on_main));
    // Checked here, off the main thread; an owner without that target, or
    // whose bytes are not UTF-8, is asked through GTK's conversions.
    if (utf8 && g_utf8_validate(utf8->data(), static_cast<gssize>(utf8->size()), nullptr)) return utf8;
    return ask_main(request_text_on_main);
}

Result<std::optional<std::string>> read_clipboard_image() {
    auto png = TRY(read_png());
    if (!png) return std::nullopt;
    return crypto::base64_encode(*png);
}

dispatcher::CommandTable command_table() {
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&read_clipboard_image_command>("read_clipboard_image", on_blocking_pool));
    return table;
}

}  // namespace talix::clipboard_image
