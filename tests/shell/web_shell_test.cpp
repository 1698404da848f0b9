// The shell's real web view under a private X server: the interface served
// from the private scheme, page-side calls through the bridge into the
// dispatcher, events pushed to the page, the refusal of pages that are not the
// interface, and bringing the main window forward.
#include "shell/web_shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dispatcher/arguments.h"
#include "dispatcher/command.h"
#include "dispatcher/completion.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/window_zoom.h"
#include "support/temp_dir.h"
#include "page_script.h"
#include "plugins/plugin_fixtures.h"
#include "shared_display.h"

namespace talix::shell {
namespace web_shell_test {

using namespace std::chrono_literals;
using dispatcher::arg;
using testing::INVOKE_BODY;
using testing::iterate_pending;
using testing::iterate_until;
using testing::load_and_wait;
using testing::run_in_page;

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

// Calls answered when the test says so, as a command waiting on a peer or a
// child answers: the completions are kept here (main thread only).
std::vector<std::pair<std::string, dispatcher::Completion>> g_held_calls;

void plans_list(const std::string& id, dispatcher::Completion done) { g_held_calls.emplace_back(id, std::move(done)); }

// Set when the script engine a watcher object was left in is torn down (a
// global: the teardown may come after the test that watched it).
std::atomic<bool> g_engine_gone = false;

dispatcher::CommandTable test_commands() {
    using dispatcher::command;
    dispatcher::CommandTable table;
    table.push_back(command<&plans_get>("plans_get", arg<std::string>("id")));
    table.push_back(command<&velmarr_status>("velmarr_status", arg<std::string>("sessionId")));
    table.push_back(command<&reflex_log>("reflex_log"));
    table.push_back(command<&open_external_url>("open_external_url", dispatcher::app(), arg<std::string>("url")));
    table.push_back(command<&plans_list>("plans_list", arg<std::string>("id"), dispatcher::completion()));
    return table;
}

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
        WebShell::Options options;
        options.ephemeral_storage = true;
        options.close_requested = [](std::string_view label) {
            s_close_requests.emplace_back(label);
            return s_keep_open;
        };
        s_shell = WebShell::create(std::make_shared<const dispatcher::Dispatcher>(std::move(*built)), options);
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

    // Opens a window on `uri` and waits until its page has loaded.
    static Result<WebKitWebView*> open_loaded(const WindowDefinition& definition) {
        TRY(s_shell->open_window(definition));
        WebKitWebView* opened = s_shell->web_view(definition.label);
        if (!iterate_until([&] { return !webkit_web_view_is_loading(opened) && webkit_web_view_get_uri(opened); }))
            return fail("the window's page did not load");
        return opened;
    }

    // Runs `request` on a thread of its own while this (main) thread runs the
    // main loop, and gives its answer.
    static Result<void> on_worker(std::function<Result<void>()> request) {
        std::atomic<bool> done = false;
        Result<void> answer = fail("the worker did not answer");
        std::thread worker([&] {
            answer = request();
            done = true;
        });
        (void)iterate_until([&] { return done.load(); });
        worker.join();
        return answer;
    }

    // Closes a window the test opened when the test ends, however it ends.
    struct ClosesAtEnd {
        std::string_view label;
        ~ClosesAtEnd() {
            if (GtkWindow* window = s_shell->window(label)) gtk_widget_destroy(GTK_WIDGET(window));
            iterate_pending();
        }
    };

