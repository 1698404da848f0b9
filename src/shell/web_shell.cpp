#include "shell/web_shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/thread.h"
#include "base/json.h"
#include "shell/assets/asset_table.h"
#include "dispatcher/argument_text.h"
#include "dispatcher/dispatcher.h"
#include "shell/bridge.h"
#include "shell/builtin_operations.h"
#include "shell/gobject_ptr.h"
#include "shell/interface_scheme.h"
#include "shell/main_thread.h"
#include "shell/render_path.h"
#include "shell/shell_plugins.h"
#include "shell/window_zoom.h"

namespace talix::shell {
namespace {

// Labels of the open windows, so any thread can ask whether one is open
// without touching GTK. Changed on the main thread only.
class OpenLabels {
public:
    void add(std::string label) {
        std::lock_guard lock(m_mutex);
        m_labels.push_back(std::move(label));
    }
    void remove(std::string_view label) {
        std::lock_guard lock(m_mutex);
        std::erase(m_labels, label);
    }
    bool contains(std::string_view label) const {
        std::lock_guard lock(m_mutex);
        return std::ranges::find(m_labels, label) != m_labels.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_labels;
};

// Runs `task` now when on the main thread, otherwise posts it there.
void run_on_main(dispatcher::Task task) {
    if (on_main_thread())
        task();
    else
        post_to_main(std::move(task));
}

}  // namespace

// One open window. Owned by the shell; GTK owns the widgets until the window
// is destroyed, which removes this record.
struct ShellWindow {
    WebShell::Impl* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds the web view and, above it, the window's child views.
    GtkWidget* overlay = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    PageTrust trust;
    NavigationScope navigation = NavigationScope::interface_only;
    // A page window: an outside page in the page context, without a bridge.
    bool outside_page = false;
};

// A child view over a rectangle of an interface window, destroyed with it.
struct ShellChildView {
    std::string label;
    ShellWindow* owner = nullptr;
    WebKitWebView* view = nullptr;
    GdkRectangle rect{};
};

struct WebShell::Impl {
    std::shared_ptr<const dispatcher::Dispatcher> dispatcher;
    WebShell::Options options;
    std::shared_ptr<const ShellPlugins> plugins;
    GObjectPtr<WebKitWebContext> context;
    UserScriptPtr bootstrap;
    // Outside pages (page windows, child views) live in a context of their
    // own: ephemeral, without the interface scheme, never automated, so they
    // share no storage with the interface and cannot reach it.
    GObjectPtr<WebKitWebContext> page_context;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::vector<std::unique_ptr<ShellChildView>> children;
    std::shared_ptr<OpenLabels> labels = std::make_shared<OpenLabels>();
    std::shared_ptr<OpenLabels> child_labels = std::make_shared<OpenLabels>();
    std::shared_ptr<dispatcher::AppHandle> app;
    // While a setup step runs under serve_windows_while: the commands the
    // pages may still call, and the calls held until release_held_commands.
    // Main thread only.
    bool serving = false;
    bool holding = false;
    std::vector<std::string> answered;
    std::vector<dispatcher::Invocation> held;
    // Interface windows paint into themselves without WebKit's compositor:
    // on software GL the compositor costs seconds of CPU for an unchanged
    // screen, and these pages use nothing that needs it (no WebGL, video or
    // 3D transforms). With a GPU the compositor stays.
    bool paint_without_compositor = false;
    // The script context WebKit reads the pages' calls into. WebKit drops it
    // ten seconds after making it unless someone else holds it, and makes a
    // new one at the next call: each round tears down and builds a whole
    // JavaScript machine on the main thread (milliseconds, and the allocator's
    // scavenger after it). Held from the first call for the shell's life, it
    // is made once. Main thread only.
    GObjectPtr<JSCContext> message_context;

