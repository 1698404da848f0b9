// A manual audit of a generated vault of 4,000 notes (8 KiB each, twenty
// links apiece, an index linking 400 of them) through the real command,
// against a floor measured in the same run: one recursive read of the same
// files plus the rubric's patterns (entries, date and link patterns) run
// once over all of the text. "peak_rss_mib" is the process's peak resident
// size after each: the floor runs first, so the audit's figure includes its
// own peak. The workspace's continuity key sits in a private keyring; the
// report is written with the vault's own note save.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "memory/vault/vault_commands.h"
#include "second_brain/commands.h"
#include "second_brain/audit.h"
#include "second_brain/rubric.h"
#include "dispatcher/state_registry.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;

constexpr int NOTES = 4000;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "cannot set up the benchmark: %s\n", what.c_str());
    std::abort();
}
template <class T>
T must(Result<T> result) {
    if (!result) give_up(result.error());
    return std::move(*result);
}

double peak_rss_mib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string note_text(int i) {
    std::string text = "Updated: 2026-01-01\n# Note " + std::to_string(i) + "\n";
    for (int j = 1; j <= 20; ++j) text += "[n](../n" + std::to_string((i + j * 37) % NOTES) + ".md) ";
    text += "\n| Tool | Use | connected |\n**reported**\n";
    while (text.size() < 8192) text += "Some words that fill the note to a realistic size. ";
    return text;
}

struct Bench {
    std::unique_ptr<test::KeyringSession> keyring;
    test::TempDir dir;
    test::ScopedEnv env;
    fs::path vault;
};

Bench& bench() {
    static std::optional<Bench> made;
    if (made) return *made;
    auto keyring = must(test::KeyringSession::start());
    auto dir = must(test::TempDir::create("talix-brain-bench"));
    made.emplace(Bench{std::move(keyring), std::move(dir), {}, {}});
    const fs::path root = made->dir.path() / "workspace";
    made->env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
    made->vault = made->dir.path() / "vault";
    for (int i = 0; i < NOTES; ++i) {
        const fs::path path = made->vault / ("d" + std::to_string(i % 40)) / ("n" + std::to_string(i) + ".md");
        fs::create_directories(path.parent_path());
        std::ofstream(path) << note_text(i);
    }
    std::string index = "# Index\n";
    for (int i = 0; i < 400; ++i) index += "[[n" + std::to_string(i * 10) + "]] ";
    std::ofstream(made->vault / "README.md") << index;
    (void)must(workspace::initialize_workspace_at(root));
    (void)must(memory::vault::configure_memory_vault({.root_path = made->vault.string()}));
    return *made;
}

void BM_AuditFloor(benchmark::State& state) {
    Bench& b = bench();
    const auto rubric = must(second_brain::Rubric::load());
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    for (const auto& c : rubric.criteria)
        if (const auto* e = std::get_if<second_brain::EntriesCheck>(&c.check))
            patterns.push_back(must(second_brain::build_regex(e->pattern, e->flags)));
    for (const auto& p : rubric.date_patterns) patterns.push_back(must(second_brain::build_regex(p, "im")));
    patterns.push_back(must(second_brain::build_regex(R"(\[[^\]]*\]\(([^)\s]+))", "")));
    patterns.push_back(must(second_brain::build_regex(R"(\[\[([^\]|#]+))", "")));
    for (auto _ : state) {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(b.vault)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        std::uint64_t matches = 0;
        for (const auto& p : patterns) matches += second_brain::count_matches(*p, all);
        benchmark::DoNotOptimize(matches);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The audit's own work without the bookkeeping and the note save: the scan,
// the evaluation and the report text.
void BM_ScanEvaluateRender4000(benchmark::State& state) {
    Bench& b = bench();
    const auto rubric = must(second_brain::Rubric::load());
    for (auto _ : state) {
        const auto scan = must(second_brain::vault::scan_vault(b.vault.string()));
        const auto result =
            second_brain::audit::evaluate(rubric, scan, second_brain::CadenceFacts{}, second_brain::clock_now());
        benchmark::DoNotOptimize(second_brain::audit::render_report(rubric, result, std::nullopt, std::nullopt));
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_ManualAudit4000(benchmark::State& state) {
    (void)bench();
    // No Ruvek state: a manual audit asks no provider.
    static dispatcher::StateRegistry states;
    second_brain::commands::SecondBrainHost host{&states};
    for (auto _ : state) {
        auto result = must(second_brain::commands::run_second_brain_automation({}, host));
        if (result.run.outcome != "succeeded") give_up(result.run.detail.value_or("the audit failed"));
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_AuditFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanEvaluateRender4000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ManualAudit4000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
