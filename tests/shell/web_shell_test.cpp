// The shell's real web view under a private X server: the interface served
// from the private scheme, page-side calls through the bridge into the
// dispatcher, events pushed to the page, the refusal of pages that are not the
// interface, and bringing the main window forward.
#include "shell/web_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dispatcher/command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shared_display.h"

namespace talix::shell {
namespace {

using namespace std::chrono_literals;
using dispatcher::arg;

// ------------------------------------------------------------ commands under test

std::atomic<int> g_plans_runs = 0;

json::Value plans_get(const std::string& id) {
    ++g_plans_runs;
    return {{"id", id}};
}

// Runs on the blocking pool; says whether it really ran off the main thread.
json::Value velmarr_status(const std::string& session_id) {
    return {{"sessionId", session_id}, {"offMain", !on_main_thread()}};
}

Result<json::Value> reflex_log() { return fail("reflex_log_unavailable: the reflex log could not be read"); }

void open_external_url(dispatcher::AppHandle& app, const std::string& url) {
    app.emit("opener://opened", json::Ordered{{"url", url}});
}

dispatcher::CommandTable test_commands() {
    using dispatcher::command;
    dispatcher::CommandTable table;
    table.push_back(command<&plans_get>("plans_get", arg<std::string>("id")));
    table.push_back(command<&velmarr_status>("velmarr_status", arg<std::string>("sessionId")));
    table.push_back(command<&reflex_log>("reflex_log"));
    table.push_back(command<&open_external_url>("open_external_url", dispatcher::app(), arg<std::string>("url")));
    return table;
}

// ------------------------------------------------------------ main-loop helpers

// Runs the main loop until `done` holds or the bound passes. The bound only
// keeps a broken build from hanging; nothing measures time.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

void iterate_pending() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Starts a load and waits for it to finish (successfully or not) and for the
// view to settle: after a failed load WebKit still shows its error page.
bool load_and_wait(WebKitWebView* view, const std::function<void()>& start) {
    int finished = 0;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
    };
    const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &finished);
    start();
    const bool done = iterate_until([&] { return finished > 0 && !webkit_web_view_is_loading(view); });
    g_signal_handler_disconnect(view, handler);
    return done;
}

struct ScriptOutcome {
    bool done = false;
    Result<json::Value> value = fail("the page function did not finish");
};

// Runs `body` as an async function in the page with the given string
// parameters and returns its result as JSON.
Result<json::Value> run_in_page(WebKitWebView* view, const std::string& body,
                                const std::map<std::string, std::string>& parameters = {}) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : parameters)
        g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    // Shared with the callback, which may come after a bounded wait gave up.
    auto* outcome = new std::shared_ptr<ScriptOutcome>(std::make_shared<ScriptOutcome>());
    auto held = *outcome;
    auto on_done = +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ScriptOutcome>> box(static_cast<std::shared_ptr<ScriptOutcome>*>(data));
        auto& out = **box;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        out.done = true;
        if (value == nullptr) {
            out.value = fail(std::string("page function failed: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
        }
        char* text = jsc_value_to_json(value, 0);
        out.value = text ? json::parse_strict(text) : Result<json::Value>(json::Value(nullptr));
        g_free(text);
        g_object_unref(value);
    };
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, on_done, outcome);
    if (!iterate_until([&] { return held->done; })) return fail("the page function did not finish in time");
    return held->value;
}

constexpr const char* INVOKE_BODY = R"js(
    try {
        return { ok: await window.talix.invoke(name, JSON.parse(args)) };
    } catch (error) {
        return { error: error };
    }
)js";

// ------------------------------------------------------------ fixture

class WebShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto display = testing::SharedDisplay::ensure();
        ASSERT_TRUE(display.has_value()) << display.error();

        adopt_main_thread();
        s_executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{.blocking_threads = 2, .async_threads = 1}, post_to_main);
        std::vector<dispatcher::CommandTable> tables;
        tables.push_back(test_commands());
        auto built = dispatcher::Dispatcher::create(std::move(tables), std::make_shared<dispatcher::StateRegistry>(),
                                                    s_executor);
        ASSERT_TRUE(built.has_value()) << built.error();
        s_shell = WebShell::create(std::make_shared<const dispatcher::Dispatcher>(std::move(*built)),
                                   {.automation = false, .ephemeral_storage = true, .application = nullptr});
        ASSERT_TRUE(s_shell);
        auto opened = s_shell->open_window(MAIN_WINDOW);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(iterate_until([] {
            WebKitWebView* view = s_shell->web_view(MAIN_WINDOW_LABEL);
            return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
        }));
    }

    static void TearDownTestSuite() {
        if (s_executor) s_executor->shutdown();
        iterate_pending();
        s_shell.reset();
        iterate_pending();
        s_executor.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(s_shell) << "the shell did not start";
        ASSERT_NE(view(), nullptr);
    }

    static WebKitWebView* view() { return s_shell->web_view(MAIN_WINDOW_LABEL); }

    // Puts the main view back on the interface's start page.
    static void load_interface() {
        ASSERT_TRUE(load_and_wait(view(), [] { webkit_web_view_load_uri(view(), "talix://app/index.html"); }));
        ASSERT_STREQ(webkit_web_view_get_uri(view()), "talix://app/index.html");
    }

    static inline std::shared_ptr<dispatcher::PoolExecutor> s_executor;
    static inline std::unique_ptr<WebShell> s_shell;
};

