// The session index over a generated Codex transcript tree of 200 MB in a
// temporary home, on a real SQLite file. Side by side in one run:
// - indexing the whole tree by ticks of 2 MiB and 200 ms, as the scheduler
//   worker drives it, against its floor: one buffered read of the same bytes
//   with the same turn and full-text rows inserted by plain SQLite in one
//   transaction; reported as the ratio and the longest tick;
// - search at 100k turns (the index's search, excerpts and titles read back
//   from the files) against a plain FTS5 MATCH on the same table: p50/p99.
// - the quiet tick of a coding-agent user: Claude Code transcripts (N of
//   them across five project folders, all indexed) and one tick every 5
//   seconds that walks them all again and re-checks up to 200, then the
//   project mapping's pass; against the floor of the same run: a bare
//   readdir + lstat walk of the tree plus the re-check's SELECT and one
//   stat per row it returns, and for the mapping its batch SELECT (plus a
//   realpath per row when the account has projects). Thread CPU time,
//   medians of alternating rounds, at 200 and 2,000 transcripts.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sessions/indexer.h"
#include "sessions/projection.h"
#include "sessions/reading.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "session_index_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> value, const char* what) {
    if (!value) die(std::string(what) + ": " + value.error());
    return std::move(*value);
}
void must(Result<void> value, const char* what) {
    if (!value) die(std::string(what) + ": " + value.error());
}

const char* WORDS[] = {"ledger", "invoice", "rounding", "exporter", "billing", "schema", "migration", "cursor",
                       "budget", "transcript", "socket", "keyring", "window", "tick", "fixture", "search"};

std::string message_line(int file, int turn, std::size_t padding) {
    const bool user = turn % 2 == 0;
    std::string text = std::string(WORDS[(file + turn) % 16]) + " " + WORDS[(file * 7 + turn * 3) % 16] + " turn " +
                       std::to_string(turn) + " " + std::string(padding, 'x');
    json::Value line = {{"type", "response_item"},
                        {"timestamp", "2026-01-02T00:00:00Z"},
                        {"payload",
                         {{"type", "message"},
                          {"role", user ? "user" : "assistant"},
                          {"content", json::Value::array({{{"type", user ? "input_text" : "output_text"}, {"text", text}}})}}}};
    return line.dump() + "\n";
}

// `files` rollouts of `turns` lines each under <home>/.codex/sessions.
std::vector<fs::path> generate_tree(const fs::path& root, int files, int turns, std::size_t padding) {
    std::vector<fs::path> out;
    for (int f = 0; f < files; ++f) {
        char day[3];
        std::snprintf(day, sizeof day, "%02d", f % 28 + 1);
        const fs::path path = root / "2026" / "01" / day / ("rollout-" + std::to_string(f) + ".jsonl");
        fs::create_directories(path.parent_path());
        std::ofstream out_file(path, std::ios::binary);
        for (int t = 0; t < turns; ++t) out_file << message_line(f, t, padding);
        out.push_back(path);
    }
    return out;
}

struct Tree {
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    fs::path home, root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;

    Tree(const char* name, int files_count, int turns, std::size_t padding) {
        dir.emplace(must(test::TempDir::create(name), "temp dir"));
        home = fs::canonical(dir->path()) / "home";
        root = home / ".codex" / "sessions";
        env.set("HOME", home.string());
        files = generate_tree(root, files_count, turns, padding);
        for (const auto& f : files) bytes += fs::file_size(f);
    }