    static inline std::shared_ptr<dispatcher::PoolExecutor> s_executor;
    static inline std::unique_ptr<WebShell> s_shell;
    // What the shell's close handler was asked, and what it answers.
    static inline std::vector<std::string> s_close_requests;
    static inline bool s_keep_open = false;
};

// A Velmarr session window as its command opens one.
constexpr WindowDefinition SESSION_WINDOW = {.label = "velmarr-session-0123456789ab",
                                             .title = "TALIX OS",
                                             .uri = "talix://app/index.html?talix-window=coding&session=s-1",
                                             .width = 800,
                                             .height = 600,
                                             .min_width = 400,
                                             .min_height = 300};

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

// The bridge itself answers only the interface. Interface windows never get
// to show another page (see below), so this is checked in a window that may
// go anywhere, as a window for outside pages would.
TEST_F(WebShellTest, PagesOutsideTheInterfaceCannotReachTheBridge) {
    WindowDefinition anywhere = MAIN_WINDOW;
    anywhere.label = "anywhere";
    anywhere.navigation = NavigationScope::any;
    auto opened = open_loaded(anywhere);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const ClosesAtEnd closes{anywhere.label};
    WebKitWebView* view = *opened;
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
        ASSERT_TRUE(load_and_wait(view, [&] { row.load(view); }));
        auto seen = run_in_page(view, PROBE);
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
    ASSERT_TRUE(load_and_wait(view, [&] { webkit_web_view_load_uri(view, "talix://app/index.html"); }));
    auto result = run_in_page(view, INVOKE_BODY, {{"name", "plans_get"}, {"args", R"({"id":"back"})"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::Value::parse(R"({"ok":{"id":"back"}})"));
}

int toplevel_count() {
    GList* toplevels = gtk_window_list_toplevels();
    const int count = static_cast<int>(g_list_length(toplevels));
    g_list_free(toplevels);
    return count;
}

// The main and session windows stay on the program's own scheme: whatever
// would take the page elsewhere is not followed, pages open no windows, and
// an outside web link goes to the user's browser (the opener plugin, with a
// stand-in xdg-open here) instead.
TEST_F(WebShellTest, InterfaceWindowsStayOnTheProgramsScheme) {
    auto session = open_loaded(SESSION_WINDOW);
    ASSERT_TRUE(session.has_value()) << session.error();
    const ClosesAtEnd closes{SESSION_WINDOW.label};
    load_interface();

    struct Row {
        const char* name;
        std::string url;
        enum class Way { script, window_open, load } way;
        bool to_browser;
    };
    const Row rows[] = {
        {"a script sends the page to https", "https://example.invalid/a?b=1#c", Row::Way::script, true},
        {"a script sends the page to http", "http://example.invalid/", Row::Way::script, true},
        // WebKit's pop-up rule stops a window a script opens without a user
        // gesture before any decision (tests/e2e follows a clicked link to
        // a new window, which reaches the decision and the browser).
        {"a script opens an outside window", "https://example.invalid/new", Row::Way::window_open, false},
        {"the shell itself is asked to load an outside page", "https://example.invalid/api", Row::Way::load, true},
        {"a local file", "file:///etc/passwd", Row::Way::script, false},
        {"a blank page", "about:blank", Row::Way::script, false},
        {"a data document", "data:text/html,<p>outside</p>", Row::Way::script, false},
        {"a window on the interface", "talix://app/index.html?popup=1", Row::Way::window_open, false},
        {"a web socket address", "ws://example.invalid/", Row::Way::script, false},
    };
    for (const char* label : {MAIN_WINDOW_LABEL.data(), SESSION_WINDOW.label.data()}) {
        WebKitWebView* view = s_shell->web_view(label);
        ASSERT_NE(view, nullptr) << label;
        const std::string start = webkit_web_view_get_uri(view);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(label) + ": " + row.name);
            auto fakes = plugins::testing::FakePrograms::create();
            ASSERT_TRUE(fakes.has_value()) << fakes.error();
            ASSERT_TRUE((*fakes)->add("xdg-open").has_value());
            const int windows_before = toplevel_count();
            const std::map<std::string, std::string> parameters = {{"url", row.url}};
            switch (row.way) {
                case Row::Way::script:
                    ASSERT_TRUE(run_in_page(view, "location.href = url; return true;", parameters).has_value());
                    break;
                case Row::Way::window_open:
                    ASSERT_TRUE(run_in_page(view, "window.open(url, '_blank'); return true;", parameters).has_value());
                    break;
                case Row::Way::load:
                    webkit_web_view_load_uri(view, row.url.c_str());
                    break;
            }
            if (row.to_browser) {
                ASSERT_TRUE(iterate_until([&] { return (*fakes)->was_started("xdg-open"); }, 20s))
                    << "the browser was not asked";
                EXPECT_EQ((*fakes)->arguments_of("xdg-open"), Result<std::vector<std::string>>(
                                                                   std::vector<std::string>{row.url}));
            } else {
                const auto settle = std::chrono::steady_clock::now() + 500ms;
                iterate_until([&] { return std::chrono::steady_clock::now() > settle; });
                EXPECT_FALSE((*fakes)->was_started("xdg-open"));
            }
            // Nothing moved: the same page, still answering, in the same
            // windows.
            iterate_until([&] { return !webkit_web_view_is_loading(view); });
            EXPECT_EQ(webkit_web_view_get_uri(view), start);
            EXPECT_EQ(toplevel_count(), windows_before);
            auto answered = run_in_page(view, INVOKE_BODY, {{"name", "plans_get"}, {"args", R"({"id":"stay"})"}});
            ASSERT_TRUE(answered.has_value()) << answered.error();
            EXPECT_EQ(*answered, json::Value::parse(R"({"ok":{"id":"stay"}})"));
        }
    }

    // The program's own pages are followed as before.
    ASSERT_TRUE(load_and_wait(view(), [] {
        webkit_web_view_load_uri(view(), "talix://app/settings/agents");
    }));
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "talix://app/settings/agents");
}

