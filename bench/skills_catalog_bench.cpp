// The skills catalog's snapshot and one large submission, each side by side
// with its floor in one run, on a real workspace folder and SQLite file:
//   BM_Snapshot                 skills_catalog::snapshot_blocking (what the
//                               skills_catalog_snapshot command runs: the
//                               owner connection with its schema step and
//                               the fingerprint walk of 200 built-in skill
//                               folders, then the listing) over 5,000
//                               versions;
//   BM_SnapshotList             skills_catalog::list alone on an open
//                               connection (the snapshot without its owner
//                               connection), to show where the time goes;
//   BM_SnapshotFloor            the listing's four SELECT statements on an
//                               open connection, every column read;
//   BM_SubmitSkill              submit_skill of a 64-file, 2 MiB package
//                               (validation and its 65 hashes included);
//   BM_SubmitSkillFloor         plain INSERTs of the same rows (64 blobs, the
//                               version, the package update and a receipt) in
//                               one transaction on the same file and pragmas;
//   BM_InstallSkill             materialize of a published 64-file, 2 MiB
//                               skill into the "claude" folder of a
//                               temporary HOME (folder digests, staging,
//                               swap, record, the old copy retired), with
//                               the lock hold time as a counter (the whole
//                               call less its unlocked first read);
//   BM_InstallSkillFloor        `cp -r` of the installed tree to a new
//                               folder plus one `sha256sum` pass over its
//                               files, as child processes.
// The workspace is initialised with a private gnome-keyring holding its
// continuity key; account 42 is signed in through the database rows the
// authority reads, and the snapshot itself touches no keyring.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "skills_catalog/commands/commands.h"
#include "skills_catalog/content.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/sensitivity.h"
#include "support/child_process.h"
#include "skills_catalog/reading.h"
#include "skills_catalog/submission.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using talix::bench::must;
namespace catalog = talix::skills_catalog;
namespace fs = std::filesystem;

constexpr std::string_view OWNER = "account.42";
constexpr int BUILT_IN_FOLDERS = 200;
constexpr int VERSIONS = 5000;

struct Fixture {
    fs::path root;
    storage::Connection db;
    int submitted = 0;
};

catalog::SkillSubmission package(const std::string& id, const std::string& version, int salt, int files,
                                 std::size_t file_bytes) {
    catalog::SkillSubmission s;
    auto& m = s.manifest;
    m.schema = "talix.skill.v1";
    m.id = id;
    m.version = version;
    m.title = "Skill " + id;
    m.description = "What " + id + " does.";
    m.author = "agent";
    m.source_kind = "agent";
    m.trigger = "when asked";
    for (int i = 0; i < files; ++i) {
        std::string content = fmt::format("{} {} {}\n", id, salt, i);
        content.resize(file_bytes, 'x');
        const std::string path = i == 0 ? "SKILL.md" : fmt::format("docs/f{:02}.md", i);
        m.files.push_back(catalog::ManifestFile{path, catalog::sha(content)});
        s.files.push_back(catalog::SkillFile{path, std::move(content)});
    }
    m.content_digest = must(catalog::files_digest(m.files));
    return s;
}

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        const auto root = bench::folder_removed_at_exit("talix-skills-catalog-bench") / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        auto db = must(workspace::open_database(root));
        must(db.execute("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
                        "signed_in, updated_at) VALUES ('default', 'active', 42, 'cred', 'm', 1, "
                        "'2026-01-01T00:00:00Z')"));
        {
            auto guard = must(accounts::authority::transition());
            must(accounts::authority::synchronize_with_account_state(db));
        }
        for (int i = 0; i < BUILT_IN_FOLDERS; ++i) {
            const fs::path folder = root / "skills" / fmt::format("builtin-{:03}", i);
            fs::create_directories(folder / "docs");
            std::ofstream(folder / "SKILL.md") << "# Built-in " << i << "\n\nUse it well.\n";
            std::ofstream(folder / "docs" / "notes.md") << "Notes " << i << "\n";
        }
        must(catalog::snapshot_blocking(true));  // imports the 200 folders
        for (int v = BUILT_IN_FOLDERS; v < VERSIONS; ++v) {
            const int pkg = v % 100;
            must(catalog::submit_skill(db, OWNER, package(fmt::format("agent-{:03}", pkg), fmt::format("1.0.{}", v), v, 2, 200),
                                       "agent", false));
        }
        return new Fixture{root, std::move(db)};
    }();
    return *f;
}

