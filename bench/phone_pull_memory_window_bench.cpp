// Resident memory of the real signed-in program while a paired phone pulls,
// driven through WebKitWebDriver on a private Xvfb display, bus, HOME,
// network and throwaway gnome-keyring (account 7 signed in as sign-in leaves
// it). The phone pairs through the real consume, pushes 100 signed events
// through the program's listener and then sends PULLS signed pulls to it,
// one connection each, as fast as the program answers. Its replay rows are
// moved back a few minutes every 1,000 pulls so that the per-minute limit
// lets the run go on. The floor is the same count of GET /health through the
// same listener before the pulls. Counters, for the program's own (UI)
// process and for its WebKit web process:
//   ui_mib_0, ui_mib_10k, ui_mib_50k   VmRSS before the pulls and after
//                      10,000 and 50,000 of them
//   ui_idle_mib        VmRSS after IDLE without requests after the last pull
//   ui_bytes_per_pull  growth per pull from the 10,000th to the 50,000th
//   ui_bytes_per_health  the same over the health checks (the floor)
//   web_mib_0, web_mib_10k, web_mib_50k, web_bytes_per_pull  the web process
//   ui_anon_mib_50k    the UI process's anonymous resident memory (RssAnon)
//                      after the pulls, which is what a leak grows
// With TALIX_PULL_TRACE set, every 5,000 pulls one line with both processes'
// VmRSS goes to standard error.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "e2e/driver_harness.h"
#include "e2e/signed_in_account.h"
#include "phone_over_loopback.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "workspace/database.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::BrowserLaunch;
using talix::e2e::DriverHarness;
using talix::bench::Phone;

constexpr auto WAIT = 120s;
constexpr auto IDLE = 30s;
constexpr int PULLS = 50'000;
constexpr int WARM = 10'000;
constexpr int PUSHED_EVENTS = 100;
constexpr std::uint16_t LISTENER_PORT = 1456;

struct Memory {
    double rss_kib = 0;
    double anon_kib = 0;
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) m.rss_kib = std::stod(line.substr(6));
        if (line.starts_with("RssAnon:")) m.anon_kib = std::stod(line.substr(8));
    }
    return m;
}

Result<pid_t> web_process_of(pid_t ui) {
    for (const pid_t child : talix::e2e::descendants_of(ui)) {
        std::string name;
        std::ifstream(fmt::format("/proc/{}/comm", child)) >> name;
        if (name.starts_with("WebKitWebProces")) return child;
    }
    return fail("no web process under the program");
}

Result<std::string> exchange(const std::string& request) {
    auto reply = talix::bench::send_over_loopback(LISTENER_PORT, request);
    if (!reply) return fail("no reply from the program's listener");
    return std::move(*reply);
}

struct Figures {
    Memory ui0, ui10k, ui50k, ui_idle, web0, web10k, web50k;
    double ui_health_before = 0, ui_health_after = 0;
};