TEST_F(WebShellTest, MainWindowFollowsItsDefinition) {
    GtkWindow* window = s_shell->window(MAIN_WINDOW_LABEL);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "TALIX OS");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1400);
    EXPECT_EQ(height, 900);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "talix://app/index.html");
    EXPECT_FALSE(s_shell->open_window(MAIN_WINDOW).has_value()) << "a second window labelled main was opened";
}

TEST_F(WebShellTest, PageCallsAreAnsweredThroughTheDispatcher) {
    load_interface();
    struct Row {
        const char* name;
        const char* args;
        const char* expected;  // the JSON the page's function returns
    };
    const Row rows[] = {
        {"plans_get", R"({"id":"abc"})", R"({"ok":{"id":"abc"}})"},
        // Answered from a worker of the blocking pool through the main loop.
        {"velmarr_status", R"({"sessionId":"s-1"})", R"({"ok":{"offMain":true,"sessionId":"s-1"}})"},
        {"reflex_log", "{}", R"({"error":"reflex_log_unavailable: the reflex log could not be read"})"},
        {"no_such_command", "{}", R"({"error":"Command no_such_command not found"})"},
        // A listed name that nothing registered.
        {"read_teams_state", "{}", R"({"error":"Command read_teams_state not found"})"},
        {"plans_get", "{}",
         R"({"error":"invalid args `id` for command `plans_get`: command plans_get missing required key id"})"},
        {"plans_get", "null",
         R"({"error":"invalid args `id` for command `plans_get`: command plans_get missing required key id"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.args);
        auto result = run_in_page(view(), INVOKE_BODY, {{"name", row.name}, {"args", row.args}});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, json::Value::parse(row.expected));
    }
}

