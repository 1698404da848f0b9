// How late the Velmarr thread view shows what the core has, in the real
// program driven through WebKitWebDriver (private Xvfb display, bus, HOME
// and throwaway gnome-keyring, account 7 signed in as sign-in leaves it).
// A thread's turn runs the stand-in agent in relay mode: each line the
// benchmark writes to its FIFO is one Claude Code assistant message, which
// the core records as an event stamped with its time ("at", milliseconds).
// (The area's own reads of the tool, its models and usage, are let finish
// first: the stand-in would read the feed for them too.) The page notes, with
// the same clock, when the session-events notice for it
// arrives and when its row appears in the conversation. Per line, side by
// side in one run:
//   event_to_page_ms     the event's time to its row on the page: the notice,
//                        the velmarr_events read and the render
//   notice_floor_ms      the event's time to the notice's arrival: what the
//                        page cannot be faster than
//   poll_design_ms       what the earlier one-second poll gave on average
//                        (half its period), for comparison; not measured
// Each counter is the median of LINES lines; ms is the clocks' resolution.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/driver_harness.h"
#include "e2e/signed_in_account.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "window_bench.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::DriverHarness;

constexpr auto WAIT = 60s;
constexpr int LINES = 40;

// Runs `script` (an async body: its callback is the last argument) and gives its answer.
Result<json> run(DriverHarness& harness, std::string_view script, const json& args = json::array()) {
    return harness.client().execute_async(script, args);
}

// A command through the page's bridge; its answer parsed, or its refusal as the error.
Result<json> invoke(DriverHarness& harness, std::string_view name, const json& args) {
    const json answer = TRY(run(harness, R"(
const done = arguments[arguments.length - 1];
window.talix.invoke(arguments[0], arguments[1]).then(
  (v) => done({ ok: true, value: typeof v === "string" ? JSON.parse(v) : v }),
  (e) => done({ ok: false, error: String(e) }));
)", json::array({name, args})));
    if (!answer.value("ok", false)) return fail(fmt::format("{}: {}", name, answer.value("error", std::string("?"))));
    return answer["value"];
}

template <typename Check>
Result<void> wait_for(std::string_view what, Check&& check) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (TRY(check())) return {};
        std::this_thread::sleep_for(2ms);
    }
    return fail(fmt::format("{} did not happen within {} s", what, WAIT.count()));
}

Result<void> click(DriverHarness& harness, std::string_view css) {
    std::optional<std::string> found;
    TRY(wait_for(css, [&]() -> Result<bool> {
        found = TRY(harness.client().find_element(css));
        return found.has_value();
    }));
    return harness.client().click(*found);
}

// Whether any process has `fifo` open.
bool feed_is_open(const std::filesystem::path& fifo) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code inner;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", inner)) {
            std::error_code link;
            if (std::filesystem::read_symlink(fd.path(), link) == fifo) return true;
        }
    }
    return false;
}