    ~Impl();
    ShellWindow* find(std::string_view label) const;
    ShellChildView* find_child(std::string_view label) const;
    Result<ShellWindow*> open(const WindowDefinition& definition);
    Result<ShellWindow*> open_page(const dispatcher::PageWindowRequest& request);
    Result<void> add_child(std::string_view window_label, std::string_view label, std::string_view url,
                           const dispatcher::ViewBounds& bounds);
    WebKitWebView* new_page_view();
    void forget(ShellWindow* window);
    void emit_script(const std::string& script);
};

namespace {

// How long a worker waits for the main thread to carry out a window
// request. The main loop answers at once unless it has stopped (the program
// is ending while its executor drains), so the wait must end by itself.
constexpr std::chrono::seconds MAIN_THREAD_ANSWER_LIMIT{10};

// Runs `work` on the main thread and answers its result: at once on the main
// thread, otherwise posted there and waited for. A task the main loop drops
// unrun, or does not reach in time, answers `dropped`.
Result<void> on_main_and_wait(std::function<Result<void>()> work, std::string dropped) {
    if (on_main_thread()) return work();
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    try {
        if (answer.wait_for(MAIN_THREAD_ANSWER_LIMIT) != std::future_status::ready) return fail(std::move(dropped));
        return answer.get();
    } catch (const std::future_error&) {
        return fail(std::move(dropped));
    }
}

std::string not_open_sentence(std::string_view label) {
    return fmt::format("The TALIX OS window {} is not open.", label);
}

// A window as commands see it. Each request acts on the main thread and
// answers what it did there; a closed window fails it.
class ShellWindowHandle final : public dispatcher::WindowHandle {
public:
    ShellWindowHandle(std::weak_ptr<WebShell::Impl> shell, std::string label)
        : m_shell(std::move(shell)), m_label(std::move(label)) {}