// A close request of any window goes to the shell's close handler, which
// may keep the window open; otherwise the window closes.
TEST_F(WebShellTest, CloseRequestsAreDecidedByTheCloseHandler) {
    auto session = open_loaded(SESSION_WINDOW);
    ASSERT_TRUE(session.has_value()) << session.error();
    const ClosesAtEnd closes{SESSION_WINDOW.label};
    s_close_requests.clear();

    s_keep_open = true;
    gtk_window_close(s_shell->window(SESSION_WINDOW.label));
    ASSERT_TRUE(iterate_until([] { return !s_close_requests.empty(); }));
    iterate_pending();
    EXPECT_NE(s_shell->window(SESSION_WINDOW.label), nullptr) << "the window closed although the handler kept it";

    s_keep_open = false;
    gtk_window_close(s_shell->window(SESSION_WINDOW.label));
    ASSERT_TRUE(iterate_until([] { return s_shell->window(SESSION_WINDOW.label) == nullptr; }));
    EXPECT_EQ(s_close_requests, (std::vector<std::string>{std::string(SESSION_WINDOW.label),
                                                           std::string(SESSION_WINDOW.label)}));
    // The main window was not asked.
    EXPECT_NE(s_shell->window(MAIN_WINDOW_LABEL), nullptr);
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

// An interface page may capture the microphone and nothing else: with
// WebKit's generated devices in place of the computer's, a request for audio
// alone is granted and one that also asks for the camera, or for the camera
// or screen alone, is refused.
TEST_F(WebShellTest, InterfacePagesMayCaptureAudioOnly) {
    load_interface();
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), TRUE);
    auto result = run_in_page(view(), R"js(
        const ask = (capture) => capture.then(
            (stream) => { stream.getTracks().forEach((t) => t.stop()); return "granted"; },
            (error) => error.name);
        const media = navigator.mediaDevices;
        return {
            audio: await ask(media.getUserMedia({ audio: true })),
            video: await ask(media.getUserMedia({ video: true })),
            both: await ask(media.getUserMedia({ audio: true, video: true })),
            screen: await ask(media.getDisplayMedia({ video: true })),
        };
    )js");
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), FALSE);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->at("audio"), "granted") << result->dump();
    for (const char* refused : {"video", "both", "screen"}) {
        SCOPED_TRACE(refused);
        EXPECT_NE(result->at(refused), "granted") << result->dump();
    }
    EXPECT_EQ(result->at("video"), "NotAllowedError");
    EXPECT_EQ(result->at("both"), "NotAllowedError");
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
// The window's zoom: set through the shell's operation, bounded, kept in the
// shell's settings file (owner-only) and read back as the next start does;
// a file of another form, or a zoom out of range, reads as no zoom.
TEST_F(WebShellTest, ZoomIsSetBoundedAndKeptForTheNextStart) {
    load_interface();
    auto made = talix::test::TempDir::create("talix-zoom");
    ASSERT_TRUE(made) << made.error();
    const talix::test::TempDir& dir = *made;
    const auto file = dir.path() / "share" / "window-settings.json";
    set_zoom_settings_file(file);
    const struct {
        const char* args;
        const char* expected;
        double kept;
    } rows[] = {
        {R"({"level":1.25})", R"({"ok":1.25})", 1.25},
        {R"({"level":9})", R"({"ok":3.0})", 3.0},
        {R"({"level":0.1})", R"({"ok":0.5})", 0.5},
        {R"({"level":"big"})", R"({"error":"shell:window.set_zoom needs a number `level`."})", 0.5},
        {R"({"level":1})", R"({"ok":1.0})", 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        auto set = run_in_page(view(), INVOKE_BODY, {{"name", "shell:window.set_zoom"}, {"args", row.args}});
        ASSERT_TRUE(set.has_value()) << set.error();
        EXPECT_EQ(*set, json::Value::parse(row.expected));
        EXPECT_DOUBLE_EQ(read_saved_zoom(file), row.kept);
        auto now = run_in_page(view(), INVOKE_BODY, {{"name", "shell:window.zoom"}, {"args", "{}"}});
        ASSERT_TRUE(now.has_value()) << now.error();
        EXPECT_DOUBLE_EQ((*now)["ok"].get<double>(), row.kept);
    }
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const struct {
        const char* text;
        double read;
    } files[] = {{R"({"zoom":1.5})", 1.5}, {R"({"zoom":7})", 1.0}, {"not json", 1.0}, {R"([1.5])", 1.0},
                 {R"({"zoom":"1.5"})", 1.0}};
    for (const auto& row : files) {
        SCOPED_TRACE(row.text);
        std::ofstream(file, std::ios::trunc) << row.text;
        EXPECT_DOUBLE_EQ(read_saved_zoom(file), row.read);
    }
    EXPECT_DOUBLE_EQ(read_saved_zoom(dir.path() / "none.json"), 1.0);
    set_zoom_settings_file({});
    auto reset = run_in_page(view(), INVOKE_BODY, {{"name", "shell:window.set_zoom"}, {"args", R"({"level":1})"}});
    ASSERT_TRUE(reset.has_value()) << reset.error();
}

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
    // A worker's request waits for the main loop and answers what it did.
    EXPECT_TRUE(on_worker([&] { return handle->show(); }).has_value());
    EXPECT_EQ(gtk_widget_get_visible(window), TRUE);

    // A window that closes after its handle was taken: the handle stays safe
    // and its requests fail.
    auto extra = s_shell->open_window(SESSION_WINDOW);
    ASSERT_TRUE(extra.has_value()) << extra.error();
    auto extra_handle = app->window("velmarr-session-0123456789ab");
    ASSERT_NE(extra_handle, nullptr);
    gtk_widget_destroy(GTK_WIDGET(*extra));
    iterate_pending();
    EXPECT_EQ(app->window("velmarr-session-0123456789ab"), nullptr);
    EXPECT_FALSE(extra_handle->show().has_value());
    EXPECT_FALSE(extra_handle->set_focus().has_value());
    EXPECT_FALSE(extra_handle->set_title("gone").has_value());
    const auto from_worker = on_worker([&] { return extra_handle->unminimize(); });
    ASSERT_FALSE(from_worker.has_value());
    EXPECT_EQ(from_worker.error(), "The TALIX OS window velmarr-session-0123456789ab is not open.");
}

