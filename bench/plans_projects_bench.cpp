// Listing the account's saved plans and its projects, each side by side
// with its floor in one run, on real SQLite files and a real folder tree:
//   BM_PlansList/1000                  plans::list_for (what plans_list runs
//                                      inside its account frame) over 1,000
//                                      plans of 64 KiB each;
//   BM_PlansListFloor/1000             the same SELECT plus one strict JSON
//                                      parse of each row;
//   BM_ListProjects/1000               workspace::list_projects over 1,000
//                                      project folders, all registered;
//   BM_ListProjectsFloor/1000          a plain listing of the Projects folder
//                                      plus the owner's indexed SELECT.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <dirent.h>

#include <fmt/format.h>

#include "base/json.h"
#include "plans/store.h"
#include "storage/sqlite.h"
#include "workspace/default_workspace.h"
#include "workspace/project_registry.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;

constexpr std::string_view OWNER = "account.7";

const fs::path& bench_dir() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "talix-plans-projects-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        return fs::path(templ);
    }();
    return dir;
}

storage::Connection open(const fs::path& path) {
    auto db = storage::Connection::open(path.string());
    if (!db || !db->apply_recipe()) std::abort();
    return std::move(*db);
}

// A database holding `count` plans of about 64 KiB of the owner.
const fs::path& plans_database(int count) {
    static const fs::path path = [count] {
        const fs::path file = bench_dir() / "plans.db";
        auto db = open(file);
        if (!db.exec("BEGIN")) std::abort();
        const std::string body(64 * 1024, 'p');
        for (int i = 0; i < count; ++i) {
            plans::Plan plan;
            plan.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
            plan.title = fmt::format("Plan {}", i);
            plan.body = body;
            plan.source_kind = "velmarr-chat";
            plan.source_id = "thread";
            plan.status = "ready";
            if (!plans::save_for_at(db, OWNER, plan, 1000 + i)) std::abort();
        }
        if (!db.exec("COMMIT")) std::abort();
        return file;
    }();
    return path;
}

void BM_PlansList(benchmark::State& state) {
    auto db = open(plans_database(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto listed = plans::list_for(db, OWNER);
        if (!listed || listed->size() != static_cast<std::size_t>(state.range(0))) std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_PlansList)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlansListFloor(benchmark::State& state) {
    auto db = open(plans_database(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto rows = db.query_all("SELECT plan_json FROM plans WHERE owner_account_ref=?1 ORDER BY updated_at DESC",
                                 [](const storage::Statement& row) -> Result<json::Value> {
                                     return json::parse_strict(row.column_view(0));
                                 },
                                 OWNER);
        if (!rows || rows->size() != static_cast<std::size_t>(state.range(0))) std::abort();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlansListFloor)->Arg(1000)->Unit(benchmark::kMillisecond);

// A home whose Projects folder holds `count` folders, each registered.
struct ProjectsFixture {
    fs::path home;
    fs::path database;
};

const ProjectsFixture& projects_fixture(int count) {
    static const ProjectsFixture fixture = [count] {
        ProjectsFixture f{bench_dir() / "home", bench_dir() / "projects.db"};
        fs::create_directories(f.home);
        if (!workspace::ensure_workspace_at(f.home)) std::abort();
        for (int i = 0; i < count; ++i)
            fs::create_directory(f.home / "TALIX OS" / "Projects" / fmt::format("project-{:04}", i));
        auto db = open(f.database);
        if (!workspace::account_project_rows(db, OWNER)) std::abort();
        if (!db.exec("CREATE INDEX IF NOT EXISTS projects_owner ON projects(owner_account_ref)")) std::abort();
        auto first = workspace::list_projects(db, f.home, OWNER, "device-bench");
        if (!first || first->registered != static_cast<std::size_t>(count)) std::abort();
        return f;
    }();
    return fixture;
}

void BM_ListProjects(benchmark::State& state) {
    const auto& f = projects_fixture(static_cast<int>(state.range(0)));
    auto db = open(f.database);
    for (auto _ : state) {
        auto listed = workspace::list_projects(db, f.home, OWNER, "device-bench");
        if (!listed || listed->registered != 0 || listed->projects.size() != static_cast<std::size_t>(state.range(0)))
            std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListProjects)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListProjectsFloor(benchmark::State& state) {
    const auto& f = projects_fixture(static_cast<int>(state.range(0)));
    auto db = open(f.database);
    const fs::path folder = f.home / "TALIX OS" / "Projects";
    for (auto _ : state) {
        std::size_t names = 0;
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) std::abort();
        while (const dirent* entry = ::readdir(listing)) names += entry->d_name[0] != '.';
        ::closedir(listing);
        auto rows = db.query_all(
            "SELECT id, name, source_path, status, tombstone FROM projects WHERE owner_account_ref = ?1 "
            "ORDER BY name COLLATE NOCASE ASC, id ASC",
            [](const storage::Statement& row) { return row.column_text(2); }, OWNER);
        if (!rows || rows->size() != static_cast<std::size_t>(state.range(0))) std::abort();
        benchmark::DoNotOptimize(names);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListProjectsFloor)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