    storage::Connection open_index(const std::string& name) {
        auto db = must(storage::Connection::open((dir->path() / name).string()), "open");
        must(sessions::migrate(db), "migrate");
        must(sessions::attach(db, "codex", root, "owner"), "attach");
        return db;
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: one buffered read of every file and the same rows in one
// transaction of plain SQLite.
double floor_index(Tree& tree, storage::Connection& db) {
    const auto start = Clock::now();
    auto tx = must(storage::Transaction::begin(db), "begin");
    auto turn = must(db.prepare("INSERT INTO runtime_session_turns(session_key,ordinal,role,timestamp,file_path,"
                                "byte_offset,byte_len) VALUES(?1,?2,?3,?4,?5,?6,?7)"),
                     "prepare");
    auto fts = must(db.prepare("INSERT INTO runtime_session_fts(rowid,text) VALUES(?1,?2)"), "prepare");
    std::string line;
    for (const auto& file : tree.files) {
        std::ifstream in(file, std::ios::binary);
        const std::string key = "codex:" + file.string();
        std::int64_t offset = 0, ordinal = 0;
        while (std::getline(in, line)) {
            const auto value = json::Value::parse(line);
            const auto& p = value["payload"];
            const std::string text = p["content"][0]["text"].get<std::string>();
            must(turn.bind_all(key, ++ordinal, p["role"].get<std::string>(), value["timestamp"].get<std::string>(),
                               file.string(), offset, std::int64_t(line.size() + 1)),
                 "bind");
            must(turn.run(), "insert");
            must(fts.bind_all(db.last_insert_rowid(), text), "bind");
            must(fts.run(), "insert");
            offset += std::int64_t(line.size() + 1);
        }
    }
    must(tx.commit(), "commit");
    return ms_since(start);
}

void BM_IndexTreeByTicks(benchmark::State& state) {
    // 200 files of about 1 MB: 200 MB in lines of about 1 KiB.
    Tree tree("session-index-bench", 200, 1000, 900);
    double index_ms = 0, floor_ms = 0, longest_tick = 0;
    std::size_t ticks = 0;
    for (auto _ : state) {
        auto db = tree.open_index("index.db");
        const auto start = Clock::now();
        for (;;) {
            const auto tick_start = Clock::now();
            auto result = must(sessions::tick(db, 2097152, 200), "tick");
            longest_tick = std::max(longest_tick, ms_since(tick_start));
            ++ticks;
            if (result["discoveryComplete"] == true && result["filesPending"] == 0 &&
                result["filesDiscovered"] == tree.files.size())
                break;
            if (ticks > 100000) die("the tree never finished indexing");
        }
        index_ms = ms_since(start);
        auto progress = must(sessions::progress(db), "progress");
        if (progress["pendingBytes"] != 0) die("bytes left unindexed: " + progress.dump());
        auto floor_db = must(storage::Connection::open((tree.dir->path() / "floor.db").string()), "open floor");
        must(sessions::migrate(floor_db), "migrate floor");
        floor_ms = floor_index(tree, floor_db);
    }
    state.counters["tree_MB"] = double(tree.bytes) / 1e6;
    state.counters["ticks"] = double(ticks);
    state.counters["index_ms"] = index_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = index_ms / floor_ms;
    state.counters["longest_tick_ms"] = longest_tick;
}
BENCHMARK(BM_IndexTreeByTicks)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SearchAt100kTurns(benchmark::State& state) {
    // 100 files of 1000 short turns.
    Tree tree("session-search-bench", 100, 1000, 40);
    auto db = tree.open_index("index.db");
    for (int i = 0; i < 100000; ++i) {
        auto result = must(sessions::tick(db, 64u << 20, 10000), "tick");
        if (result["discoveryComplete"] == true && result["filesPending"] == 0 &&
            result["filesDiscovered"] == tree.files.size())
            break;
    }
    auto plain = must(db.prepare("SELECT rowid FROM runtime_session_fts WHERE runtime_session_fts MATCH ?1 LIMIT 25"),
                      "prepare");
    std::vector<double> index_times, floor_times;
    for (auto _ : state) {
        for (int q = 0; q < 400; ++q) {
            const std::string query = std::string(WORDS[q % 16]) + " " + WORDS[(q * 5 + 1) % 16];
            auto start = Clock::now();
            auto found = must(sessions::search_filtered(db, query, std::nullopt, std::nullopt, std::nullopt, 25), "search");
            index_times.push_back(ms_since(start));
            benchmark::DoNotOptimize(found);
            start = Clock::now();
            must(plain.bind_all(query), "bind");
            auto rows = must(plain.query_all([](const storage::Statement& r) { return r.column_int64(0); }), "match");
            floor_times.push_back(ms_since(start));
            benchmark::DoNotOptimize(rows);
        }
    }
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    };
    auto turns = must(db.query_one("SELECT COUNT(*) FROM runtime_session_turns",
                                   [](const storage::Statement& r) { return r.column_int64(0); }),
                      "count");
    state.counters["turns"] = double(turns.value_or(0));
    state.counters["search_p50_ms"] = pct(index_times, 0.5);
    state.counters["search_p99_ms"] = pct(index_times, 0.99);
    state.counters["match_p50_ms"] = pct(floor_times, 0.5);
    state.counters["match_p99_ms"] = pct(floor_times, 0.99);
}
BENCHMARK(BM_SearchAt100kTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

// Thread CPU time in microseconds.
double thread_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* CLAUDE_PROJECTS[] = {"billing", "web-shop", "infra", "notes-app", "data-pipeline"};

std::string claude_folder_name(const fs::path& cwd) {
    std::string out = cwd.string();
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

std::string claude_session_line(const std::string& type, const std::string& text, const fs::path& cwd, int n) {
    json::Value line = {{"type", type},
                        {"timestamp", "2026-02-03T10:" + std::to_string(10 + n % 50) + ":00.000Z"},
                        {"cwd", cwd.string()},
                        {"sessionId", "s"},
                        {"message",
                         {{"role", type}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}}};
    return line.dump() + "\n";
}

// `count` transcripts of ten lines under <home>/.claude/projects, spread
// over five working folders that exist.
void generate_claude_tree(const fs::path& home, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path cwd = home / "work" / CLAUDE_PROJECTS[i % 5];
        const fs::path folder = home / ".claude" / "projects" / claude_folder_name(cwd);
        fs::create_directories(cwd);
        fs::create_directories(folder);
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-1f2e-4d3c-8b4a-%012x", 0x5e55104 + i, 0xc0de00 + i);
        std::ofstream out(folder / (std::string(uuid) + ".jsonl"), std::ios::binary);
        for (int l = 0; l < 10; ++l)
            out << claude_session_line(l % 2 == 0 ? "user" : "assistant",
                                       std::string(WORDS[(i + l) % 16]) + " " + WORDS[(i * 3 + l) % 16] +
                                           " a reply of a line or two, as the tool writes them",
                                       cwd, l);
    }
}

// The floor of the walk: every folder listed, every entry's metadata read
// once (lstat), folders descended; the files found.
std::size_t bare_walk(const fs::path& root) {
    std::size_t files = 0;
    std::vector<std::string> folders{root.string()};
    std::string path;
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) die("opendir " + folder);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            path = folder + "/" + entry->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
            if (S_ISDIR(st.st_mode)) folders.push_back(path);
            else if (S_ISREG(st.st_mode)) ++files;
        }
        ::closedir(dir);
    }
    return files;
}