TEST_F(WebShellTest, AWorkerOpensAnInterfaceWindowAndSeesTheRealOutcome) {
    ClosesAtEnd closes{SESSION_WINDOW.label};
    const dispatcher::WindowRequest request{.label = std::string(SESSION_WINDOW.label),
                                            .page = "index.html?talix-window=coding&session=a%26b",
                                            .title = "Parser \u2014 V.E.L.M.A.R.R.",
                                            .width = 1280,
                                            .height = 850,
                                            .min_width = 760,
                                            .min_height = 620};
    auto app = s_shell->app();
    EXPECT_TRUE(on_worker([&] { return app->open_window(request); }).has_value());
    GtkWindow* window = s_shell->window(SESSION_WINDOW.label);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Parser \u2014 V.E.L.M.A.R.R.");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(1280, 850));
    // The page is one of the interface, under the program's own origin.
    EXPECT_STREQ(webkit_web_view_get_uri(s_shell->web_view(SESSION_WINDOW.label)),
                 "talix://app/index.html?talix-window=coding&session=a%26b");

    // The label is taken: the worker hears the shell's refusal, not success.
    const auto again = on_worker([&] { return app->open_window(request); });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "A TALIX OS window labelled velmarr-session-0123456789ab is already open.");

    // A minimised window is restored by a worker's request.
    gtk_window_iconify(window);
    iterate_pending();
    auto handle = app->window(SESSION_WINDOW.label);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(on_worker([&] { return handle->unminimize(); }).has_value());
    EXPECT_TRUE(on_worker([&] { return handle->set_focus(); }).has_value());
    // A worker's new title is the one the window shows once it answers.
    EXPECT_TRUE(on_worker([&] { return handle->set_title("Renamed \u2014 V.E.L.M.A.R.R."); }).has_value());
    EXPECT_STREQ(gtk_window_get_title(window), "Renamed \u2014 V.E.L.M.A.R.R.");
}

