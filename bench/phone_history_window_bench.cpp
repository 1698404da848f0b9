// Start-up of the real signed-in program over a workspace holding one stored
// phone event beside the same workspace holding 24,000 and 240,000, all
// driven through WebKitWebDriver on a private Xvfb display, bus, HOME and
// throwaway gnome-keyring (account 7 signed in as sign-in leaves it). The events are
// chained, signed with a phone's Ed25519 key and appended by the push's own
// append (append_continuity_push_at) with the keys of that keyring, so they
// are sealed as a phone's push leaves them. The three workspaces are one
// workspace copied after its first, 24,000th and 240,000th event; each start
// moves the wanted one to the folder the program opens.
// A start is timed from asking the driver for a new session until the
// window shows a page (first_<name>_window_ms, for the first starts) and until
// the page's window.talix.invoke("bootstrap_workspace") answers with the
// workspace (and the repair status that follows is the ready one; anything
// else fails the benchmark rather than timing a failure). Counters:
//   first_one_ms, first_many_ms, first_tenfold_ms  the first start after
//                      the events were written, which verifies them once
//   second_one_ms, second_many_ms, second_tenfold_ms  the start after that
//                      (the first warm start): one that pays again shows here
//   log_left_after_first_<name>  the change log entries the first start left
//                      for the next (0 when it checked everything written)
// Between starts the benchmark reads the database plainly: opening it as a
// workspace would check the storage itself, and no start would be left to
// pay for what the events wrote.
//   one_ms, many_ms, tenfold_ms  warm starts, medians of ROUNDS rounds,
//                      the three interleaved, each round in another order
//   ratio              many_ms / one_ms of the same round, median
//   ratio_q1, ratio_q3 its quartiles
//   tenfold_ratio(_q1, _q3)  the same for tenfold_ms
//   one_phone_events, many_phone_events, tenfold_phone_events  the phone's
//                      events stored in each (the desktop's own events of
//                      the same ledger apart)
//   upgrade_many_ms, upgrade_tenfold_ms (and _window_ms)  the first start of
//                      this build after the workspace was left as an earlier
//                      build's start leaves it (its ledger index, and the
//                      mark that start wrote over that schema), after the
//                      warm rounds; its floor is many_ms / tenfold_ms
//   upgrade_many_ratio, upgrade_tenfold_ratio  that start / the warm median
//   upgrade_starts_that_verified  of those starts, the ones after which the
//                      mark's written-at time had changed: a step of the
//                      start verified every stored value again
//   warm_starts_that_verified  warm starts after which the verification
//                      mark's written-at time had changed (a warm start of
//                      an unchanged workspace should verify nothing); the
//                      label names them, "many#2" for the second warm start
//                      of the larger workspace
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/driver_harness.h"
#include "e2e/phone_history.h"
#include "e2e/signed_in_account.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "workspace/database.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::BrowserLaunch;
using talix::e2e::DriverHarness;
namespace fs = std::filesystem;

constexpr auto WAIT = 120s;
constexpr int ROUNDS = 9;
constexpr int MANY = 24'000;
constexpr std::string_view DEVICE = talix::e2e::PHONE_HISTORY_DEVICE;

Result<std::int64_t> stored_phone_events(const fs::path& root) {
    auto db = TRY(talix::storage::Connection::open(talix::workspace::database_path(root).string(),
                                                   {.mode = talix::storage::OpenMode::ReadOnly}));
    auto n = TRY(db.query_one(fmt::format("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE source_device_id = '{}'",
                                          DEVICE),
                              [](const talix::storage::Statement& row) { return row.column_int64(0); }));
    return n.value_or(0);
}

// The change log's entries: rows written since the last check, which the
// next start verifies.
Result<std::int64_t> change_log_entries(const fs::path& root) {
    // Read plainly: opening the workspace would check the storage itself.
    auto db = TRY(talix::storage::Connection::open(talix::workspace::database_path(root).string(),
                                                   {.mode = talix::storage::OpenMode::ReadOnly}));
    auto n = TRY(db.query_one("SELECT COUNT(*) FROM ondova_continuity_verification_changes",
                              [](const talix::storage::Statement& row) { return row.column_int64(0); }));
    return n.value_or(0);
}

Result<std::string> mark_written_at(const fs::path& root) {
    // Read plainly: opening the workspace would check the storage itself,
    // and the next start would find nothing left to verify.
    auto db = TRY(talix::storage::Connection::open(talix::workspace::database_path(root).string(),
                                                   {.mode = talix::storage::OpenMode::ReadOnly}));
    auto at = TRY(db.query_one("SELECT updated_at FROM ondova_continuity_verification_mark",
                               [](const talix::storage::Statement& row) { return row.column_text(0); }));
    return at.value_or("");
}

constexpr std::string_view BOOTSTRAP = R"(
const done = arguments[arguments.length - 1];
if (typeof window.talix !== "object") { done({ answered: false }); return; }
window.talix.invoke("bootstrap_workspace", {}).then(
  (state) => done({ answered: true, ok: (state !== null && typeof state === "object") || typeof state === "string" }),
  (error) => done({ answered: true, error: String(error) }));
)";