void BM_Snapshot(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        auto listed = must(catalog::snapshot_blocking(false));
        if (listed.at("skills").size() != VERSIONS) bench::give_up("the snapshot lost versions");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_SnapshotList(benchmark::State& state) {
    auto& db = fixture().db;
    for (auto _ : state) {
        auto listed = must(catalog::list(db, OWNER));
        if (listed.at("skills").size() != VERSIONS) bench::give_up("the listing lost versions");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_SnapshotList)->Unit(benchmark::kMillisecond);

void BM_SnapshotFloor(benchmark::State& state) {
    auto& db = fixture().db;
    const char* const sql[] = {
        "SELECT p.skill_id,json_extract(v.manifest_json,'$.title'),json_extract(v.manifest_json,'$.description'),"
        "p.source_kind,p.trust_state,p.active_digest,p.revision,v.digest,v.semantic_version,v.state,v.created_by,"
        "v.created_at,json_extract(v.manifest_json,'$.author'),json_array_length(json_extract(v.manifest_json,'$."
        "files')),COALESCE(s.sensitive,idl.sensitive,json_extract(v.manifest_json,'$.reviewEvidence.sensitive'),0) "
        "FROM skill_packages p JOIN skill_versions v ON v.owner_account_ref=p.owner_account_ref AND "
        "v.skill_id=p.skill_id LEFT JOIN skill_sensitivity s ON s.owner_account_ref=p.owner_account_ref AND "
        "s.skill_id=p.skill_id AND s.digest=v.digest LEFT JOIN skill_id_sensitivity idl ON "
        "idl.owner_account_ref=p.owner_account_ref AND idl.skill_id=p.skill_id WHERE p.owner_account_ref=?1 ORDER BY "
        "p.title,v.created_at DESC",
        "SELECT s.rule_id,s.title,s.scope,s.project_id,s.priority,s.active_digest,s.revision,v.digest,v.state,"
        "v.classification FROM rule_sets s JOIN rule_versions v ON v.owner_account_ref=s.owner_account_ref AND "
        "v.rule_id=s.rule_id WHERE s.owner_account_ref=?1 ORDER BY s.priority DESC,s.title",
        "SELECT skill_id,runtime,machine,target_path,installed_digest,state FROM skill_installations WHERE "
        "owner_account_ref=?1",
        "SELECT kind,item_id,digest,detail,created_at FROM skills_catalog_receipts WHERE owner_account_ref=?1 ORDER BY "
        "created_at DESC LIMIT 100"};
    for (auto _ : state) {
        std::size_t cells = 0;
        for (const char* q : sql) {
            auto rows = must(db.query_all(
                q,
                [](const storage::Statement& row) {
                    std::size_t n = 0;
                    for (int c = 0; c < row.column_count(); ++c) n += row.column_text(c).size();
                    return n;
                },
                OWNER));
            for (auto n : rows) cells += n;
        }
        benchmark::DoNotOptimize(cells);
    }
}
BENCHMARK(BM_SnapshotFloor)->Unit(benchmark::kMillisecond);

// 64 files of 32 KiB: 2 MiB, every file new in each iteration.
catalog::SkillSubmission big_package(int n) {
    return package("big-skill", fmt::format("2.0.{}", n), 100000 + n, 64, catalog::MAX_SKILL_PACKAGE_BYTES / 64);
}

void BM_SubmitSkill(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const auto s = big_package(f.submitted++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(must(catalog::submit_skill(f.db, OWNER, s, "agent", false)));
    }
}
BENCHMARK(BM_SubmitSkill)->Unit(benchmark::kMillisecond);

void BM_SubmitSkillFloor(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const auto s = big_package(f.submitted++);
        const std::string digest = must(catalog::skill_version_digest(s.manifest));
        const std::string manifest_json = must(catalog::write_skill_manifest(s.manifest));
        const std::string files_json = must(catalog::write_manifest_files(s.manifest.files));
        state.ResumeTiming();
        must(f.db.exec("BEGIN"));
        for (std::size_t i = 0; i < s.files.size(); ++i) {
            const auto& content = s.files[i].content;
            must(f.db.execute("INSERT INTO skill_blobs VALUES (?1,?2)", s.manifest.files[i].sha256,
                              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                            content.size())));
        }
        must(f.db.execute("INSERT INTO skill_versions VALUES (?1,?2,?3,?4,?5,?6,'pending','agent','t',NULL)", OWNER,
                          s.manifest.id, digest, s.manifest.version, manifest_json, files_json));
        must(f.db.execute("UPDATE skill_packages SET revision=revision WHERE owner_account_ref=?1 AND skill_id=?2", OWNER,
                          s.manifest.id));
        must(f.db.execute("INSERT INTO skills_catalog_receipts VALUES (?1,?2,'propose',?3,?4,'agent','pending','t')",
                          "floor-" + std::to_string(f.submitted), OWNER, s.manifest.id, digest));
        must(f.db.exec("COMMIT"));
    }
}
BENCHMARK(BM_SubmitSkillFloor)->Unit(benchmark::kMillisecond);