TEST_F(WebShellTest, PagesOutsideTheInterfaceCannotReachTheBridge) {
    struct Row {
        const char* name;
        std::function<void(WebKitWebView*)> load;
    };
    const Row rows[] = {
        {"about:blank", [](WebKitWebView* v) { webkit_web_view_load_uri(v, "about:blank"); }},
        {"a data: document", [](WebKitWebView* v) { webkit_web_view_load_uri(v, "data:text/html,<p>outside</p>"); }},
        {"an outside site's document",
         [](WebKitWebView* v) { webkit_web_view_load_html(v, "<p>outside</p>", "https://example.invalid/"); }},
        {"another host of the private scheme",
         [](WebKitWebView* v) { webkit_web_view_load_uri(v, "talix://elsewhere/index.html"); }},
    };
    constexpr const char* PROBE = R"js(
        const handlers = window.webkit && window.webkit.messageHandlers;
        const channel = handlers && handlers.talix;
        const seen = { hasTalix: typeof window.talix !== "undefined", hasChannel: !!channel };
        if (channel) {
            try {
                seen.ok = await channel.postMessage({ name: "plans_get", args: { id: "outside" } });
            } catch (error) {
                seen.error = String(error && error.message !== undefined ? error.message : error);
            }
        }
        return seen;
    )js";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int runs_before = g_plans_runs.load();
        ASSERT_TRUE(load_and_wait(view(), [&] { row.load(view()); }));
        auto seen = run_in_page(view(), PROBE);
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_FALSE(seen->at("hasTalix").get<bool>()) << "the bridge script was given to a page outside the interface";
        EXPECT_FALSE(seen->contains("ok")) << seen->dump();
        // The channel itself is visible to every page of the view; the shell
        // must be what refuses the call.
        EXPECT_TRUE(seen->at("hasChannel").get<bool>());
        EXPECT_EQ(seen->value("error", ""), BRIDGE_REFUSED_SENTENCE);
        EXPECT_EQ(g_plans_runs.load(), runs_before) << "a command ran for a page outside the interface";
    }

    // Back on the interface, calls are answered again.
    load_interface();
    auto result = run_in_page(view(), INVOKE_BODY, {{"name", "plans_get"}, {"args", R"({"id":"back"})"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::Value::parse(R"({"ok":{"id":"back"}})"));
}

TEST_F(WebShellTest, InterfaceSchemeServesTheStartPageForUnknownRoutes) {
    load_interface();
    auto result = run_in_page(view(), R"js(
        const read = async (path) => {
            try {
                const response = await fetch(path);
                return { status: response.status, type: response.headers.get("content-type"), text: await response.text() };
            } catch (error) {
                return { failed: true };
            }
        };
        const start = await read("/index.html");
        const outcome = {};
        for (const path of ["/", "/settings/agents", "/index"]) {
            const got = await read(path);
            outcome[path] = got.status === 200 && got.text === start.text;
        }
        outcome.startType = start.type;
        outcome.badEscape = await read("/%ZZ");
        outcome.otherHost = await read("talix://elsewhere/index.html");
        return outcome;
    )js");
    ASSERT_TRUE(result.has_value()) << result.error();
    for (const char* path : {"/", "/settings/agents", "/index"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(result->at(path).get<bool>());
    }
    EXPECT_EQ(result->at("startType"), "text/html");
    EXPECT_TRUE(result->at("badEscape").value("failed", false)) << result->at("badEscape").dump();
    EXPECT_TRUE(result->at("otherHost").value("failed", false)) << result->at("otherHost").dump();
}

// The shell's own operations obey the window permission set: read-only
// queries and toggling the maximised state are carried out, window-changing
// operations and effects reserved to the application's commands are refused.
TEST_F(WebShellTest, BuiltinOperationsFollowThePermissionSet) {
    load_interface();
    struct Row {
        const char* name;
        const char* args;
        const char* expected;
    };
    const Row rows[] = {
        {"shell:app.version", "{}", R"({"ok":"0.2.50"})"},
        {"shell:app.identifier", "{}", R"({"ok":"com.corvantis.zirivuv"})"},
        {"shell:window.title", "{}", R"({"ok":"TALIX OS"})"},
        {"shell:window.set_title", R"({"title":"x"})", R"({"error":"Command shell:window.set_title not allowed by ACL"})"},
        {"shell:window.close", "{}", R"({"error":"Command shell:window.close not allowed by ACL"})"},
        {"shell:dialog.message", "{}", R"({"error":"Command shell:dialog.message not allowed by ACL"})"},
        {"shell:notification.notify", "{}", R"({"error":"Command shell:notification.notify not allowed by ACL"})"},
        {"shell:opener.open_url", R"({"url":"https://example.invalid"})",
         R"({"error":"Command shell:opener.open_url not allowed by ACL"})"},
        {"shell:window.teleport", "{}", R"({"error":"Command shell:window.teleport not found"})"},
        {"shell:event.emit", R"({"payload":1})", R"({"error":"shell:event.emit needs a non-empty text `event`."})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.args);
        auto result = run_in_page(view(), INVOKE_BODY, {{"name", row.name}, {"args", row.args}});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, json::Value::parse(row.expected));
    }
    EXPECT_STREQ(gtk_window_get_title(s_shell->window(MAIN_WINDOW_LABEL)), "TALIX OS") << "a refused operation acted";

    // Toggling the maximised state is one of the few window changes allowed
    // (without a window manager on the test display its effect is not seen).
    auto toggled = run_in_page(view(), INVOKE_BODY, {{"name", "shell:window.toggle_maximize"}, {"args", "{}"}});
    ASSERT_TRUE(toggled.has_value()) << toggled.error();
    EXPECT_EQ(*toggled, json::Value::parse(R"({"ok":null})"));
}

// The open-file dialog is one of the built-in operations the interface may
// call: it answers the chosen path, or null when the user cancels.
TEST_F(WebShellTest, OpenFileDialogAnswersNullWhenCancelled) {
    load_interface();
    auto bad = run_in_page(view(), INVOKE_BODY, {{"name", "shell:dialog.open"}, {"args", R"({"filters":[{"name":1}]})"}});
    ASSERT_TRUE(bad.has_value()) << bad.error();
    EXPECT_EQ(*bad, json::Value::parse(R"({"error":"The file dialog options are not of the expected shape."})"));

    auto started = run_in_page(view(), R"js(
        window.__dialog = window.talix.invoke("shell:dialog.open", { title: "Pick a file" })
            .then((ok) => ({ ok }), (error) => ({ error }));
        return true;
    )js");
    ASSERT_TRUE(started.has_value()) << started.error();

    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                chooser = GTK_WIDGET(item->data);
        g_list_free(toplevels);
        return chooser != nullptr;
    })) << "no file chooser appeared";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick a file");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);

    auto answered = run_in_page(view(), "return await window.__dialog;");
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(*answered, json::Value::parse(R"({"ok":null})"));
}

