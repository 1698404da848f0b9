#include "background/runtime_usage.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "background/companion.h"
#include "base/thread.h"
#include "dispatcher/app_handle.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::runtime_usage {
namespace {

constexpr std::array<std::string_view, 4> RUNTIME_NAMES = {"Claude", "Codex", "Grok", "Cursor"};
constexpr std::array<std::string_view, 4> AVAILABILITIES = {"unknown", "constrained", "available", "exhausted"};

std::optional<std::string_view> process_search_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string_view(path);
}

Result<json::Ordered> ordered_report(bool refresh, std::stop_token stop = {}) {
    auto output = TRY(collector_output(refresh, process_search_path(), COLLECTOR_TIME_LIMIT, std::move(stop)));
    TRY(check_report(output));
    // Passed on with the collector's own key order, which the interface reads.
    auto ordered = json::Ordered::parse(output, nullptr, false);
    if (ordered.is_discarded()) return fail("Runtime usage report could not be read.");
    return ordered;
}

Result<json::Ordered> runtime_usage_command() { return ordered_report(false); }

// The poller's thread, started once and stopped by the exit. The handle
// it emits through is the shell's registered one.
struct Poller {
    std::mutex mutex;  // leaf; guards `thread`
    std::jthread thread;
};

Poller& poller() {
    static Poller* instance = new Poller();  // the exit joins its thread first
    return *instance;
}

// The report without what only says when it was made: the observation
// time and each window's age. What the tools' usage is (windows, percentages,
// freshness, availability, reasons) stays.
json::Ordered without_times(json::Ordered report) {
    if (!report.is_object()) return report;
    report.erase("observed_at");
    auto runtimes = report.find("runtimes");
    if (runtimes == report.end() || !runtimes->is_object()) return report;
    for (auto& runtime : *runtimes) {
        if (!runtime.is_object()) continue;
        auto windows = runtime.find("windows");
        if (windows == runtime.end() || !windows->is_array()) continue;
        for (auto& window : *windows)
            if (window.is_object()) window.erase("age_seconds");
    }
    return report;
}

void poll_until_stopped(std::stop_token stop, const std::shared_ptr<dispatcher::AppHandle>& app) {
    int failures = 0;
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    std::optional<json::Ordered> sent;
    while (!stop.stop_requested()) {
        auto report = ordered_report(true, stop);
        if (stop.stop_requested()) return;
        // Every page reads the report when it opens, so a round whose report
        // says what the last one sent said is not sent: each event costs the
        // window's process a script context made and dropped again.
        if (report && (!sent || !same_usage(*sent, *report))) {
            app->emit(UPDATED_EVENT, *report);
            sent = std::move(*report);
        }
        std::unique_lock lock(pause_mutex);
        pause.wait_for(lock, stop, poller_pause(report.has_value(), failures), [] { return false; });
    }
}

}  // namespace

Result<std::string> collector_output(bool refresh, std::optional<std::string_view> search_path,
                                     std::chrono::seconds time_limit, std::stop_token stop) {
    auto command = host_process::host_command_with_path("python3", search_path);
    command.arg("-c").arg(std::string(collector_program()));
    if (refresh) command.arg("--refresh");
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = MAX_OUTPUT_BYTES + 1;
    // Standard error is read and dropped: the collector's own messages never
    // reach a caller.
    limits.stderr_cap = 0;
    limits.deadline = std::chrono::steady_clock::now() + time_limit;
    limits.stop = std::move(stop);
    auto captured = process::run_captured(command, limits);
    if (!captured) return fail("Runtime usage collector is unavailable.");
    if (captured->timed_out || !captured->status.success() || captured->stdout_truncated ||
        captured->stdout_bytes.size() > MAX_OUTPUT_BYTES)
        return fail("Runtime usage collector failed.");
    return std::move(captured->stdout_bytes);
}

Result<json::Value> check_report(std::string_view output) {
    auto parsed = json::parse_strict(output);
    if (!parsed) return fail("Runtime usage report could not be read.");
    const json::Value& report = *parsed;
    if (!report.is_object() || !report.contains("runtimes") || !report["runtimes"].is_object())
        return fail("Runtime usage report is unavailable.");
    const json::Value& runtimes = report["runtimes"];
    for (std::string_view name : RUNTIME_NAMES) {
        auto entry = runtimes.find(std::string(name));
        if (entry == runtimes.end() || !entry->is_object()) return fail("Runtime usage report is incomplete.");
        auto availability = entry->find("availability");
        bool known = availability != entry->end() && availability->is_string() &&
                     std::ranges::find(AVAILABILITIES, availability->get_ref<const std::string&>()) !=
                         AVAILABILITIES.end();
        if (!known) return fail("Runtime usage report has an invalid availability.");
        auto windows = entry->find("windows");
        if (windows == entry->end() || !windows->is_array()) return fail("Runtime usage report has invalid windows.");
    }
    return std::move(parsed).value();
}

Result<json::Value> run(bool refresh) {
    auto output = TRY(collector_output(refresh, process_search_path()));
    return check_report(output);
}

Result<json::Value> snapshot() { return run(false); }

bool same_usage(const json::Ordered& a, const json::Ordered& b) { return without_times(a) == without_times(b); }

std::chrono::seconds poller_pause(bool succeeded, int& failures) {
    if (succeeded) {
        failures = 0;
        return std::chrono::seconds(300);
    }
    failures = std::min(failures + 1, 5);
    return std::chrono::seconds(300 + 300 * failures);
}

void start(dispatcher::AppHandle& app) {
    // The thread keeps the shell's registered handle alive until the exit
    // stops it. A handle nobody registered (a test's) may be gone before the
    // first report: no poller emits through it; the command still answers.
    auto owned = background::background_app();
    if (owned.get() != &app) return;
    auto& state = poller();
    std::lock_guard lock(state.mutex);
    if (state.thread.joinable()) return;
    try {
        state.thread = start_named_thread("talix-runtime-usage-poller", [owned = std::move(owned)](std::stop_token stop) {
            poll_until_stopped(std::move(stop), owned);
        });
    } catch (const std::system_error&) {
        // Without a thread there is no poller; the command still reads the
        // stored report, and start-up goes on.
    }
}

void stop() {
    auto& state = poller();
    std::jthread thread;
    {
        std::lock_guard lock(state.mutex);
        thread = std::move(state.thread);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
}

dispatcher::CommandTable command_table() {
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&runtime_usage_command>("runtime_usage", on_blocking_pool));
    return table;
}

}  // namespace talix::runtime_usage
