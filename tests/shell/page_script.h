// Driving a web view from a test on the main thread: running the main loop
// until something holds, loading a page and waiting for it, and running an
// async function in the page with its result as JSON. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace talix::shell::testing {

// Runs the main loop until `done` holds or the bound passes. The bound only
// keeps a broken build from hanging; nothing measures time.
inline bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

inline void iterate_pending() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Starts a load and waits for it to finish (successfully or not) and for the
// view to settle: after a failed load WebKit still shows its error page.
inline bool load_and_wait(WebKitWebView* view, const std::function<void()>& start) {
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
inline Result<json::Value> run_in_page(WebKitWebView* view, const std::string& body,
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

inline constexpr const char* INVOKE_BODY = R"js(
    try {
        return { ok: await window.talix.invoke(name, JSON.parse(args)) };
    } catch (error) {
        return { error: error };
    }
)js";

}  // namespace talix::shell::testing
