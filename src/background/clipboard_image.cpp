#include "background/clipboard_image.h"

#include <gtk/gtk.h>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "background/x_selection.h"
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

// What a text request hands back past its limit.
struct TextRequest {
    std::promise<ClipboardAnswer> answer;
    std::size_t limit = 0;
};

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(data));
    if (text == nullptr) {
        request->answer.set_value(NoImage{});
        return;
    }
    const std::size_t length = std::strlen(text);
    if (length > request->limit)
        request->answer.set_value(std::runtime_error(x_selection::too_long_sentence(request->limit)));
    else
        request->answer.set_value(std::string(text, length));
}

gboolean request_text_on_main(gpointer data) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text, data);
    return G_SOURCE_REMOVE;
}

// The UTF8_STRING target's bytes as the owner sent them: GTK's own text
// answer makes two more passes over them on the main thread (line ends and
// a copy).
void on_clipboard_utf8(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(data));
    const gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    if (length < 0 || bytes == nullptr)
        request->answer.set_value(NoImage{});
    else if (static_cast<std::size_t>(length) > request->limit)
        request->answer.set_value(std::runtime_error(x_selection::too_long_sentence(request->limit)));
    else
        request->answer.set_value(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

gboolean request_utf8_on_main(gpointer data) {
    gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string("UTF8_STRING"),
                                   on_clipboard_utf8, data);
    return G_SOURCE_REMOVE;
}

// Waits for what a request posted to the main context answers.
Result<std::optional<std::string>> answer_of(std::future<ClipboardAnswer> answer) {
    if (answer.wait_for(CLIPBOARD_ANSWER_LIMIT) != std::future_status::ready) return fail(std::string(CLIPBOARD_TIMEOUT));
    ClipboardAnswer received = answer.get();
    if (std::holds_alternative<NoImage>(received)) return std::nullopt;
    if (auto* failure = std::get_if<std::runtime_error>(&received)) return fail(failure->what());
    return std::get<std::string>(std::move(received));
}

// Posts `request_on` to the main context and waits for its answer.
Result<std::optional<std::string>> ask_main(GSourceFunc request_on) {
    auto request = std::make_unique<ClipboardRequest>();
    auto answer = request->answer.get_future();
    // The request is owned by the main context until GTK's callback takes it.
    g_main_context_invoke(nullptr, request_on, request.release());
    return answer_of(std::move(answer));
}

Result<std::optional<std::string>> ask_main_for_text(GSourceFunc request_on, std::size_t limit) {
    auto request = std::make_unique<TextRequest>();
    request->limit = limit;
    auto answer = request->answer.get_future();
    g_main_context_invoke(nullptr, request_on, request.release());
    return answer_of(std::move(answer));
}

// The X display the window is on, or none on any other kind of display.
gboolean x_display_on_main(gpointer data) {
    std::unique_ptr<ClipboardRequest> request(static_cast<ClipboardRequest*>(data));
    GdkDisplay* display = gdk_display_get_default();
    // By its type's name: GDK's X11 header would bring Xlib's macros in.
    if (display == nullptr || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display")
        request->answer.set_value(NoImage{});
    else
        request->answer.set_value(std::string(gdk_display_get_name(display)));
    return G_SOURCE_REMOVE;
}

// Asked once: the window's display does not change while the program runs.
Result<std::optional<std::string>> x_display() {
    static std::mutex mutex;  // leaf
    static std::optional<std::optional<std::string>> known;
    std::lock_guard lock(mutex);
    // Not kept when the main loop did not answer: asked again next time.
    if (!known) known = TRY(ask_main(x_display_on_main));
    return *known;
}

// An owner's Latin-1 text (the STRING target) as UTF-8, a byte becoming up
// to two.
Result<std::string> latin1_to_utf8(std::string_view latin1, std::size_t limit) {
    std::string out;
    out.reserve(latin1.size());
    for (const char byte : latin1) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            out.push_back(byte);
        } else {
            out.push_back(static_cast<char>(0xC0 | code >> 6));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        if (out.size() > limit) return fail(x_selection::too_long_sentence(limit));
    }
    return out;
}

Result<std::optional<std::string>> read_x_text(const std::string& display, std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + CLIPBOARD_ANSWER_LIMIT;
    auto utf8 = TRY(x_selection::read_clipboard(display, "UTF8_STRING", limit, deadline));
    if (utf8) {
        if (g_utf8_validate(utf8->data(), static_cast<gssize>(utf8->size()), nullptr)) return utf8;
        // What is not UTF-8 in it shows as U+FFFD rather than refusing the rest.
        gchar* valid = g_utf8_make_valid(utf8->data(), static_cast<gssize>(utf8->size()));
        std::string text(valid);
        g_free(valid);
        if (text.size() > limit) return fail(x_selection::too_long_sentence(limit));
        return text;
    }
    auto latin1 = TRY(x_selection::read_clipboard(display, "STRING", limit, deadline));
    if (!latin1) return std::nullopt;
    return TRY(latin1_to_utf8(*latin1, limit));
}

Result<std::optional<std::string>> read_clipboard_image_command() { return read_clipboard_image(); }

}  // namespace

Result<std::optional<std::string>> read_png() { return ask_main(request_on_main); }

Result<std::optional<std::string>> read_text(std::size_t limit) {
    if (auto display = TRY(x_display())) return read_x_text(*display, limit);
    auto utf8 = TRY(ask_main_for_text(request_utf8_on_main, limit));
    // Checked here, off the main thread; an owner without that target, or
    // whose bytes are not UTF-8, is asked through GTK's conversions.
    if (utf8 && g_utf8_validate(utf8->data(), static_cast<gssize>(utf8->size()), nullptr)) return utf8;
    return ask_main_for_text(request_text_on_main, limit);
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
