// One Ruvek request answered by a coding-agent runtime, beside its floor in
// one run:
// - BM_CompleteProbeCached: RuntimeProviderClient::complete through the
//   stand-in Codex behind a small exec wrapper (its isolation probe cached by
//   the first request, before the timing) in a workspace with account 7
//   signed in: the currency checks, the gate, discovery before and after,
//   the guarded inference in its private home;
// - BM_DirectInferenceRun_Floor: one bounded run of the same stand-in's
//   inference with the same prompt.
// Counters: children_per_request, the tool runs one request starts (version
//   checks, application servers, the inference); guard_checks, the calls of
//   the request's guard, each of which opens the workspace database, per
//   request and per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "keyring_bench.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_client.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "signed_in_workspace.h"
#include "support/build_tree.h"

#ifndef TALIX_RUNTIME_STANDINS
#define TALIX_RUNTIME_STANDINS ""
#endif

namespace {

using namespace talix;
namespace fs = std::filesystem;
namespace rp = talix::ruvek::runtime_provider;
using namespace std::chrono_literals;
using bench::must;

constexpr std::string_view PROMPT = "Reply with TALIX runtime ready.";

struct World {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    fs::path tool;  // the stand-in program behind bin/codex
    std::shared_ptr<rp::RuntimeProviderClient> client;
};

// The tool's calls so far (one line per run).
long tool_runs(const World& w) {
    const auto text = test::read_text_file(w.tool.string() + ".calls").value_or("");
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

ruvek::types::ProviderChatRequest request() {
    ruvek::types::ProviderChatRequest r;
    r.model = "gpt-5.1-codex";
    r.messages.push_back({"user", std::string(PROMPT), {}, std::nullopt});
    return r;
}

World& world() {
    static std::optional<World> made;
    if (made) return *made;
    auto workspace = bench::signed_in_workspace("rp-client-bench", 7);
    const test::TempDir& dir = workspace->dir;
    const auto script =
        must(test::read_text_file(fs::path(test::in_source_tree(TALIX_RUNTIME_STANDINS)) / "codex"), "stand-in");
    const fs::path tool = must(dir.write_file("impl/codex", script, 0755), "stand-in");
    must(dir.write_file("bin/codex", "#!/bin/sh\nexec " + tool.string() + " \"$@\"\n", 0755), "wrapper");
    must(dir.write_file("home/.codex/auth.json", "{\"tokens\":\"user\"}"), "sign-in file");
    must(dir.write_file("home/.codex/models_cache.json",
                        R"({"models":[{"slug":"gpt-5.1-codex","tool_mode":"shell","display_name":"GPT-5.1 Codex"}]})"),
         "model cache");
    fs::create_directories(dir.path() / "tmp");
    workspace->env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    workspace->env.set("HOME", (dir.path() / "home").string());
    workspace->env.set("TMPDIR", (dir.path() / "tmp").string());
    workspace->env.unset("CODEX_HOME");
    workspace->env.unset("XDG_STATE_HOME");

    // Codex chosen under the principal of the stand-in's account.
    auto db = workspace->open();
    rp::CoreRuntimeProviderOption option;
    option.runtime_id = "codex";
    option.provider_id = must(rp::provider_id("codex"), "provider id");
    option.label = "Codex";
    option.installed = option.authenticated = true;
    option.status = "available";
    option.model_source = "runtime";
    option.checked_at = rp::timestamp();
    option.principal = rp::principal_of(json::Value{{"type", "chatgpt"}, {"email", "user@example.test"}, {"planType", "plus"}});
    must(rp::save_catalog(db, "account.7", option), "catalog");
    must(db.execute("INSERT INTO core_runtime_selection(account_ref,runtime_id) VALUES('account.7','codex')"), "choice");
    const auto authority = must(accounts::authority::active_read_only(db), "authority");
    const auto revision = must(db.query_one("SELECT binding_revision FROM core_runtime_providers WHERE "
                                            "account_ref='account.7' AND runtime_id='codex'",
                                            [](const storage::Statement& s) { return s.column_text(0); }),
                               "binding revision");
    const rp::RuntimeSnapshot snapshot{"account.7", authority.authority_revision, "codex", option.principal,
                                       revision.value_or(""), true, std::nullopt};
    auto client = must(rp::RuntimeProviderClient::from_snapshot(option.provider_id, rp::to_text(rp::to_json(snapshot))),
                       "client");
    made.emplace(World{std::move(workspace), tool, std::move(client)});
    // The first request probes the tool; the timed ones find it cached.
    must(made->client->complete(request(), 30s, nullptr), "first request");
    return *made;
}

void BM_CompleteProbeCached(benchmark::State& state) {
    World& w = world();
    std::atomic<long> checks{0};
    const rp::CallerCheck count = [&]() -> Result<void> {
        ++checks;
        return {};
    };
    const long runs_before = tool_runs(w);
    for (auto _ : state) {
        auto answer = w.client->complete(request(), 30s, count);
        if (!answer || answer->content != "TALIX runtime ready.") {
            state.SkipWithError(answer ? "unexpected answer" : answer.error().c_str());
            break;
        }
    }
    const double requests = static_cast<double>(state.iterations());
    state.counters["children_per_request"] = static_cast<double>(tool_runs(w) - runs_before) / requests;
    state.counters["guard_checks_per_request"] = static_cast<double>(checks.load()) / requests;
    state.counters["guard_checks"] = benchmark::Counter(static_cast<double>(checks.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompleteProbeCached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_DirectInferenceRun_Floor(benchmark::State& state) {
    World& w = world();
    rp::BoundedRun run;
    run.program = w.tool;
    run.args = {"exec", "--json", "-"};
    run.input = std::string(PROMPT);
    run.working_dir = w.workspace->dir.path();
    run.time_limit = 30s;
    for (auto _ : state) {
        auto out = rp::bounded_process_inner(run);
        if (!out || out->find("TALIX runtime ready.") == std::string::npos) {
            state.SkipWithError("inference run failed");
            break;
        }
    }
    state.counters["children_per_request"] = 1;
}
BENCHMARK(BM_DirectInferenceRun_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