    std::string label() const override { return m_label; }
    Result<void> show() override {
        return request([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
    }
    Result<void> unminimize() override {
        return request([](GtkWindow* window) { gtk_window_deiconify(window); });
    }
    Result<void> set_focus() override {
        // Presenting also raises and unminimises the window, which is what a
        // user expects from a window that takes the focus.
        return request([](GtkWindow* window) { gtk_window_present(window); });
    }
    Result<void> set_title(std::string_view title) override {
        return request([title = std::string(title)](GtkWindow* window) { gtk_window_set_title(window, title.c_str()); });
    }
    Result<void> hide() override {
        return request([](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
    }

private:
    using Action = std::function<void(GtkWindow*)>;

    static Result<void> act(const std::weak_ptr<WebShell::Impl>& shell, const std::string& label, const Action& action) {
        auto owner = shell.lock();
        ShellWindow* window = owner ? owner->find(label) : nullptr;
        if (window == nullptr) return fail(not_open_sentence(label));
        action(GTK_WINDOW(window->window));
        return {};
    }

    Result<void> request(Action action) {
        return on_main_and_wait([shell = m_shell, label = m_label, action = std::move(action)] {
                                    return act(shell, label, action);
                                },
                                not_open_sentence(m_label));
    }

    std::weak_ptr<WebShell::Impl> m_shell;
    std::string m_label;
};

std::string no_child_view_sentence(std::string_view label) {
    return fmt::format("The TALIX OS view {} does not exist.", label);
}

// Whole logical pixels of a rectangle; the caller has clamped it.
GdkRectangle view_rect(const dispatcher::ViewBounds& bounds) {
    return GdkRectangle{.x = static_cast<int>(bounds.x),
                        .y = static_cast<int>(bounds.y),
                        .width = std::max(1, static_cast<int>(bounds.width)),
                        .height = std::max(1, static_cast<int>(bounds.height))};
}

// A child view as commands see it; requests act on the main thread.
class ShellChildViewHandle final : public dispatcher::ChildViewHandle {
public:
    ShellChildViewHandle(std::weak_ptr<WebShell::Impl> shell, std::string label)
        : m_shell(std::move(shell)), m_label(std::move(label)) {}

    std::string label() const override { return m_label; }
    Result<void> set_bounds(const dispatcher::ViewBounds& bounds) override {
        return request([rect = view_rect(bounds)](ShellChildView& child) {
            child.rect = rect;
            gtk_widget_queue_resize(child.owner->overlay);
        });
    }
    Result<void> navigate(std::string_view url) override {
        return request([url = std::string(url)](ShellChildView& child) {
            webkit_web_view_load_uri(child.view, url.c_str());
        });
    }
    Result<void> show() override {
        return request([](ShellChildView& child) { gtk_widget_show(GTK_WIDGET(child.view)); });
    }
    Result<void> hide() override {
        return request([](ShellChildView& child) { gtk_widget_hide(GTK_WIDGET(child.view)); });
    }

private:
    using Action = std::function<void(ShellChildView&)>;

    Result<void> request(Action action) {
        return on_main_and_wait(
            [shell = m_shell, label = m_label, action = std::move(action)]() -> Result<void> {
                auto owner = shell.lock();
                ShellChildView* child = owner ? owner->find_child(label) : nullptr;
                if (child == nullptr) return fail(no_child_view_sentence(label));
                action(*child);
                return {};
            },
            no_child_view_sentence(m_label));
    }

    std::weak_ptr<WebShell::Impl> m_shell;
    std::string m_label;
};

class ShellAppHandle final : public dispatcher::AppHandle {
public:
    ShellAppHandle(std::weak_ptr<WebShell::Impl> shell, std::shared_ptr<OpenLabels> labels,
                   std::shared_ptr<OpenLabels> child_labels)
        : m_shell(std::move(shell)), m_labels(std::move(labels)), m_child_labels(std::move(child_labels)) {}

    void emit(std::string_view event, const json::Ordered& payload) override {
        auto name = json::write_compact(json::Ordered(std::string(event)));
        auto body = json::write_compact(payload);
        // A payload with no JSON form cannot reach a page; emitting reports
        // nothing, so it is dropped.
        if (!name || !body) return;
        // JSON text is a JavaScript expression, so both go into the call as is.
        std::string script = fmt::format("window.__talixEmit&&window.__talixEmit({},{});", *name, *body);
        run_on_main([shell = m_shell, script = std::move(script)] {
            if (auto owner = shell.lock()) owner->emit_script(script);
        });
    }

    void serve_windows_while(const std::function<void()>& work,
                             std::span<const std::string_view> answered) override {
        auto owner = m_shell.lock();
        // A step inside a served one runs in place.
        if (!owner || !on_main_thread() || owner->serving) return work();
        owner->serving = true;
        owner->holding = true;
        owner->answered.assign(answered.begin(), answered.end());
        std::atomic<bool> done{false};
        std::exception_ptr failed;
        {
            std::jthread worker = start_named_thread("talix-setup-step", [&] {
                try {
                    work();
                } catch (...) {
                    failed = std::current_exception();
                }
                done.store(true, std::memory_order_release);
                g_main_context_wakeup(nullptr);
            });
            // The windows' events, their pages' loads and the commands let
            // through are served here until the step has ended.
            while (!done.load(std::memory_order_acquire)) g_main_context_iteration(nullptr, TRUE);
        }
        owner->serving = false;
        if (failed) std::rethrow_exception(failed);
    }

    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view label) override {
        if (!m_labels->contains(label)) return nullptr;
        return std::make_shared<ShellWindowHandle>(m_shell, std::string(label));
    }

    Result<void> open_window(const dispatcher::WindowRequest& request) override {
        // Only a page of the interface: the address is built here from the
        // program's own origin, never taken whole from the caller.
        std::string uri = fmt::format("{}://{}/{}", INTERFACE_SCHEME, INTERFACE_HOST, request.page);
        return on_main_and_wait(
            [shell = m_shell, request, uri = std::move(uri)]() -> Result<void> {
                auto owner = shell.lock();
                if (!owner) return fail("TALIX OS is closing.");
                const WindowDefinition definition{.label = request.label,
                                                  .title = request.title,
                                                  .uri = uri,
                                                  .width = request.width,
                                                  .height = request.height,
                                                  .min_width = request.min_width,
                                                  .min_height = request.min_height};
                TRY(owner->open(definition));
                return {};
            },
            "TALIX OS is closing.");
    }

    Result<void> open_page_window(const dispatcher::PageWindowRequest& request) override {
        return on_main_and_wait(
            [shell = m_shell, request]() -> Result<void> {
                auto owner = shell.lock();
                if (!owner) return fail("TALIX OS is closing.");
                TRY(owner->open_page(request));
                return {};
            },
            "TALIX OS is closing.");
    }

    Result<void> navigate_page_window(std::string_view label, std::string_view url) override {
        return on_main_and_wait(
            [shell = m_shell, label = std::string(label), url = std::string(url)]() -> Result<void> {
                auto owner = shell.lock();
                ShellWindow* window = owner ? owner->find(label) : nullptr;
                if (window == nullptr) return fail(not_open_sentence(label));
                if (!window->outside_page)
                    return fail(fmt::format("The TALIX OS window {} does not show an outside page.", label));
                webkit_web_view_load_uri(window->view, url.c_str());
                return {};
            },
            not_open_sentence(label));
    }

    std::shared_ptr<dispatcher::ChildViewHandle> child_view(std::string_view label) override {
        if (!m_child_labels->contains(label)) return nullptr;
        return std::make_shared<ShellChildViewHandle>(m_shell, std::string(label));
    }

    Result<void> add_child_view(std::string_view window_label, std::string_view label, std::string_view url,
                                const dispatcher::ViewBounds& bounds) override {
        return on_main_and_wait(
            [shell = m_shell, window_label = std::string(window_label), label = std::string(label),
             url = std::string(url), bounds]() -> Result<void> {
                auto owner = shell.lock();
                if (!owner) return fail("TALIX OS is closing.");
                return owner->add_child(window_label, label, url, bounds);
            },
            "TALIX OS is closing.");
    }

private:
    std::weak_ptr<WebShell::Impl> m_shell;
    std::shared_ptr<OpenLabels> m_labels;
    std::shared_ptr<OpenLabels> m_child_labels;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!window->owner->message_context && message != nullptr)
        window->owner->message_context = retain_object(jsc_value_get_context(message));
    // Only the interface may reach the core; every other page (an outside
    // site, about:blank, a data: document) is refused before the call is read.
    if (!window->trust.answers_calls()) {
        webkit_script_message_reply_return_error_message(reply, std::string(BRIDGE_REFUSED_SENTENCE).c_str());
        return TRUE;
    }
    auto call = read_script_call(message);
    if (!call) {
        webkit_script_message_reply_return_error_message(reply, call.error().c_str());
        return TRUE;
    }
    if (call->command.starts_with(BUILTIN_OPERATION_PREFIX)) {
        // The shell's own operations, under the window permission set.
        auto sink = std::make_shared<dispatcher::ReplySink>(make_reply_sink(reply, call->command));
        json::Value args = json::Value::object();
        if (const auto* value = std::get_if<json::Value>(&call->arguments)) args = *value;
        if (const auto* text = std::get_if<dispatcher::ArgumentText>(&call->arguments)) {
            auto read = dispatcher::read_arguments_text(text->text, {});
            if (!read) {
                (*sink)(dispatcher::ReplyStatus::rejected, json::Ordered(read.error()));
                return TRUE;
            }
            args = std::move(*read);
        }
        run_builtin_operation(call->command, args,
                              {GTK_WINDOW(window->window), window->view, *window->owner->app,
                               *window->owner->plugins},
                              [sink](Result<json::Ordered> answer) {
                                  if (answer)
                                      (*sink)(dispatcher::ReplyStatus::resolved, std::move(*answer));
                                  else
                                      (*sink)(dispatcher::ReplyStatus::rejected, json::Ordered(answer.error()));
                              });
        return TRUE;
    }
    dispatcher::Reply answer(call->command, make_reply_sink(reply, call->command));
    dispatcher::Invocation invocation{std::move(call->command), std::move(call->arguments), std::move(answer),
                                      window->owner->app};
    WebShell::Impl& owner = *window->owner;
    if (owner.holding && std::ranges::find(owner.answered, invocation.command) == owner.answered.end()) {
        owner.held.push_back(std::move(invocation));
        return TRUE;
    }
    try {
        window->owner->dispatcher->handle(std::move(invocation));
    } catch (...) {
        // The invocation's Reply rejected as it unwound; nothing may escape
        // into WebKit.
    }
    return TRUE;
}

// Whether `uri` has `scheme` (compared without regard to case).
bool has_scheme(const char* uri, std::string_view scheme) {
    const char* found = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;  // lower case, interned
    return found != nullptr && scheme == found;
}

// The navigation policy of interface windows: a page may go only to the
// program's own scheme and never opens a window. An outside http or https
// link, whether followed in place or asked for in a new window, is handed to
// the user's browser instead; everything else is simply not followed.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (window->navigation == NavigationScope::any) return FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(uri, INTERFACE_SCHEME)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (has_scheme(uri, "http") || has_scheme(uri, "https")) {
        auto opened = window->owner->plugins->open_url(uri);
        // The user followed a link and nothing opened: the one place this
        // can be told is standard error.
        if (!opened)
            std::fprintf(stderr, "TALIX OS could not open a link in the browser: %s\n", opened.error().c_str());
    }
    return TRUE;
}

// A close request of a window (its close button, the window manager): the
// shell's close handler may keep the window open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    const auto& close_requested = window->owner->options.close_requested;
    if (!close_requested) return FALSE;
    const std::string label = window->label;
    try {
        return close_requested(label) ? TRUE : FALSE;
    } catch (...) {
        // Nothing may unwind into GTK; a handler that failed decided nothing.
        return FALSE;
    }
}

// The view asks to be closed (a page's window.close(), the end of a
// WebDriver session): that is a close of its window, taken the way the
// window's own close button takes it, so the close handler decides and the
// program ends with its last window as it does then. Unhandled, the view's
// request went nowhere and the window stayed open.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    gtk_window_close(GTK_WINDOW(window->window));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    static_cast<ShellWindow*>(data)->trust.on_load_changed(view, event);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<ShellWindow*>(data)->trust.on_web_process_terminated();
}

// Places each child view at its rectangle, clipped to the window's content.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    for (const auto& child : window->owner->children) {
        if (child->owner != window || GTK_WIDGET(child->view) != widget) continue;
        *allocation = child->rect;
        return TRUE;
    }
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->owner->forget(window);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<WebShell::Impl*>(data);
    ShellWindow* main = shell->find(MAIN_WINDOW_LABEL);
    if (main == nullptr) {
        auto opened = shell->open(MAIN_WINDOW);
        if (!opened) return nullptr;
        main = *opened;
    }
    return main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(PACKAGE_NAME).c_str());
    webkit_application_info_set_version(info, PRODUCT_VERSION_MAJOR, PRODUCT_VERSION_MINOR, PRODUCT_VERSION_MICRO);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void disconnect_window(ShellWindow& window) {
    if (window.overlay != nullptr) g_signal_handlers_disconnect_by_data(window.overlay, &window);
    if (window.content) g_signal_handlers_disconnect_by_data(window.content.get(), &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.window, &window);
}

}  // namespace