// WebKit keeps the script context its script messages arrive in for a few
// idle seconds only, then lets it go and makes a new one for the next
// message. The bridge once kept each call's context until the answer and
// made the answer's value in it: a late answer (a cancelled scan's result, a
// file dialog left open) was read in WebKit's new context, and the bridge's
// last reference then tore the old engine down itself, a SIGSEGV of the
// whole program. Here calls wait until WebKit's engine of the context they
// came in is gone (a held call must not keep it); then they are answered
// from the main thread and from workers, some after their page was
// reloaded, some after their window closed, one dropped unanswered, and the
// page gets every answer and goes on calling.
TEST_F(WebShellTest, LateAnswersNeitherKeepNorNeedTheScriptContextTheirCallsCameIn) {
    load_interface();
    g_held_calls.clear();
    WindowDefinition reloaded = SESSION_WINDOW;
    WindowDefinition closed = SESSION_WINDOW;
    closed.label = "velmarr-session-0000000000cc";
    auto reloaded_view = open_loaded(reloaded);
    ASSERT_TRUE(reloaded_view.has_value()) << reloaded_view.error();
    const ClosesAtEnd closes{reloaded.label};
    auto closed_view = open_loaded(closed);
    ASSERT_TRUE(closed_view.has_value()) << closed_view.error();

    constexpr const char* START_CALLS = R"js(
        window.__late = JSON.parse(ids).map((id) => window.talix.invoke("plans_list", { id })
            .then((ok) => ({ ok }), (error) => ({ error })));
        return true;
    )js";
    const std::vector<std::string> kept_ids = {"main-1", "main-2", "worker-1", "worker-2",
                                               "refused-1", "refused-2", "dropped"};
    json::Value kept_list = json::Value::array();
    for (const auto& id : kept_ids) kept_list.push_back(id);
    ASSERT_TRUE(run_in_page(view(), START_CALLS, {{"ids", kept_list.dump()}}).has_value());
    ASSERT_TRUE(run_in_page(*reloaded_view, START_CALLS, {{"ids", R"(["reloaded-1","reloaded-2"])"}}).has_value());
    ASSERT_TRUE(run_in_page(*closed_view, START_CALLS, {{"ids", R"(["closed-1","closed-2","closed-3"])"}}).has_value());
    ASSERT_TRUE(iterate_until([] { return g_held_calls.size() == 12; })) << g_held_calls.size();
    ASSERT_TRUE(load_and_wait(*reloaded_view, [&] { webkit_web_view_reload(*reloaded_view); }));
    gtk_widget_destroy(GTK_WIDGET(s_shell->window(closed.label)));
    iterate_pending();

    // WebKit's engine is watched through an object of a class of the test's
    // own, left on the global object of the context a page function's
    // result is read in (the context the calls came in): its engine's
    // teardown finalizes it. Nothing here may keep the context or touch
    // WebKit's next one meanwhile, or the engine would stay.
    g_engine_gone = false;
    {
        auto* box = new std::shared_ptr<GObjectPtr<JSCValue>>(std::make_shared<GObjectPtr<JSCValue>>());
        auto seen = *box;
        webkit_web_view_call_async_javascript_function(
            view(), "return 1;", -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* done, gpointer data) {
                std::unique_ptr<std::shared_ptr<GObjectPtr<JSCValue>>> out(
                    static_cast<std::shared_ptr<GObjectPtr<JSCValue>>*>(data));
                **out = adopt_object(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), done, nullptr));
            },
            box);
        ASSERT_TRUE(iterate_until([&] { return static_cast<bool>(*seen); }));
        JSCContext* context = jsc_value_get_context(seen->get());
        JSCClass* watch = jsc_context_register_class(
            context, "TalixEngineWatch", nullptr, nullptr,
            +[](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); });
        GObjectPtr<JSCValue> watcher = adopt_object(jsc_value_new_object(context, &g_engine_gone, watch));
        jsc_context_set_value(context, "__talixEngineWatch", watcher.get());
    }
    if (!iterate_until([] { return g_engine_gone.load(); }, 90s)) {
        g_held_calls.clear();
        FAIL() << "the engine of the calls' script context stayed alive while they waited";
    }

    // The answers, in an order that mixes threads and windows.
    std::map<std::string, dispatcher::Completion> held;
    for (auto& [id, done] : g_held_calls) held.emplace(id, std::move(done));
    g_held_calls.clear();
    ASSERT_EQ(held.size(), 12u);
    for (const char* id : {"main-1", "main-2", "worker-1", "worker-2", "refused-1", "refused-2", "dropped",
                           "reloaded-1", "reloaded-2", "closed-1", "closed-2", "closed-3"})
        ASSERT_TRUE(held.contains(id)) << id;
    auto take = [&](const std::string& id) {
        auto found = held.find(id);
        dispatcher::Completion done = std::move(found->second);
        held.erase(found);
        return done;
    };
    std::vector<std::thread> workers;
    auto answer_on_worker = [&](const std::string& id, Result<json::Ordered> answer) {
        workers.emplace_back([done = take(id), answer = std::move(answer)]() mutable {
            EXPECT_TRUE(done.finish(std::move(answer)));
        });
    };
    answer_on_worker("closed-1", json::Ordered{{"id", "closed-1"}});
    EXPECT_TRUE(take("main-1").resolve(json::Ordered{{"id", "main-1"}, {"after", "the context changed"}}));
    answer_on_worker("worker-1", json::Ordered{{"zeta", 1}, {"alpha", 2}});
    EXPECT_TRUE(take("reloaded-1").resolve(json::Ordered{{"id", "reloaded-1"}}));
    EXPECT_TRUE(take("refused-1").reject("plans_list_unavailable: the plans could not be read"));
    answer_on_worker("closed-2", fail("closed window"));
    answer_on_worker("worker-2", json::Ordered(nullptr));
    answer_on_worker("reloaded-2", fail("reloaded page"));
    // A failure whose text begins like an answer stays a failure.
    answer_on_worker("refused-2", fail("\x06{\"looks\":\"like an answer\"}"));
    EXPECT_TRUE(take("main-2").resolve(json::Ordered("text \u2028 \"quoted\"")));
    // A call that lost its completion on a worker, as a cancelled wait might.
    workers.emplace_back([done = take("dropped")]() mutable { (void)done; });
    {
        dispatcher::Completion left = take("closed-3");
    }
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(held.empty());

    json::Value answers;
    ASSERT_TRUE(iterate_until([&] {
        auto got = run_in_page(view(), "return await Promise.all(window.__late);");
        if (!got) return false;
        answers = *got;
        return true;
    }));
    const std::string dropped = dispatcher::internal_failure_sentence("plans_list");
    EXPECT_EQ(answers, json::Value::parse(fmt::format(R"([
        {{"ok":{{"id":"main-1","after":"the context changed"}}}},
        {{"ok":"text \u2028 \"quoted\""}},
        {{"ok":{{"zeta":1,"alpha":2}}}},
        {{"ok":null}},
        {{"error":"plans_list_unavailable: the plans could not be read"}},
        {{"error":"\u0006{{\"looks\":\"like an answer\"}}"}},
        {{"error":{}}}
    ])", json::Value(dropped).dump())));
    // The keys of the worker's answer kept the order the core wrote.
    auto order = run_in_page(view(), "return Object.keys((await window.__late[2]).ok);");
    ASSERT_TRUE(order.has_value()) << order.error();
    EXPECT_EQ(*order, json::Value::parse(R"(["zeta","alpha"])"));

    // Every window goes on calling, deferred calls included.
    for (WebKitWebView* caller : {view(), *reloaded_view}) {
        auto answered = run_in_page(caller, INVOKE_BODY, {{"name", "plans_get"}, {"args", R"({"id":"after"})"}});
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(*answered, json::Value::parse(R"({"ok":{"id":"after"}})"));
    }
    ASSERT_TRUE(run_in_page(view(), START_CALLS, {{"ids", R"(["again"])"}}).has_value());
    ASSERT_TRUE(iterate_until([] { return g_held_calls.size() == 1; }));
    EXPECT_TRUE(g_held_calls.front().second.resolve(json::Ordered{{"id", "again"}}));
    g_held_calls.clear();
    auto again = run_in_page(view(), "return await Promise.all(window.__late);");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, json::Value::parse(R"([{"ok":{"id":"again"}}])"));
}

}  // namespace web_shell_test
}  // namespace talix::shell