constexpr std::string_view REPAIR_STATUS = R"(
const done = arguments[arguments.length - 1];
window.talix.invoke("read_workspace_repair_status", {}).then(
  (status) => done(typeof status === "string" ? JSON.parse(status) : status),
  (error) => done({ error: String(error) }));
)";

constexpr std::string_view READY_MESSAGE = "TALIX OS workspace is ready.";

// Seconds from asking for a session until the window shows a page (the
// start-up screen or the workspace), and until bootstrap_workspace answered.
struct StartTimes {
    double window = 0;
    double bootstrap = 0;
};

Result<StartTimes> timed_start(DriverHarness& harness, const BrowserLaunch& launch) {
    const auto start = std::chrono::steady_clock::now();
    const auto seconds_since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    TRY(harness.open_session(launch, WAIT));
    const auto deadline = start + WAIT;
    StartTimes times;
    for (;;) {
        auto shown = harness.client().execute(
            "return typeof window.talix === 'object' && document.querySelector('main') !== null;", json::array());
        if (shown && shown->is_boolean() && shown->get<bool>()) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail("the window never showed a page");
        std::this_thread::sleep_for(5ms);
    }
    times.window = seconds_since();
    for (;;) {
        // Answered once start-up has ended: the core holds it until then.
        auto answer = harness.client().execute_async(BOOTSTRAP, json::array());
        if (answer && answer->value("answered", false)) {
            if (!answer->value("ok", false))
                return fail("bootstrap_workspace did not answer the workspace: " + answer->dump());
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("bootstrap_workspace never answered: " + (answer ? answer->dump() : answer.error()));
        std::this_thread::sleep_for(5ms);
    }
    times.bootstrap = seconds_since();
    const json status = TRY(harness.client().execute_async(REPAIR_STATUS, json::array()));
    if (!status.is_object() || status.value("message", "") != READY_MESSAGE)
        return fail("the start was not ready: " + status.dump() + "\nlog: " + harness.log_tail());
    TRY(harness.close_session(launch.binary, WAIT));
    return times;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

// One workspace the benchmark starts the program over.
struct Held {
    std::string name;  // "one", "many", "tenfold"
    fs::path folder;   // where it waits while another is started
    std::int64_t phone_events = 0;
    double first_ms = 0;
    // The first start's time until the window showed a page.
    double first_window_ms = 0;
    // Change log entries left for the next start after the first one.
    std::int64_t left_after_first = 0;
    std::vector<double> warm_ms;
    int warm_starts = 0;
    StartTimes upgrade;  // ms
    bool upgrade_verified = false;
};

struct Figures {
    std::vector<Held> held;  // one, many, tenfold
    std::vector<double> ratio, tenfold_ratio;
    int verified_again = 0;
    std::string verified_starts;
    int upgrade_verified = 0;
};

// The three workspaces are made in one harness: this process's keyring
// connection stays on the first bus it met.
Result<Figures> measure() {
    const BrowserLaunch talix{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    if (!fs::exists(talix.binary)) return fail(talix.binary + " is not built");
    auto harness = TRY(DriverHarness::start({.keyring = true, .workspace_root = true}));
    talix::test::ScopedEnv env;
    // The first start makes the workspace; the account is signed in behind
    // its back, and the next start binds it.
    TRY(harness->open_session(talix, WAIT));
    for (const auto deadline = std::chrono::steady_clock::now() + WAIT;;) {
        auto answer = harness->client().execute("return typeof window.talix === 'object';", json::array());
        if (answer && answer->is_boolean() && answer->get<bool>()) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail("the first start never got ready");
        std::this_thread::sleep_for(20ms);
    }
    TRY(talix::e2e::sign_in_test_account(*harness, env));
    TRY(harness->close_session(talix.binary, WAIT));
    (void)TRY(timed_start(*harness, talix));

    const fs::path live = *harness->workspace_root();
    Figures f;
    f.held = {{"one", harness->root() / "workspace-one"},
              {"many", harness->root() / "workspace-many"},
              {"tenfold", harness->root() / "workspace-tenfold"}};
    // Each a copy of the one before with more events after it.
    const int counts[] = {1, MANY, 10 * MANY};
    int planted = 0;
    int next_stream = 0;
    for (std::size_t i = 0; i < f.held.size(); ++i) {
        TRY(talix::e2e::plant_phone_history(live, next_stream, counts[i] - planted));
        planted = counts[i];
        std::error_code copied;
        fs::copy(live, f.held[i].folder, fs::copy_options::recursive, copied);
        if (copied) return fail("could not copy the workspace: " + copied.message());
        f.held[i].phone_events = TRY(stored_phone_events(f.held[i].folder));
    }
    std::error_code removed;
    fs::remove_all(live, removed);
    if (removed) return fail("could not clear the workspace folder: " + removed.message());

    const auto start_in = [&](Held& held, bool warm) -> Result<StartTimes> {
        std::error_code moved;
        fs::rename(held.folder, live, moved);
        if (moved) return fail("could not put the workspace in place: " + moved.message());
        std::string before;
        if (warm) before = TRY(mark_written_at(live));
        auto times = timed_start(*harness, talix);
        if (times && warm) {
            ++held.warm_starts;
            const std::string after = TRY(mark_written_at(live));
            if (after != before) {
                ++f.verified_again;
                f.verified_starts +=
                    fmt::format("{}{}#{}", f.verified_starts.empty() ? "" : " ", held.name, held.warm_starts);
            }
        }
        fs::rename(live, held.folder, moved);
        if (!times) return times;
        if (moved) return fail("could not move the workspace aside: " + moved.message());
        return StartTimes{times->window * 1000.0, times->bootstrap * 1000.0};
    };
    for (Held& held : f.held) {
        const StartTimes first = TRY(start_in(held, false));
        held.first_ms = first.bootstrap;
        held.first_window_ms = first.window;
        held.left_after_first = TRY(change_log_entries(held.folder));
    }
    std::vector<std::size_t> order = {0, 1, 2};
    for (int round = 0; round < ROUNDS; ++round) {
        // Every order of the three in turn, so none always follows another.
        std::next_permutation(order.begin(), order.end());
        for (const std::size_t i : order) f.held[i].warm_ms.push_back(TRY(start_in(f.held[i], true)).bootstrap);
        const double one = f.held[0].warm_ms.back();
        f.ratio.push_back(f.held[1].warm_ms.back() / one);
        f.tenfold_ratio.push_back(f.held[2].warm_ms.back() / one);
    }
    // Each workspace as the next start of an upgraded program finds one an
    // earlier build's start left: made so in place, since the mark is bound
    // to the database file's path.
    for (std::size_t i = 1; i < f.held.size(); ++i) {
        Held& held = f.held[i];
        std::error_code moved;
        fs::rename(held.folder, live, moved);
        if (moved) return fail("could not put the workspace in place: " + moved.message());
        auto earlier = talix::e2e::leave_as_an_earlier_build(live);
        if (earlier) {
            auto db = talix::workspace::open_database(live);
            earlier = db ? db->exec("UPDATE ondova_continuity_verification_mark SET updated_at = "
                                    "'2000-01-01T00:00:00Z'")
                         : fail(db.error());
        }
        fs::rename(live, held.folder, moved);
        if (!earlier) return fail("could not leave the workspace as an earlier build: " + earlier.error());
        if (moved) return fail("could not move the workspace aside: " + moved.message());
        const std::string before = TRY(mark_written_at(held.folder));
        held.upgrade = TRY(start_in(held, false));
        held.upgrade_verified = TRY(mark_written_at(held.folder)) != before;
        f.upgrade_verified += held.upgrade_verified ? 1 : 0;
    }
    return f;
}

void BM_WindowStartToBootstrap_OneVsManyPhoneEvents(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = measure();
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        for (const Held& held : figures->held) {
            state.counters[held.name + "_phone_events"] = static_cast<double>(held.phone_events);
            state.counters["first_" + held.name + "_ms"] = held.first_ms;
            state.counters["first_" + held.name + "_window_ms"] = held.first_window_ms;
            // The start after the first: a start that left rows unverified
            // pays for them again here.
            state.counters["second_" + held.name + "_ms"] = held.warm_ms.empty() ? 0.0 : held.warm_ms.front();
            state.counters["log_left_after_first_" + held.name] = static_cast<double>(held.left_after_first);
            state.counters[held.name + "_ms"] = median(held.warm_ms);
            if (held.upgrade.bootstrap > 0) {
                state.counters["upgrade_" + held.name + "_ms"] = held.upgrade.bootstrap;
                state.counters["upgrade_" + held.name + "_window_ms"] = held.upgrade.window;
                state.counters["upgrade_" + held.name + "_ratio"] = held.upgrade.bootstrap / median(held.warm_ms);
            }
        }
        state.counters["upgrade_starts_that_verified"] = figures->upgrade_verified;
        state.counters["ratio"] = median(figures->ratio);
        state.counters["ratio_q1"] = quantile(figures->ratio, 0.25);
        state.counters["ratio_q3"] = quantile(figures->ratio, 0.75);
        state.counters["tenfold_ratio"] = median(figures->tenfold_ratio);
        state.counters["tenfold_ratio_q1"] = quantile(figures->tenfold_ratio, 0.25);
        state.counters["tenfold_ratio_q3"] = quantile(figures->tenfold_ratio, 0.75);
        state.counters["warm_starts_that_verified"] = figures->verified_again;
        state.SetLabel(figures->verified_starts.empty() ? "no warm start verified"
                                                         : "verified at " + figures->verified_starts);
    }
}
BENCHMARK(BM_WindowStartToBootstrap_OneVsManyPhoneEvents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