WebShell::Impl::~Impl() {
    children.clear();
    auto open_windows = std::move(windows);
    for (auto& window : open_windows) {
        disconnect_window(*window);
        labels->remove(window->label);
        gtk_widget_destroy(window->window);
    }
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
}

ShellWindow* WebShell::Impl::find(std::string_view label) const {
    for (const auto& window : windows)
        if (window->label == label) return window.get();
    return nullptr;
}

ShellChildView* WebShell::Impl::find_child(std::string_view label) const {
    for (const auto& child : children)
        if (child->label == label) return child.get();
    return nullptr;
}

WebKitWebView* WebShell::Impl::new_page_view() {
    if (!page_context) page_context = adopt_object(webkit_web_context_new_ephemeral());
    // The context's own content manager: no bridge handler, no bootstrap.
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context.get(), nullptr));
}

Result<ShellWindow*> WebShell::Impl::open_page(const dispatcher::PageWindowRequest& request) {
    if (find(request.label) != nullptr)
        return fail(fmt::format("A TALIX OS window labelled {} is already open.", request.label));
    auto record = std::make_unique<ShellWindow>();
    record->owner = this;
    record->label = request.label;
    record->navigation = NavigationScope::any;
    record->outside_page = true;
    record->view = new_page_view();
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(record->window);
    gtk_window_set_title(gtk_window, request.title.c_str());
    gtk_window_set_default_size(gtk_window, request.width, request.height);
    GdkGeometry limits{};
    limits.min_width = request.min_width;
    limits.min_height = request.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    if (options.application != nullptr) gtk_application_add_window(options.application, gtk_window);

    ShellWindow* window = record.get();
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), window);
    windows.push_back(std::move(record));
    labels->add(window->label);
    webkit_web_view_load_uri(window->view, request.url.c_str());
    gtk_widget_show_all(window->window);
    return window;
}

