// Dashboard windows and surfaces in the shell's real web views under a
// private X server: the commands called from the interface page through the
// bridge, a loopback page as the dashboard. Windows open once and are then
// focused; one surface is visible at a time and a surface mounted again
// with its address unchanged is not reloaded; dashboard pages have no bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "machines/commands/dashboard_windows.h"
#include "machines/commands/machine_commands.h"
#include "shell/main_thread.h"
#include "shell/page_script.h"
#include "shell/shared_display.h"
#include "shell/web_shell.h"
#include "storage/sqlite.h"
#include "support/http_server.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/dashboards.h"
#include "workspace/database.h"

namespace talix::machines::commands {
namespace dashboard_views_test {

using shell::testing::INVOKE_BODY;
using shell::testing::iterate_pending;
using shell::testing::iterate_until;
using shell::testing::run_in_page;

std::atomic<int> g_bridge_runs = 0;

// A command a dashboard page will try to reach.
json::Value plans_get(const std::string& id) {
    ++g_bridge_runs;
    return {{"id", id}};
}

class DashboardViews : public talix::test::KeyringSuite {
protected:
    static void SetUpTestSuite() {
        KeyringSuite::SetUpTestSuite();
        require_keyring();
        if (::testing::Test::HasFatalFailure()) return;
        auto display = shell::testing::SharedDisplay::ensure();
        ASSERT_TRUE(display.has_value()) << display.error();
        auto page = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
            return test::HttpResponse{.status = 200,
                                      .headers = {{"Content-Type", "text/html"}},
                                      .body = "<!doctype html><title>dash</title><p>" + request.target + "</p>"};
        }));
        ASSERT_TRUE(page) << page.error();
        s_page = std::move(*page);
        // A workspace of the test's own with one saved dashboard.
        auto dir = test::TempDir::create("talix-dashboard-views");
        ASSERT_TRUE(dir) << dir.error();
        s_dir.emplace(std::move(*dir));
        s_env.emplace();
        s_env->set("TALIX_OS_WORKSPACE_ROOT", (s_dir->path() / "workspace").string());
        workspace::commands::register_production_state_services();
        auto initialized = workspace::initialize_workspace_at(s_dir->path() / "workspace");
        ASSERT_TRUE(initialized) << initialized.error();
        save_dashboard_url(s_page->url("/saved"));

        shell::adopt_main_thread();
        s_executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{.blocking_threads = 2, .async_threads = 2}, shell::post_to_main);
        std::vector<dispatcher::CommandTable> tables;
        tables.push_back(command_table());
        dispatcher::CommandTable probe;
        probe.push_back(dispatcher::command<&plans_get>("plans_get", dispatcher::arg<std::string>("id")));
        tables.push_back(std::move(probe));
        auto built = dispatcher::Dispatcher::create(std::move(tables), std::make_shared<dispatcher::StateRegistry>(),
                                                    s_executor);
        ASSERT_TRUE(built.has_value()) << built.error();
        s_shell = shell::WebShell::create(std::make_shared<const dispatcher::Dispatcher>(std::move(*built)),
                                          shell::WebShell::Options{.ephemeral_storage = true});
        ASSERT_TRUE(s_shell);
        auto opened = s_shell->open_window(shell::MAIN_WINDOW);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(iterate_until([] {
            WebKitWebView* view = main_view();
            return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
        }));
    }

    static void TearDownTestSuite() {
        if (s_executor) s_executor->shutdown();
        iterate_pending();
        s_shell.reset();
        iterate_pending();
        s_executor.reset();
        s_page.reset();
        s_env.reset();
        s_dir.reset();
        KeyringSuite::TearDownTestSuite();
    }

    static void save_dashboard_url(const std::string& url) {
        std::filesystem::path root;
        auto db = workspace::commands::prepare_workspace(root);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(workspace::upsert_dashboard(
            *db, workspace::DashboardProfile{.id = "dash-views", .name = "Views", .runtime = "Dizido",
                                             .host_id = std::nullopt, .url = url, .route_mode = "direct",
                                             .source = "manual", .status = "saved",
                                             .updated_at = "2026-01-01T00:00:00Z"}));
    }

    void SetUp() override { ASSERT_TRUE(s_shell) << "the shell did not start"; }

    static WebKitWebView* main_view() { return s_shell->web_view(shell::MAIN_WINDOW_LABEL); }

    // Calls `name` from the interface page: the answer, or the rejection.
    static Result<json::Value> invoke(const std::string& name, const json::Value& args) {
        auto result = run_in_page(main_view(), INVOKE_BODY, {{"name", name}, {"args", args.dump()}});
        if (!result) return fail(result.error());
        if (result->contains("error")) return fail(result->at("error").dump());
        return result->at("ok");
    }

    static std::size_t gets_of(const std::string& target) {
        std::size_t count = 0;
        for (const auto& request : s_page->requests()) count += request.target == target ? 1 : 0;
        return count;
    }

    static bool wait_for_gets(const std::string& target, std::size_t count) {
        return iterate_until([&] { return gets_of(target) >= count; });
    }

    static inline std::shared_ptr<dispatcher::PoolExecutor> s_executor;
    static inline std::unique_ptr<shell::WebShell> s_shell;
    static inline std::unique_ptr<test::HttpServer> s_page;
    static inline std::optional<test::TempDir> s_dir;
    static inline std::optional<test::ScopedEnv> s_env;
};

