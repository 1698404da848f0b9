// The memory vault against floors measured in the same run:
// - a local sync of 500 notes (4 KiB, 10 links each) against reading and
//   hashing the same files and inserting 500 rows into raw SQLite in one
//   transaction;
// - a remote sync of 100 notes over a loopback sshd against one `ssh ... cat`
//   of all 100;
// - a save into a vault of 500 indexed notes against a staged write and
//   rename of that note alone.
// Each command re-initialises the workspace, as every call from the
// interface does; that step alone is measured too. A private keyring holds
// the workspace's continuity key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "common/ids.h"
#include "machines/ssh.h"
#include "memory/vault/vault_commands.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;

constexpr int LOCAL_NOTES = 500;
constexpr int REMOTE_NOTES = 100;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "cannot set up the benchmark: %s\n", what.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result) {
    if (!result) give_up(result.error());
    return std::move(*result);
}

void must(Result<void> result) {
    if (!result) give_up(result.error());
}

std::string note_text(int i, int count) {
    std::string text = "# Note " + std::to_string(i) + "\n#bench project:vault\n";
    for (int j = 1; j <= 10; ++j) text += "[[n" + std::to_string((i + j * 37) % count) + "]] ";
    text += "\n";
    text.resize(4096, 'x');
    return text;
}

void write_vault(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("n" + std::to_string(i) + ".md")) << note_text(i, count);
}

struct Bench {
    std::unique_ptr<test::KeyringSession> keyring;
    test::TempDir dir;
    test::ScopedEnv env;
    std::unique_ptr<test::SshServer> sshd;
    fs::path local;
    fs::path remote;
};

Bench& bench() {
    static std::optional<Bench> made;
    if (made) return *made;
    auto keyring = must(test::KeyringSession::start());
    auto dir = must(test::TempDir::create("talix-vault-bench"));
    made.emplace(Bench{std::move(keyring), std::move(dir), {}, must(test::SshServer::start()), {}, {}});
    made->env.set("TALIX_OS_WORKSPACE_ROOT", (made->dir.path() / "workspace").string());
    made->env.set("PATH", made->sshd->path_with_wrapper());
    made->local = made->dir.path() / "local";
    made->remote = made->dir.path() / "remote";
    write_vault(made->local, LOCAL_NOTES);
    write_vault(made->remote, REMOTE_NOTES);
    // The machine the remote vault is on.
    const fs::path root = made->dir.path() / "workspace";
    (void)must(workspace::initialize_workspace_at(root));
    storage::Connection db = must(workspace::open_database(root));
    must(db.execute("INSERT INTO machines (id, name, role, os, kind, ssh_host, tags_json, status, updated_at) "
                    "VALUES ('m-bench', 'Bench', 'r', 'linux', 'ssh', ?1, '[]', 'online', 't')",
                    std::string(test::SshServer::HOST_ALIAS)));
    return *made;
}

void use_local_vault() {
    (void)must(memory::vault::configure_memory_vault({.root_path = bench().local.string()}));
}

void BM_LocalSync500(benchmark::State& state) {
    use_local_vault();
    for (auto _ : state) benchmark::DoNotOptimize(must(memory::vault::sync_memory_vault()));
}

// Reading and hashing the notes and storing one row per note: the least a
// sync of this vault must do.
void BM_LocalSyncFloor(benchmark::State& state) {
    Bench& b = bench();
    storage::Connection db = must(storage::Connection::open((b.dir.path() / "floor.db").string()));
    must(db.exec("CREATE TABLE IF NOT EXISTS notes (path TEXT PRIMARY KEY, hash TEXT NOT NULL)"));
    for (auto _ : state) {
        storage::Transaction transaction = must(storage::Transaction::begin(db));
        must(db.exec("DELETE FROM notes"));
        for (int i = 0; i < LOCAL_NOTES; ++i) {
            const fs::path path = b.local / ("n" + std::to_string(i) + ".md");
            std::ifstream in(path, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            must(db.execute("INSERT INTO notes (path, hash) VALUES (?1, ?2)", path.string(), sha256_hex(text)));
        }
        must(transaction.commit());
    }
}

void BM_RemoteSync100(benchmark::State& state) {
    Bench& b = bench();
    (void)must(memory::vault::configure_memory_vault({.machine_id = "m-bench", .root_path = b.remote.string()}));
    for (auto _ : state) benchmark::DoNotOptimize(must(memory::vault::sync_memory_vault()));
}

// One ssh run that prints every note: what crossing the network once costs.
void BM_RemoteSyncFloor(benchmark::State& state) {
    Bench& b = bench();
    std::string command = "cat --";
    for (int i = 0; i < REMOTE_NOTES; ++i) command += " " + machines::sh_quote((b.remote / ("n" + std::to_string(i) + ".md")).string());
    for (auto _ : state) {
        const auto output = must(machines::ssh_command_raw(test::SshServer::HOST_ALIAS, command));
        if (!output.success) give_up(output.stderr_text);
        benchmark::DoNotOptimize(output);
    }
}

void BM_SaveInto500(benchmark::State& state) {
    use_local_vault();
    const std::string path = (bench().local / "n7.md").string();
    int round = 0;
    for (auto _ : state) {
        const std::string content = note_text(7, LOCAL_NOTES) + std::to_string(++round);
        benchmark::DoNotOptimize(must(memory::vault::save_memory_file({path, content, std::nullopt})));
    }
}

// The note alone, written to a temporary file, flushed and renamed over it.
void BM_SaveFloor(benchmark::State& state) {
    const fs::path path = bench().local / "n8.md";
    int round = 0;
    for (auto _ : state) {
        const std::string content = note_text(8, LOCAL_NOTES) + std::to_string(++round);
        must(files::atomic_write(path, content, 0644));
    }
}

// What every vault command pays before its own work: the workspace
// initialisation it runs first, for reading the figures above.
void BM_WorkspaceInitialisation(benchmark::State& state) {
    const fs::path root = bench().dir.path() / "workspace";
    for (auto _ : state) benchmark::DoNotOptimize(must(workspace::initialize_workspace_at(root)));
}

BENCHMARK(BM_LocalSync500)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LocalSyncFloor)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RemoteSync100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RemoteSyncFloor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveInto500)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WorkspaceInitialisation)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
