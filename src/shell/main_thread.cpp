#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace talix::shell {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
    auto& task = *static_cast<dispatcher::Task*>(data);
    try {
        task();
    } catch (...) {
        // A posted task must not unwind into GLib; the dispatcher already turns
        // command faults into error replies, so nothing is left to report.
    }
    return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<dispatcher::Task*>(data); }

}  // namespace

void adopt_main_thread() { g_main_thread.store(std::this_thread::get_id(), std::memory_order_release); }

bool on_main_thread() { return g_main_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void post_to_main(dispatcher::Task task) {
    // An idle source rather than g_main_context_invoke: the latter runs the
    // function at once on the calling thread whenever that thread can acquire
    // the default context, which a worker can while the main thread is between
    // iterations, and GTK and WebKit must only be touched from the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new dispatcher::Task(std::move(task)), destroy_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace talix::shell