// What a page sees of the command bridge, and what a call through it does.
constexpr const char* BRIDGE_PROBE = R"js(
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers.talix;
    const seen = { hasTalix: typeof window.talix !== "undefined", hasChannel: !!channel };
    try {
        seen.ok = await channel.postMessage({ name: "plans_get", args: { id: "dashboard" } });
    } catch (error) {
        seen.error = String(error && error.message !== undefined ? error.message : error);
    }
    return seen;
)js";

void expect_no_bridge(WebKitWebView* view) {
    const int runs = g_bridge_runs.load();
    auto seen = run_in_page(view, BRIDGE_PROBE);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_FALSE(seen->at("hasTalix").get<bool>());
    EXPECT_FALSE(seen->at("hasChannel").get<bool>());
    EXPECT_FALSE(seen->contains("ok")) << seen->dump();
    EXPECT_EQ(g_bridge_runs.load(), runs);
}

TEST_F(DashboardViews, WindowsOpenOnceAndAreThenFocused) {
    const std::string url = s_page->url("/status");
    auto first = invoke("open_dashboard_window", {{"url", "  " + url + "  "}, {"title", "Status"}});
    ASSERT_TRUE(first) << first.error();
    const std::string label = first->at("label");
    EXPECT_EQ(*first, json::Value::parse(R"({"action":"opened","label":")" + label +
                                         R"(","ok":true,"routeMode":null,"title":"Status","url":")" + url + "\"}"));
    // Keys in the order the core wrote them.
    EXPECT_EQ(first->begin().key(), "action");
    GtkWindow* window = s_shell->window(label);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "TALIX Dashboard - Status");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1240);
    EXPECT_EQ(height, 820);
    ASSERT_TRUE(wait_for_gets("/status", 1));

    auto second = invoke("open_dashboard_window", {{"url", url}, {"title", "Status"}, {"dashboardId", "  "}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->at("action"), "focused");
    EXPECT_EQ(second->at("label"), label);
    // Focusing loads the page again.
    ASSERT_TRUE(wait_for_gets("/status", 2));

    auto other = invoke("open_dashboard_window", {{"url", url}, {"title", "status"}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->at("action"), "opened");
    EXPECT_NE(other->at("label"), label);

    // The dashboard's page is not the interface: it has no bridge at all.
    WebKitWebView* page = s_shell->web_view(label);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(iterate_until([&] { return !webkit_web_view_is_loading(page); }));
    expect_no_bridge(page);

    // A bare host gets its path, and its host is the title.
    auto bare = invoke("open_dashboard_window", {{"url", "http://127.0.0.1:" + std::to_string(s_page->port())},
                                                 {"title", ""}});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->at("title"), "127.0.0.1");
    EXPECT_EQ(bare->at("url"), s_page->url("/"));
    for (const std::string& opened :
         {label, other->at("label").get<std::string>(), bare->at("label").get<std::string>()}) {
        gtk_widget_destroy(GTK_WIDGET(s_shell->window(opened)));
    }
    iterate_pending();
}

TEST_F(DashboardViews, RefusedAddressesAndBoundsShowNothing) {
    struct Case {
        std::string command;
        json::Value args;
        std::string error;
    };
    const json::Value bounds = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
    const std::vector<Case> cases = {
        {"open_dashboard_window", {{"url", "ftp://127.0.0.1/x"}, {"title", "F"}},
         "Dashboard windows only support HTTP and HTTPS URLs."},
        {"open_dashboard_window", {{"url", "file:///etc/passwd"}, {"title", ""}, {"dashboardId", " "}},
         "Dashboard windows only support HTTP and HTTPS URLs."},
        {"open_dashboard_window", {{"url", "not a url"}, {"title", ""}},
         "Dashboard URL is invalid: Bad scheme"},
        {"mount_dashboard_webview", {{"url", "ftp://127.0.0.1/x"}, {"title", ""}, {"bounds", bounds}},
         "Dashboard surfaces only support HTTP and HTTPS URLs."},
        {"open_dashboard_window", {{"url", s_page->url("/")}, {"title", ""}, {"dashboardId", " nope "}},
         "Unknown dashboard id: nope"},
        {"mount_dashboard_webview",
         {{"url", s_page->url("/")}, {"title", ""}, {"dashboardId", "nope"}, {"bounds", bounds}},
         "Unknown dashboard id: nope"},
        {"mount_dashboard_webview", {{"url", "http://127.0.0.1/"}, {"title", ""}, {"bounds", {{"x", 1}, {"y", 2}}}},
         "invalid args `bounds` for command `mount_dashboard_webview`: missing field `width`"},
        {"mount_dashboard_webview",
         {{"url", "http://127.0.0.1/"}, {"title", ""}, {"bounds", {{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}},
         "invalid args `bounds` for command `mount_dashboard_webview`: field `x`: invalid type: a string, expected a number"},
    };
    const auto toplevels = [] {
        GList* windows = gtk_window_list_toplevels();
        const guint count = g_list_length(windows);
        g_list_free(windows);
        return count;
    };
    const guint windows_before = toplevels();
    const std::vector<std::string> labels_before = dashboard_embed_labels();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), json::Value(c.error).dump());
    }
    EXPECT_EQ(dashboard_embed_labels(), labels_before);
    EXPECT_EQ(toplevels(), windows_before);
}