Result<void> WebShell::Impl::add_child(std::string_view window_label, std::string_view label, std::string_view url,
                                       const dispatcher::ViewBounds& bounds) {
    ShellWindow* window = find(window_label);
    if (window == nullptr || window->overlay == nullptr) return fail(not_open_sentence(window_label));
    if (find_child(label) != nullptr) return fail(fmt::format("A TALIX OS view labelled {} already exists.", label));
    auto child = std::make_unique<ShellChildView>();
    child->label = std::string(label);
    child->owner = window;
    child->view = new_page_view();
    child->rect = view_rect(bounds);
    ShellChildView* added = child.get();
    children.push_back(std::move(child));
    child_labels->add(added->label);
    gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(added->view));
    webkit_web_view_load_uri(added->view, std::string(url).c_str());
    gtk_widget_show(GTK_WIDGET(added->view));
    return {};
}

// The one capture interface pages may use is the microphone (Velmarr's wake
// word): a request for audio capture alone, from a window kept to the
// program's own pages that shows one of them, is allowed. Cameras, screens,
// and every other permission (notifications, location, clipboard, device
// lists) are refused, as are requests from any other page.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    const auto* window = static_cast<ShellWindow*>(data);
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = window->navigation == NavigationScope::interface_only && is_interface_uri(webkit_web_view_get_uri(view)) &&
                webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    }
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