void BM_QuietTickOverClaudeSessions(benchmark::State& state) {
    const int count = int(state.range(0));
    std::optional<test::TempDir> dir;
    dir.emplace(must(test::TempDir::create("session-quiet-tick-bench"), "temp dir"));
    test::ScopedEnv env;
    const fs::path home = fs::canonical(dir->path()) / "home";
    env.set("HOME", home.string());
    generate_claude_tree(home, count);
    const fs::path root = home / ".claude" / "projects";
    auto db = must(storage::Connection::open((dir->path() / "index.db").string()), "open");
    must(sessions::migrate(db), "migrate");
    must(sessions::attach(db, "claude", root, "owner"), "attach");
    for (int i = 0;; ++i) {
        auto result = must(sessions::tick(db, 64u << 20, 10000), "tick");
        if (result["discoveryComplete"] == true && result["filesPending"] == 0 &&
            result["filesDiscovered"] == std::uint64_t(count))
            break;
        if (i > 1000) die("the tree never finished indexing");
    }
    // Two workspaces: one whose account has no project (every session's
    // folder is then left alone), one with three projects elsewhere (every
    // session's folder is resolved and matches none).
    auto workspace = [&](const std::string& name, int projects) {
        auto ws = must(storage::Connection::open((dir->path() / name).string()), "open workspace");
        must(ws.exec("CREATE TABLE projects(id TEXT PRIMARY KEY, source_path TEXT, owner_account_ref TEXT, "
                     "tombstone INTEGER)"),
             "projects");
        for (int p = 0; p < projects; ++p) {
            const fs::path source = home / "code" / ("project-" + std::to_string(p));
            fs::create_directories(source);
            must(ws.execute("INSERT INTO projects VALUES(?1,?2,'account.7',0)", "project." + std::to_string(p),
                            source.string()),
                 "project");
        }
        return ws;
    };
    auto no_projects = workspace("workspace-none.db", 0);
    auto with_projects = workspace("workspace-three.db", 3);
    auto recheck = must(db.prepare("SELECT id,file_path FROM runtime_sessions WHERE source_state='present' ORDER BY "
                                   "RANDOM() LIMIT 200"),
                        "prepare");
    auto batch = must(db.prepare("SELECT id,cwd FROM runtime_sessions WHERE cwd IS NOT NULL AND project_id IS NULL "
                                 "AND id>?1 ORDER BY id LIMIT 100"),
                      "prepare");

    constexpr int ROUNDS = 41;
    std::vector<double> tick_us, floor_us, walk_us, map_none_us, map_three_us, map_floor_us, map_resolve_floor_us;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            double t = thread_us();
            auto result = must(sessions::tick(db, 2097152, 200), "tick");
            tick_us.push_back(thread_us() - t);
            if (result["discoveryComplete"] != true || result["filesPending"] != 0 ||
                result["filesDiscovered"] != std::uint64_t(count) || result["bytesIndexed"] != 0)
                die("a quiet tick did not walk the whole tree unchanged: " + result.dump());

            t = thread_us();
            if (bare_walk(root) != std::size_t(count)) die("the bare walk lost files");
            walk_us.push_back(thread_us() - t);
            std::size_t rows = 0;
            for (;;) {
                const auto step = must(recheck.step(), "step");
                if (step == storage::Step::Done) break;
                struct stat st {};
                if (::stat(std::string(recheck.column_view(1)).c_str(), &st) != 0) die("a transcript vanished");
                ++rows;
            }
            recheck.reset();
            floor_us.push_back(thread_us() - t);
            if (rows != std::size_t(std::min(count, 200))) die("the re-check floor read too few rows");

            t = thread_us();
            must(sessions::map_projects(db, no_projects, "account.7"), "map");
            map_none_us.push_back(thread_us() - t);
            t = thread_us();
            must(sessions::map_projects(db, with_projects, "account.7"), "map");
            map_three_us.push_back(thread_us() - t);

            t = thread_us();
            std::vector<std::string> cwds;
            must(batch.bind_all(std::string()), "bind");
            for (;;) {
                const auto step = must(batch.step(), "step");
                if (step == storage::Step::Done) break;
                cwds.emplace_back(batch.column_view(1));
            }
            batch.reset();
            map_floor_us.push_back(thread_us() - t);
            char resolved[PATH_MAX];
            for (const auto& cwd : cwds)
                if (::realpath(cwd.c_str(), resolved) == nullptr) die("realpath " + cwd);
            map_resolve_floor_us.push_back(thread_us() - t);
            if (cwds.size() != std::size_t(std::min(count, 100))) die("the mapping floor read too few rows");
        }
    }
    const auto mapped = must(db.query_one("SELECT COUNT(*) FROM runtime_sessions WHERE project_id IS NOT NULL",
                                          [](const storage::Statement& r) { return r.column_int64(0); }),
                             "count");
    if (mapped.value_or(0) != 0) die("a session was mapped to a project it does not lie under");
    state.counters["transcripts"] = count;
    state.counters["tick_us"] = median(tick_us);
    state.counters["tick_floor_us"] = median(floor_us);
    state.counters["tick_ratio"] = median(tick_us) / median(floor_us);
    state.counters["walk_floor_us"] = median(walk_us);
    state.counters["tick_us_per_transcript"] = median(tick_us) / count;
    state.counters["map_none_us"] = median(map_none_us);
    state.counters["map_three_projects_us"] = median(map_three_us);
    state.counters["map_floor_us"] = median(map_floor_us);
    state.counters["map_resolve_floor_us"] = median(map_resolve_floor_us);
}
BENCHMARK(BM_QuietTickOverClaudeSessions)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