Result<Figures> measure() {
    const BrowserLaunch talix{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    if (!std::filesystem::exists(talix.binary)) return fail(talix.binary + " is not built");
    auto harness = TRY(DriverHarness::start({.keyring = true, .workspace_root = true}));
    talix::test::ScopedEnv env;
    const auto ready = [&]() -> Result<void> {
        for (const auto deadline = std::chrono::steady_clock::now() + WAIT;;) {
            auto answer = harness->client().execute("return typeof window.talix === 'object';", Json::array());
            if (answer && answer->is_boolean() && answer->get<bool>()) return {};
            if (std::chrono::steady_clock::now() >= deadline) return fail("the program never got ready");
            std::this_thread::sleep_for(20ms);
        }
    };
    // The first start makes the workspace; the account is signed in behind
    // its back, and the next start binds it.
    TRY(harness->open_session(talix, WAIT));
    TRY(ready());
    TRY(talix::e2e::sign_in_test_account(*harness, env));
    TRY(harness->close_session(talix.binary, WAIT));
    TRY(harness->open_session(talix, WAIT));
    TRY(ready());
    const auto programs = harness->programs_under_driver(talix.binary);
    if (programs.size() != 1) return fail("expected one program under the driver");
    const pid_t ui = programs.front();
    const pid_t web = TRY(web_process_of(ui));

    // This process reaches the harness's keyring (its bus set above), so the
    // consume signs with the installation key the program uses.
    auto db = TRY(talix::workspace::open_database(*harness->workspace_root()));
    Phone phone;
    phone.account_ref = "account.7";
    talix::bench::pair_phone(db, phone);
    talix::json::Value events = talix::json::Value::array();
    std::optional<std::string> previous;
    for (int sequence = 1; sequence <= PUSHED_EVENTS; ++sequence) {
        auto e = phone.event(sequence, previous);
        previous = e.integrity.content_hash;
        events.push_back(talix::ondova::ledger::to_value(e));
    }
    const talix::json::Value push = {{"protocolId", "corvantis.continuity.sync.v1"}, {"version", 1},
                              {"messageType", "push"},                        {"accountRef", phone.account_ref},
                              {"requestId", "request.window.push"},           {"sourceDeviceId", phone.device_id},
                              {"streamId", phone.stream},                     {"events", events}};
    const std::string pushed = TRY(exchange(talix::bench::wire(
        phone.signed_request("/v1/continuity/sync/push", push, "request.window.push", "push-window"))));
    if (!pushed.starts_with("HTTP/1.1 202")) return fail("the push was not accepted: " + pushed.substr(0, 300));

    Figures f;
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int n = 1; n <= PULLS; ++n) {
        const std::string reply = TRY(exchange(health));
        if (!reply.starts_with("HTTP/1.1 ")) return fail("health: " + reply.substr(0, 300));
        if (n == WARM) f.ui_health_before = memory_of(ui).rss_kib;
    }
    f.ui_health_after = memory_of(ui).rss_kib;

    const bool trace = std::getenv("TALIX_PULL_TRACE") != nullptr;
    f.ui0 = memory_of(ui);
    f.web0 = memory_of(web);
    for (int n = 1; n <= PULLS; ++n) {
        const std::string id = fmt::format("request.window.pull.{}", n);
        const std::string reply = TRY(exchange(
            talix::bench::wire(phone.signed_request("/v1/continuity/sync/pull", phone.pull_body(id), id))));
        if (!reply.starts_with("HTTP/1.1 200")) return fail(fmt::format("pull {}: {}", n, reply.substr(0, 300)));
        if (n % 1000 == 0)
            TRY(db.exec("UPDATE ondova_session_requests SET accepted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', "
                        "'-5 minutes') WHERE julianday(accepted_at) > julianday('now', '-5 minutes')"));
        if (n == WARM) {
            f.ui10k = memory_of(ui);
            f.web10k = memory_of(web);
        }
        if (trace && n % 5000 == 0)
            fmt::print(stderr, "{} pulls: ui {:.1f} MiB (anon {:.1f}), web {:.1f} MiB\n", n,
                       memory_of(ui).rss_kib / 1024, memory_of(ui).anon_kib / 1024, memory_of(web).rss_kib / 1024);
    }
    f.ui50k = memory_of(ui);
    f.web50k = memory_of(web);
    std::this_thread::sleep_for(IDLE);
    f.ui_idle = memory_of(ui);
    TRY(harness->close_session(talix.binary, WAIT));
    return f;
}

void BM_MemoryPerSignedPullInTheProgram(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = measure();
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        const Figures& f = *figures;
        const double per = 1024.0 / (PULLS - WARM);
        state.counters["ui_mib_0"] = f.ui0.rss_kib / 1024;
        state.counters["ui_mib_10k"] = f.ui10k.rss_kib / 1024;
        state.counters["ui_mib_50k"] = f.ui50k.rss_kib / 1024;
        state.counters["ui_idle_mib"] = f.ui_idle.rss_kib / 1024;
        state.counters["ui_anon_mib_50k"] = f.ui50k.anon_kib / 1024;
        state.counters["ui_bytes_per_pull"] = (f.ui50k.rss_kib - f.ui10k.rss_kib) * per;
        state.counters["ui_bytes_per_health"] = (f.ui_health_after - f.ui_health_before) * per;
        state.counters["web_mib_0"] = f.web0.rss_kib / 1024;
        state.counters["web_mib_10k"] = f.web10k.rss_kib / 1024;
        state.counters["web_mib_50k"] = f.web50k.rss_kib / 1024;
        state.counters["web_bytes_per_pull"] = (f.web50k.rss_kib - f.web10k.rss_kib) * per;
    }
}
BENCHMARK(BM_MemoryPerSignedPullInTheProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