struct Installed {
    fs::path home;
    catalog::materialize::RuntimeTarget target;
};

Installed& installed() {
    static Installed* once = [] {
        auto& f = fixture();
        const fs::path home = f.root.parent_path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        must(catalog::submit_skill(f.db, OWNER, package("install-skill", "1.0.0", 7, 64, catalog::MAX_SKILL_PACKAGE_BYTES / 64),
                                   "agent", true));
        return new Installed{home, must(catalog::materialize::RuntimeTarget::discover("claude"))};
    }();
    return *once;
}

void BM_InstallSkill(benchmark::State& state) {
    auto& f = fixture();
    auto& target = installed().target;
    double first_read_seconds = 0;
    for (auto _ : state) {
        auto report = must(catalog::materialize::materialize(f.db, OWNER, "install-skill", target));
        if (report.at("status") != "installed") bench::give_up("the install did not install");
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        auto read = must(catalog::read_skill(f.db, OWNER, "install-skill", std::nullopt));
        benchmark::DoNotOptimize(must(catalog::is_sensitive(f.db, OWNER, "install-skill", read.at("digest").get<std::string>(),
                                                            read.at("manifest"))));
        first_read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["first_read_ms"] =
        benchmark::Counter(first_read_seconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InstallSkill)->Unit(benchmark::kMillisecond);

void BM_InstallSkillFloor(benchmark::State& state) {
    const auto& home = installed().home;
    const fs::path tree = home / ".claude/skills/install-skill";
    if (!fs::exists(tree / "SKILL.md")) must(catalog::materialize::materialize(fixture().db, OWNER, "install-skill", installed().target));
    int n = 0;
    for (auto _ : state) {
        const fs::path copy = home / fmt::format("floor-copy-{}", n++);
        must(test::run_checked({"cp", "-r", tree.string(), copy.string()}, std::chrono::seconds(60)));
        std::vector<std::string> argv = {"sha256sum"};
        for (const auto& e : fs::recursive_directory_iterator(copy)) {
            if (e.is_regular_file()) argv.push_back(e.path().string());
        }
        benchmark::DoNotOptimize(must(test::run_checked(argv, std::chrono::seconds(60))));
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InstallSkillFloor)->Unit(benchmark::kMillisecond);

}  // namespace