TEST_F(DashboardViews, OneSurfaceIsShownAtATimeAndAnUnchangedOneIsNotReloaded) {
    const std::string first_url = s_page->url("/first");
    auto first = invoke("mount_dashboard_webview",
                        {{"url", first_url},
                         {"title", "First"},
                         {"bounds", {{"x", -20}, {"y", 30}, {"width", 0}, {"height", 200}}}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("action"), "created");
    EXPECT_EQ(first->at("routeMode"), nullptr);
    const std::string first_label = first->at("label");
    WebKitWebView* first_view = s_shell->child_web_view(first_label);
    ASSERT_NE(first_view, nullptr);
    ASSERT_TRUE(wait_for_gets("/first", 1));
    // Clamped to x 0 and width 1: where the view's window sits in the
    // overlay, and the size it was given.
    std::string placed;
    ASSERT_TRUE(iterate_until([&] {
        GtkAllocation at{};
        gtk_widget_get_allocation(GTK_WIDGET(first_view), &at);
        int x = -1;
        int y = -1;
        GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(main_view()));
        (void)gtk_widget_translate_coordinates(GTK_WIDGET(first_view), overlay, 0, 0, &x, &y);
        placed = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(at.width) + "x" +
                 std::to_string(at.height);
        return placed == "0,30 1x200";
    }, std::chrono::seconds(20))) << placed;
    ASSERT_TRUE(iterate_until([&] { return !webkit_web_view_is_loading(first_view); }));
    expect_no_bridge(first_view);

    // A second surface hides the first.
    auto second = invoke("mount_dashboard_webview",
                         {{"url", s_page->url("/second")}, {"title", ""}, {"bounds", json::Value::array({0, 0, 300, 200})}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->at("action"), "created");
    WebKitWebView* second_view = s_shell->child_web_view(second->at("label").get<std::string>());
    ASSERT_NE(second_view, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(first_view)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(second_view)));

    // The first again, unchanged: moved and shown, not reloaded.
    auto again = invoke("mount_dashboard_webview",
                        {{"url", first_url}, {"title", "First"}, {"bounds", json::Value::array({10, 20, 300, 200})}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->at("action"), "mounted");
    EXPECT_EQ(again->at("label"), first_label);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first_view)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(second_view)));
    // A saved dashboard: its surface follows its id, so a new address
    // reloads the same surface once; an unchanged one never.
    auto saved = invoke("mount_dashboard_webview", {{"url", "http://ignored.invalid/"},
                                                    {"title", "Views"},
                                                    {"dashboardId", " dash-views "},
                                                    {"bounds", json::Value::array({0, 0, 300, 200})}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("action"), "created");
    EXPECT_EQ(saved->at("routeMode"), "direct");
    EXPECT_EQ(saved->at("url"), s_page->url("/saved"));
    EXPECT_EQ(saved->at("label"), dashboard_embed_label(std::string("dash-views"), "", ""));
    ASSERT_TRUE(wait_for_gets("/saved", 1));
    save_dashboard_url(s_page->url("/saved?v=2"));
    auto moved = invoke("mount_dashboard_webview", {{"url", "http://ignored.invalid/"},
                                                    {"title", "Views"},
                                                    {"dashboardId", "dash-views"},
                                                    {"bounds", json::Value::array({0, 0, 300, 200})}});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->at("action"), "mounted");
    EXPECT_EQ(moved->at("label"), saved->at("label"));
    ASSERT_TRUE(wait_for_gets("/saved?v=2", 1));
    // By the time that page was asked for, a reload of the first surface
    // would have been asked for too.
    EXPECT_EQ(gets_of("/first"), 1U);
    EXPECT_EQ(gets_of("/saved"), 1U);

    auto hidden = invoke("hide_dashboard_webview", json::Value::object());
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_EQ(hidden->at("action"), "hidden");
    EXPECT_EQ(hidden->at("ok"), true);
    const std::vector<std::string> labels = hidden->at("labels");
    EXPECT_TRUE(std::ranges::is_sorted(labels));
    EXPECT_EQ(std::ranges::count(labels, first_label), 1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(first_view)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(second_view)));
}

}  // namespace dashboard_views_test
}  // namespace talix::machines::commands
