#include "background/provider_oauth_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "background/companion.h"

namespace talix::background {

namespace {

// The open window. Touched on the main thread only.
struct SignInWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    ProviderOAuthWindowSpec spec;
};
SignInWindow* g_window = nullptr;

std::mutex g_opener_mutex;
SystemBrowserOpener g_opener;

// Runs `task` later on the main context, whichever thread asks.
void post(std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_context() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* record = static_cast<SignInWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    // The handler may close the window; keep the callback alive meanwhile.
    const auto navigation = record->spec.navigation;
    const bool allowed = navigation && navigation(url);
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The window opens no others: a page's new window loads here.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, url.c_str());
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

// A certificate the system does not trust loads only when the extra
// authority vouches for it and its name matches the host.
gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
    auto* record = static_cast<SignInWindow*>(data);
    if (!record->spec.extra_ca_file || failing_uri == nullptr) return FALSE;
    GUri* parsed = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return FALSE;
    const std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    if (host.empty()) return FALSE;
    GTlsCertificate* authority =
        g_tls_certificate_new_from_file(record->spec.extra_ca_file->c_str(), nullptr);
    if (authority == nullptr) return FALSE;
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 0);
    const GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, identity, authority);
    g_object_unref(identity);
    g_object_unref(authority);
    if (flags != 0) return FALSE;
    webkit_web_context_allow_tls_certificate_for_host(record->context, certificate, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<SignInWindow*>(data);
    const auto close_requested = record->spec.close_requested;
    if (close_requested) close_requested();
    // The close itself is never prevented.
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<SignInWindow*>(data);
    if (g_window == record) g_window = nullptr;
    g_object_unref(record->context);
    delete record;
}

Result<void> build(ProviderOAuthWindowSpec spec) {
    if (g_window != nullptr) gtk_widget_destroy(g_window->window);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(spec.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-ephemeral", TRUE, nullptr));
    g_object_unref(content);
    if (view == nullptr) {
        g_object_unref(context);
        return fail("the web view could not be created");
    }

    auto* record = new SignInWindow{.context = context, .spec = std::move(spec)};
    record->view = view;
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(record->window);
    gtk_window_set_title(window, record->spec.title.c_str());
    gtk_window_set_default_size(window, PROVIDER_OAUTH_WINDOW_WIDTH, PROVIDER_OAUTH_WINDOW_HEIGHT);
    GdkGeometry geometry{};
    geometry.min_width = PROVIDER_OAUTH_WINDOW_MIN_WIDTH;
    geometry.min_height = PROVIDER_OAUTH_WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_role(window, "provider-oauth");
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), record);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), record);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), record);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), record);
    g_window = record;

    gtk_widget_show_all(record->window);
    webkit_web_view_load_uri(view, record->spec.uri.c_str());
    return {};
}

}  // namespace

Result<void> open_provider_oauth_window(ProviderOAuthWindowSpec spec) {
    if (on_main_context()) return build(std::move(spec));
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    post([promise, spec = std::move(spec)]() mutable { promise->set_value(build(std::move(spec))); });
    if (answer.wait_for(std::chrono::seconds(PROVIDER_OAUTH_WINDOW_BUILD_WAIT_SECONDS)) !=
        std::future_status::ready) {
        return fail("the application did not answer in time");
    }
    return answer.get();
}

bool provider_oauth_window_open() { return g_window != nullptr; }

void run_script_in_provider_oauth_window(std::string script) {
    post([script = std::move(script)] {
        if (g_window == nullptr) return;
        webkit_web_view_evaluate_javascript(g_window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

void close_provider_oauth_window(dispatcher::AppHandle&) {
    post([] {
        // The close request reaches the window's close handler as a user's
        // close does.
        if (g_window != nullptr) gtk_window_close(GTK_WINDOW(g_window->window));
    });
}

void close_provider_oauth_window_of(std::shared_ptr<const void> owner) {
    post([owner = std::move(owner)] {
        if (g_window != nullptr && owner != nullptr && g_window->spec.owner == owner)
            gtk_window_close(GTK_WINDOW(g_window->window));
    });
}

void register_system_browser_opener(SystemBrowserOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

Result<void> open_in_system_browser(std::string_view url) {
    SystemBrowserOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    if (!opener) {
        std::fputs("talix: no system browser opener is registered\n", stderr);
        std::abort();
    }
    return opener(url);
}

}  // namespace talix::background