Result<ShellWindow*> WebShell::Impl::open(const WindowDefinition& definition) {
    if (find(definition.label) != nullptr)
        return fail(fmt::format("A TALIX OS window labelled {} is already open.", definition.label));

    auto record = std::make_unique<ShellWindow>();
    record->owner = this;
    record->label = std::string(definition.label);
    record->navigation = definition.navigation;
    record->content = adopt_object(webkit_user_content_manager_new());
    webkit_user_content_manager_add_script(record->content.get(), bootstrap.get());
    const std::string handler_name(BRIDGE_HANDLER_NAME);
    webkit_user_content_manager_register_script_message_handler_with_reply(record->content.get(),
                                                                           handler_name.c_str(), nullptr);

    record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                             //
                                                "web-context", context.get(),                     //
                                                "user-content-manager", record->content.get(),    //
                                                "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                                nullptr));
    if (definition.navigation == NavigationScope::interface_only) {
        // Interface pages may capture audio (behind on_permission_request);
        // a run driven by WebDriver hears a generated microphone instead of
        // the computer's, so listening can be checked without a sound card.
        WebKitSettings* settings = webkit_web_view_get_settings(record->view);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        if (options.automation) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        if (paint_without_compositor)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The zoom the user last chose; a private session keeps none.
        webkit_web_view_set_zoom_level(record->view, read_saved_zoom(zoom_settings_file()));
    }
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(record->window);
    gtk_window_set_title(gtk_window, std::string(definition.title).c_str());
    gtk_window_set_default_size(gtk_window, definition.width, definition.height);
    GdkGeometry limits{};
    limits.min_width = definition.min_width;
    limits.min_height = definition.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    record->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(record->overlay), GTK_WIDGET(record->view));
    gtk_container_add(GTK_CONTAINER(record->window), record->overlay);
    if (options.application != nullptr) gtk_application_add_window(options.application, gtk_window);

    ShellWindow* window = record.get();
    g_signal_connect(window->overlay, "get-child-position", G_CALLBACK(on_child_position), window);
    const std::string message_signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(window->content.get(), message_signal.c_str(), G_CALLBACK(on_script_message), window);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window);
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window);
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window);
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), window);
    windows.push_back(std::move(record));
    labels->add(window->label);

    webkit_web_view_load_uri(window->view, std::string(definition.uri).c_str());
    gtk_widget_show_all(window->window);
    return window;
}

void WebShell::Impl::forget(ShellWindow* window) {
    // Its child views go with it.
    std::erase_if(children, [&](const auto& child) {
        if (child->owner != window) return false;
        child_labels->remove(child->label);
        return true;
    });
    disconnect_window(*window);
    labels->remove(window->label);
    std::erase_if(windows, [window](const auto& held) { return held.get() == window; });
}