TEST_F(WebShellTest, EventsReachThePageFromAnyThread) {
    load_interface();
    auto installed = run_in_page(view(), R"js(
        window.__seen = [];
        for (const name of ["opener://opened", "ruvek://run"]) {
            window.talix.listen(name, (payload, event) => window.__seen.push({ event, payload }));
        }
        return true;
    )js");
    ASSERT_TRUE(installed.has_value()) << installed.error();

    // From a command, through the handle in its invocation (main thread)...
    auto opened = run_in_page(view(), INVOKE_BODY,
                              {{"name", "open_external_url"}, {"args", R"({"url":"https://example.invalid/a"})"}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, json::Value::parse(R"({"ok":null})"));
    // ...and from a worker thread straight through the shell's handle.
    std::thread([app = s_shell->app()] {
        app->emit("ruvek://run", json::Ordered{{"runId", "r-1"}, {"text", "line\u2028two \"quoted\""}});
    }).join();

    json::Value seen;
    ASSERT_TRUE(iterate_until([&] {
        auto got = run_in_page(view(), "return window.__seen;");
        if (!got || !got->is_array() || got->size() < 2) return false;
        seen = *got;
        return true;
    }));
    EXPECT_EQ(seen, json::Value::parse(R"([
        {"event":"opener://opened","payload":{"url":"https://example.invalid/a"}},
        {"event":"ruvek://run","payload":{"runId":"r-1","text":"line\u2028two \"quoted\""}}
    ])"));
}

TEST_F(WebShellTest, SecondLaunchBringsTheMainWindowForwardUnlessInBackground) {
    GtkWidget* window = GTK_WIDGET(s_shell->window(MAIN_WINDOW_LABEL));
    ASSERT_NE(window, nullptr);
    struct Row {
        std::vector<std::string> arguments;
        bool shown;
    };
    const Row rows[] = {
        {{"talix-os", "--background"}, false},
        {{"talix-os", "--profile", "--background"}, false},
        {{"talix-os"}, true},
        {{"talix-os", "--background=1"}, true},
        {{"talix-os", "--BACKGROUND"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        gtk_widget_hide(window);
        iterate_pending();
        handle_second_instance(*s_shell->app(), row.arguments);
        iterate_pending();
        EXPECT_EQ(gtk_widget_get_visible(window) == TRUE, row.shown);
    }
    gtk_widget_show(window);
}

TEST_F(WebShellTest, WindowHandleWorksFromAWorkerAndFailsForClosedWindows) {
    GtkWidget* window = GTK_WIDGET(s_shell->window(MAIN_WINDOW_LABEL));
    ASSERT_NE(window, nullptr);
    gtk_widget_hide(window);
    iterate_pending();

    auto app = s_shell->app();
    EXPECT_EQ(app->window("velmarr-session-000000000000"), nullptr);
    auto handle = app->window(MAIN_WINDOW_LABEL);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->label(), "main");
    Result<void> shown = fail("not run");
    std::thread([&] { shown = handle->show(); }).join();
    EXPECT_TRUE(shown.has_value());
    EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_visible(window) == TRUE; }));

    // A window that closes after its handle was taken: the handle stays safe
    // and its requests fail.
    auto extra = s_shell->open_window({.label = "velmarr-session-0123456789ab",
                                       .title = "TALIX OS",
                                       .uri = "talix://app/index.html?talix-window=coding&session=s-1",
                                       .width = 800,
                                       .height = 600,
                                       .min_width = 400,
                                       .min_height = 300});
    ASSERT_TRUE(extra.has_value()) << extra.error();
    auto extra_handle = app->window("velmarr-session-0123456789ab");
    ASSERT_NE(extra_handle, nullptr);
    gtk_widget_destroy(GTK_WIDGET(*extra));
    iterate_pending();
    EXPECT_EQ(app->window("velmarr-session-0123456789ab"), nullptr);
    EXPECT_FALSE(extra_handle->show().has_value());
    EXPECT_FALSE(extra_handle->set_focus().has_value());
}

}  // namespace
}  // namespace talix::shell
