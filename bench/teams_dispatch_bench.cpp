// A 64-seat Teams dispatch on a workspace with account 7 signed in (its
// session in a private gnome-keyring), each seat's tool an instant shell
// stand-in named by TALIX_CODEX_BIN: from the command to the 64th final
// progress event, beside the floor of spawning the same 64 tools at once
// with run_captured (no claim, no evidence, no document writes). The
// counters give the dispatch's cost over the floor and what the workers
// waited for the one Teams write lock per dispatch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dispatcher/app_handle.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "teams/delegation.h"
#include "teams/execution.h"
#include "teams/seat_process.h"
#include "teams/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
constexpr int SEATS = 64;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "teams dispatch bench: %s\n", why.c_str());
    std::abort();
}
template <class T>
T must(Result<T> value) {
    if (!value) die(value.error());
    return std::move(*value);
}
void must(Result<void> value) {
    if (!value) die(value.error());
}

// Counts final progress events (state done or blocked).
class CountingApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered& payload) override {
        const auto state = payload["state"].get<std::string>();
        if (state == "running") return;
        std::lock_guard lock(m_mutex);
        ++m_finals;
        m_changed.notify_all();
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows"); }
    void wait_for(int finals) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::minutes(5), [&] { return m_finals >= finals; })) die("the seats did not finish");
    }
    void reset() {
        std::lock_guard lock(m_mutex);
        m_finals = 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_finals = 0;
};

struct Setup {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    std::filesystem::path tool;
    std::string document;
    std::vector<teams::TeamTaskExecutionRequest> requests;
};

Setup& setup() {
    static Setup* made = [] {
        auto* s = new Setup();
        s->keyring = must(test::KeyringSession::start());
        s->dir.emplace(must(test::TempDir::create("talix-teams-dispatch-bench")));
        s->root = s->dir->path() / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", s->root.c_str(), 1);
        must(workspace::initialize_workspace_at(s->root));
        {
            auto database = must(workspace::open_database(s->root));
            must(test::sign_in_workspace_account(database, 7, std::chrono::hours(24)));
        }
        s->tool = s->dir->path() / "codex";
        std::ofstream(s->tool) << "#!/bin/sh\nprintf '{\"status\":\"done\",\"outcome\":\"ok\"}'\n";
        std::filesystem::permissions(s->tool, std::filesystem::perms::owner_all);
        ::setenv("TALIX_CODEX_BIN", s->tool.c_str(), 1);
        json::Value agents = json::Value::array();
        json::Value delegations = json::Value::array();
        for (int i = 0; i < SEATS; ++i) {
            const std::string id = "a" + std::to_string(i);
            agents.push_back({{"agentId", id}, {"name", id},
                              {"role", {{"roleId", "builder"}, {"title", "B"}, {"mission", "m"},
                                        {"allowedActions", json::Value::array()}, {"requiredProof", {"p"}}}},
                              {"runtimeId", "codex"}, {"runtimeLabel", "Codex"}, {"modelId", "gpt-5"}, {"modelLabel", "G"}});
            delegations.push_back({{"taskId", "t"}, {"agentId", id}, {"title", "T"}, {"state", "done"}});
            teams::TeamTaskExecutionRequest r;
            r.team_id = "team";
            r.agent_id = id;
            r.task_id = "t";
            r.task_title = "T";
            r.runtime_id = r.runtime_kind = "codex";
            r.runtime_label = "Codex";
            r.model_id = "gpt-5";
            r.instruction = "Build";
            s->requests.push_back(r);
        }
        json::Value team = {{"teamId", "team"}, {"name", "Team"}, {"packId", "p"},
                            {"orchestrator", {{"identityId", "velmarr"}, {"runtimeId", "codex"}, {"modelId", "m"}}},
                            {"agents", agents}, {"delegations", delegations}, {"snapshots", json::Value::array()},
                            {"execution", {{"connected", false}, {"detail", "Idle"}}}, {"createdAt", "c"}, {"updatedAt", "u"}};
        s->document = json::Value{{"schemaVersion", 1}, {"teams", {team}},
                                  {"dispatchAcknowledgments", {{{"hostKey", "local"}, {"hostLabel", "This computer"},
                                                                {"acknowledgedAt", "2026-01-01T00:00:00.000Z"}}}}}.dump();
        return s;
    }();
    return *made;
}

// Every seat free again and the evidence emptied, so each run starts alike.
void reset_document(Setup& s) {
    auto database = must(workspace::open_database(s.root));
    must(teams::save_state_for(database, "account.7", must(teams::read_state_text(s.document))));
    must(database.exec("DELETE FROM teams_performance_events"));
}

void BM_DispatchSixtyFourSeats(benchmark::State& state) {
    auto& s = setup();
    auto app = std::make_shared<CountingApp>();
    {
        auto database = must(workspace::open_database(s.root));
        must(teams::initialize_schema(database));
        must(teams::performance::schema(database));
    }
    std::chrono::nanoseconds waited{0};
    for (auto _ : state) {
        state.PauseTiming();
        reset_document(s);
        app->reset();
        const auto before = teams::seat_lock_wait_total();
        state.ResumeTiming();
        // The command's two steps, as it runs them (its answer goes between).
        auto claimed = must(teams::claim_dispatch_batch(s.requests));
        teams::start_dispatch_workers(std::move(claimed.attempts), app);
        app->wait_for(SEATS);
        state.PauseTiming();
        waited += teams::seat_lock_wait_total() - before;
        while (teams::running_seat_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    state.counters["lock_wait_ms_per_dispatch"] =
        std::chrono::duration<double, std::milli>(waited).count() / static_cast<double>(state.iterations());
}

void BM_SpawnSixtyFourToolsFloor(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(SEATS);
        for (int i = 0; i < SEATS; ++i) {
            threads.emplace_back([&] {
                process::Command command(s.tool.string());
                auto out = process::run_captured(command, {});
                if (!out || !out->status.success()) die("the floor's tool failed");
            });
        }
        for (auto& thread : threads) thread.join();
    }
}

}  // namespace

BENCHMARK(BM_DispatchSixtyFourSeats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpawnSixtyFourToolsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
