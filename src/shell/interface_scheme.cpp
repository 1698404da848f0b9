#include "shell/interface_scheme.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "dispatcher/byte_handoffs.h"
#include "shell/assets/assets.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/shell_config.h"

namespace talix::shell {
namespace {

using UriPtr = CHandle<GUri, g_uri_unref>;

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }
void delete_served(gpointer data) { delete static_cast<shell::assets::ServedAsset*>(data); }

void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Worker side: find and decompress the file for the request's path.
void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto& path = *static_cast<const std::string*>(data);
    auto served = shell::assets::serve_asset(path);
    if (!served) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().c_str());
        return;
    }
    g_task_return_pointer(task, new shell::assets::ServedAsset(std::move(*served)), delete_served);
}

// Main-thread side: hand the file (or the failure) to WebKit.
void finish_request(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    GError* error = nullptr;
    std::unique_ptr<shell::assets::ServedAsset> served(
        static_cast<shell::assets::ServedAsset*>(g_task_propagate_pointer(G_TASK(result), &error)));
    if (!served) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream reads the decompressed bytes in place; the GBytes frees them.
    auto* bytes_owner = new std::string(std::move(served->bytes));
    const auto size = static_cast<gint64>(bytes_owner->size());
    GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(), delete_string, bytes_owner);
    auto stream = adopt_object(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);

    auto response = adopt_object(webkit_uri_scheme_response_new(stream.get(), size));
    const std::string mime_type(served->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
    // The content type again as a header, so fetch() in the page sees it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

using HeldHandoffs = std::shared_ptr<dispatcher::ByteHandoffs>;
void delete_handoffs(gpointer data) { delete static_cast<HeldHandoffs*>(data); }

constexpr const char* HANDOFF_GONE = "This audio was already fetched or has expired.";

// Main-thread side of a handoff: its bytes as one response with their type
// and length, which the page reads as a stream from the first bytes. It reads
// them once: no cache may keep a copy, and there is nothing to ask a range of.
void finish_handoff(WebKitURISchemeRequest* request, std::optional<dispatcher::ByteHandoffs::Handoff> taken) {
    if (!taken) {
        finish_not_found(request, HANDOFF_GONE);
        return;
    }
    auto* bytes_owner = new std::string(std::move(taken->bytes));
    const auto size = static_cast<gint64>(bytes_owner->size());
    GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(), delete_string, bytes_owner);
    auto stream = adopt_object(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = adopt_object(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), taken->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", taken->mime_type.c_str());
    soup_message_headers_set_content_length(headers, size);
    soup_message_headers_replace(headers, "Accept-Ranges", "none");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A request for a reserved path waits, holding a reference to the request,
// until the bytes come (on the thread that made them) or never will; it is
// answered on the main thread either way. When the page went away meanwhile
// WebKit has stopped the request, and finishing it only frees the bytes.
void serve_handoff(WebKitURISchemeRequest* request, dispatcher::ByteHandoffs& handoffs, std::string_view path) {
    g_object_ref(request);
    handoffs.take_when_ready(path, [request](std::optional<dispatcher::ByteHandoffs::Handoff> taken) {
        post_to_main([request, taken = std::move(taken)]() mutable {
            finish_handoff(request, std::move(taken));
            g_object_unref(request);
        });
    });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    if (!is_interface_uri(webkit_uri_scheme_request_get_uri(request))) {
        finish_not_found(request, "This address is not part of the TALIX OS interface.");
        return;
    }
    // The raw path: the serving rules decode percent escapes themselves, and
    // the query and fragment are not part of it.
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& handoffs = *static_cast<HeldHandoffs*>(data);
    if (path != nullptr && std::string_view(path).starts_with(dispatcher::HANDOFF_PATH_PREFIX)) {
        if (handoffs) {
            serve_handoff(request, *handoffs, path);
        } else {
            finish_not_found(request, HANDOFF_GONE);
        }
        return;
    }
    GTask* task = g_task_new(request, nullptr, finish_request, nullptr);
    g_task_set_task_data(task, new std::string(path != nullptr ? path : ""), delete_string);
    g_task_run_in_thread(task, serve_in_thread);
    g_object_unref(task);
}

}  // namespace

void register_interface_scheme(WebKitWebContext* context, std::shared_ptr<dispatcher::ByteHandoffs> handoffs) {
    const std::string scheme(INTERFACE_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                           new HeldHandoffs(std::move(handoffs)), delete_handoffs);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool is_interface_uri(const char* uri) {
    if (uri == nullptr) return false;
    UriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    return scheme != nullptr && g_ascii_strcasecmp(scheme, std::string(INTERFACE_SCHEME).c_str()) == 0 &&
           host != nullptr && std::string_view(host) == INTERFACE_HOST && g_uri_get_userinfo(parsed.get()) == nullptr &&
           g_uri_get_port(parsed.get()) == -1;
}

}  // namespace talix::shell