void WebShell::Impl::emit_script(const std::string& script) {
    for (const auto& window : windows) {
        // Events carry the core's data: only interface pages get them.
        if (!window->trust.answers_calls()) continue;
        webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

namespace {

// The web view keeps the interface's storage, cookies and caches in
// <data dir>/<program name> and <cache dir>/<program name>, making the
// folders with the usual 0755; they are made owner-only first, so what
// WebKit writes there is out of other local users' reach. A folder that
// cannot be made is left to WebKit.
void keep_web_data_private() {
    const char* program = g_get_prgname();
    if (program == nullptr || *program == '\0') return;
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        if (base == nullptr || *base == '\0') continue;
        (void)files::ensure_private_dir(std::filesystem::path(base) / program);
    }
}

}  // namespace

std::unique_ptr<WebShell> WebShell::create(std::shared_ptr<const dispatcher::Dispatcher> dispatcher,
                                           Options options) {
    adopt_main_thread();
    auto impl = std::make_shared<Impl>();
    impl->dispatcher = std::move(dispatcher);
    impl->plugins = options.plugins ? options.plugins : std::make_shared<const ShellPlugins>();
    impl->options = std::move(options);
    if (!impl->options.ephemeral_storage) keep_web_data_private();
    set_zoom_settings_file(impl->options.ephemeral_storage ? std::filesystem::path() : zoom_settings_path());
    impl->paint_without_compositor = gl_is_software_only("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    // This process's JavaScript heap holds only the bridge's call messages,
    // a few kilobytes: one marker collects it, where the default of one per
    // core (up to 8) woke a helper thread on every core for each collection
    // after a start. Set once, before the first context starts the engine
    // (a setting made after that start is refused with a crash); the web
    // process keeps its own settings.
    static std::once_flag one_marker;
    std::call_once(one_marker, [] { jsc_options_set_uint("numberOfGCMarkers", 1); });
    impl->context = adopt_object(impl->options.ephemeral_storage ? webkit_web_context_new_ephemeral()
                                                           : webkit_web_context_new());
    register_interface_scheme(impl->context.get(), impl->options.handoffs);
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->context.get(), TRUE);
        g_signal_connect(impl->context.get(), "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    // The bridge's page side, in interface pages only and before their own
    // scripts run; other pages never see window.talix.
    const std::string allowed_pages = fmt::format("{}://{}/*", INTERFACE_SCHEME, INTERFACE_HOST);
    const char* const allow_list[] = {allowed_pages.c_str(), nullptr};
    impl->bootstrap = UserScriptPtr(webkit_user_script_new(
        shell::assets::bridge_bootstrap_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));

    impl->app = std::make_shared<ShellAppHandle>(impl, impl->labels, impl->child_labels);
    return std::unique_ptr<WebShell>(new WebShell(std::move(impl)));
}

WebShell::WebShell(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

WebShell::~WebShell() = default;

std::shared_ptr<dispatcher::AppHandle> WebShell::app() const { return m_impl->app; }

void WebShell::release_held_commands() {
    m_impl->holding = false;
    m_impl->answered.clear();
    std::vector<dispatcher::Invocation> calls = std::move(m_impl->held);
    m_impl->held.clear();
    for (dispatcher::Invocation& invocation : calls) {
        try {
            m_impl->dispatcher->handle(std::move(invocation));
        } catch (...) {
            // The invocation's Reply rejected as it unwound.
        }
    }
}

const ShellPlugins& WebShell::plugins() const { return *m_impl->plugins; }

Result<_GtkWindow*> WebShell::open_window(const WindowDefinition& definition) {
    auto window = TRY(m_impl->open(definition));
    return GTK_WINDOW(window->window);
}

void WebShell::hide_windows() {
    for (const auto& window : m_impl->windows) gtk_widget_hide(window->window);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

_GtkWindow* WebShell::window(std::string_view label) const {
    ShellWindow* window = m_impl->find(label);
    return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

_WebKitWebView* WebShell::web_view(std::string_view label) const {
    ShellWindow* window = m_impl->find(label);
    return window != nullptr ? window->view : nullptr;
}

_WebKitWebView* WebShell::child_web_view(std::string_view label) const {
    ShellChildView* child = m_impl->find_child(label);
    return child != nullptr ? child->view : nullptr;
}

void activate_main_window(dispatcher::AppHandle& app) {
    auto window = app.window(MAIN_WINDOW_LABEL);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

void handle_second_instance(dispatcher::AppHandle& app, std::span<const std::string> arguments) {
    if (std::ranges::find(arguments, BACKGROUND_ARGUMENT) != arguments.end()) return;
    activate_main_window(app);
}

}  // namespace talix::shell