struct Figures {
    std::vector<double> event_to_page;
    std::vector<double> notice;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Result<Figures> measure() {
    auto tree = TRY(talix::test::TempDir::create("talix-velmarr-view-bench"));
    const auto standin = tree.path() / "standin";
    const auto project = tree.path() / "project";
    std::filesystem::create_directories(standin);
    std::filesystem::create_directories(project);
    std::ofstream(standin / "mode") << "relay";
    const auto feed = standin / "feed";
    if (::mkfifo(feed.c_str(), 0600) != 0) return fail("mkfifo failed");

    talix::e2e::HarnessOptions options;
    options.keyring = true;
    options.workspace_root = true;
    options.prepare = [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
        return std::vector<std::pair<std::string, std::string>>{
            {"TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT)},
            {"STANDIN_DIR", standin.string()},
        };
    };
    auto harness = TRY(DriverHarness::start(std::move(options)));
    const talix::e2e::BrowserLaunch launch{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    talix::test::ScopedEnv env;
    TRY(talix::bench::open_signed_in_window(*harness, launch, env, WAIT));

    // This computer acknowledged, a thread on the project, shown in the area.
    json teams = TRY(invoke(*harness, "read_teams_state", json::object()));
    teams["dispatchAcknowledgments"].push_back({{"schemaVersion", 1},
                                                {"hostKey", "local"},
                                                {"hostLabel", "This computer"},
                                                {"sshHost", nullptr},
                                                {"acknowledgedAt", "2026-01-01T00:00:00.000Z"}});
    TRY(invoke(*harness, "save_teams_state", {{"state", teams}}));
    const json session = TRY(invoke(*harness, "velmarr_create_session",
                                    {{"projectPath", project.string()}, {"sourceHost", nullptr},
                                     {"localPath", nullptr}, {"title", "Latency"}}));
    const std::string session_id = session.value("id", "");
    TRY(click(*harness, "#nav-velmarr"));
    TRY(click(*harness, fmt::format(".velmarr-thread[data-session=\"{}\"] button", session_id)));
    TRY(wait_for("the thread", [&]() -> Result<bool> {
        return TRY(harness->client().find_element("#velmarr-transcript-empty")).has_value();
    }));

    // What the page notes: when each notice came, when each bench line's row appeared.
    TRY(run(*harness, R"(
const done = arguments[arguments.length - 1];
window.__notices = {};
window.__shown = {};
window.talix.listen("velmarr://session-events", (p) => {
  const notice = typeof p === "string" ? JSON.parse(p) : p;
  if (!(notice.seq in window.__notices)) window.__notices[notice.seq] = Date.now();
});
const list = document.querySelector("#velmarr-transcript");
new MutationObserver(() => {
  for (const e of list.querySelectorAll(".velmarr-event-text")) {
    const t = e.textContent;
    if (t.startsWith("bench line ") && !(t in window.__shown)) window.__shown[t] = Date.now();
  }
}).observe(list, { childList: true, subtree: true, characterData: true });
done(true);
)"));

    // The area's model and usage reads run the tool's binary too (the
    // stand-in, which in relay mode would read the feed): the turn starts
    // once they are done and nothing else has the feed open.
    TRY(wait_for("the models and usage panel", [&]() -> Result<bool> {
        const auto models = TRY(harness->client().find_element(".velmarr-models, .velmarr-models-error"));
        const auto usage = TRY(harness->client().find_element(".velmarr-usage, .velmarr-usage-none, .velmarr-usage-error"));
        return models.has_value() && usage.has_value() && !feed_is_open(feed);
    }));
    TRY(invoke(*harness, "velmarr_submit_turn",
               {{"sessionId", session_id}, {"text", "relay"}, {"attachments", json::array()},
                {"disposition", "queue"}, {"requestId", "3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}}));
    // Blocks until the agent opens the FIFO for reading.
    const int writer = ::open(feed.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) return fail("the agent never read its feed");

    Figures figures;
    std::uint64_t after = 0;
    for (int i = 1; i <= LINES; ++i) {
        const std::string text = fmt::format("bench line {}", i);
        const std::string line = fmt::format(
            "{{\"type\":\"assistant\",\"message\":{{\"id\":\"msg_{}\",\"content\":[{{\"type\":\"text\",\"text\":\"{}\"}}]}}}}\n",
            i, text);
        if (::write(writer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::close(writer);
            return fail("the feed write failed");
        }
        json shown;
        if (auto seen = wait_for(text, [&]() -> Result<bool> {
                shown = TRY(harness->client().execute("return window.__shown[arguments[0]] ?? null;", json::array({text})));
                return shown.is_number();
            });
            !seen) {
            // What the page and the core had, for the error.
            const auto stored = invoke(*harness, "velmarr_events", {{"sessionId", session_id}, {"afterSeq", 0}});
            ::close(writer);
            return fail(fmt::format("{}; events: {}; log: {}", seen.error(), stored ? stored->dump() : stored.error(),
                                    harness->log_tail()));
        }
        // The event as the core stamped it.
        const json events = TRY(invoke(*harness, "velmarr_events", {{"sessionId", session_id}, {"afterSeq", after}}));
        for (const auto& event : events) {
            after = std::max(after, event.value("seq", std::uint64_t{0}));
            if (event.value("text", "") != text) continue;
            const double at = event.value("at", 0.0);
            figures.event_to_page.push_back(shown.get<double>() - at);
            const json notice = TRY(harness->client().execute(
                "return window.__notices[arguments[0]] ?? null;", json::array({event.value("seq", 0)})));
            if (notice.is_number()) figures.notice.push_back(notice.get<double>() - at);
        }
        // Lines apart, so each is its own change.
        std::this_thread::sleep_for(20ms);
    }
    ::close(writer);
    (void)harness->close_session(launch.binary, WAIT);
    if (figures.event_to_page.size() != LINES) return fail("not every line was matched to its event");
    return figures;
}

void BM_VelmarrViewEventToPage(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = measure();
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        state.counters["event_to_page_ms"] = median(figures->event_to_page);
        state.counters["event_to_page_max_ms"] =
            *std::max_element(figures->event_to_page.begin(), figures->event_to_page.end());
        state.counters["notice_floor_ms"] = median(figures->notice);
        state.counters["poll_design_ms"] = 500;
        state.counters["lines"] = static_cast<double>(figures->event_to_page.size());
    }
}
BENCHMARK(BM_VelmarrViewEventToPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
