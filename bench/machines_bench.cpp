// The machine commands, each side by side with its floor in one run:
//   BM_RunStatusCheck        run_status_check of a machine at a loopback
//                            sshd (workspace initialisation, state reload,
//                            status write, receipt and snapshots included);
//   BM_RemoteProbeFloor      one ssh run of the same remote probe with the
//                            same options at the same sshd;
//   BM_DiscoverRefresh       discover_local_machine with refresh (the
//                            system probe, the record of this computer and
//                            its receipt);
//   BM_DiscoverProbeFloor    the same system probe calls made directly.
// The workspace is initialised with the real keyring of a private
// gnome-keyring session.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machines/commands/machine_commands.h"
#include "machines/local_machine.h"
#include "machines/ssh.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "workspace/database.h"
#include "workspace/machines.h"

namespace {

using namespace talix;
namespace lm = machines::local_machine;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "machines_bench: %s\n", what.c_str());
    std::exit(1);
}

// Forwards to the system probe and records each call, so the floor can make
// exactly the calls discovery made.
class RecordingProbe final : public lm::LocalProbe {
public:
    struct Call {
        enum Kind { hostname, os_label, home_dir, find_binary, read_dir_names, read_file, run } kind;
        std::string path;
        std::vector<std::string> args;
    };
    mutable std::vector<Call> calls;

    std::optional<std::string> hostname() const override {
        calls.push_back({Call::hostname, {}, {}});
        return m_probe.hostname();
    }
    std::string os_label() const override {
        calls.push_back({Call::os_label, {}, {}});
        return m_probe.os_label();
    }
    std::optional<std::string> home_dir() const override {
        calls.push_back({Call::home_dir, {}, {}});
        return m_probe.home_dir();
    }
    std::optional<std::string> find_binary(const std::vector<std::string>& names) const override {
        calls.push_back({Call::find_binary, {}, names});
        return m_probe.find_binary(names);
    }
    std::optional<std::vector<std::string>> read_dir_names(const std::string& path) const override {
        calls.push_back({Call::read_dir_names, path, {}});
        return m_probe.read_dir_names(path);
    }
    std::optional<std::string> read_file(const std::string& path) const override {
        calls.push_back({Call::read_file, path, {}});
        return m_probe.read_file(path);
    }
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) const override {
        calls.push_back({Call::run, program, args});
        return m_probe.run(program, args);
    }

private:
    lm::SystemProbe m_probe;
};

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    std::unique_ptr<test::SshServer> server;
    test::ScopedEnv env;
    std::string machine_id = "machine-bench-ssh";

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto made = test::TempDir::create("machines-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        auto started = test::SshServer::start();
        if (!started) die(started.error());
        server = std::move(*started);
        env.set("PATH", server->path_with_wrapper());
        const auto root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        if (auto ready = workspace::initialize_workspace_at(root); !ready) die(ready.error());
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        workspace::Machine machine{.id = machine_id, .name = "Bench host", .role = "r", .os = "Debian",
                                   .kind = "ssh", .ssh_host = std::string(test::SshServer::HOST_ALIAS),
                                   .status = "configured", .updated_at = "2026-01-01T00:00:00Z"};
        if (auto stored = workspace::upsert_machine(*db, machine); !stored) die(stored.error());
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RunStatusCheck(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto checked = machines::commands::run_status_check(w.machine_id);
        if (!checked) die(checked.error());
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_RunStatusCheck)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RemoteProbeFloor(benchmark::State& state) {
    (void)world();
    const std::string command = "sh -lc " + machines::sh_quote(machines::commands::REMOTE_STATUS_PROBE);
    for (auto _ : state) {
        auto ran = machines::ssh_command(test::SshServer::HOST_ALIAS, command);
        if (!ran || !ran->success) die(ran ? ran->stderr_text : ran.error());
        benchmark::DoNotOptimize(ran);
    }
}
BENCHMARK(BM_RemoteProbeFloor)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DiscoverRefresh(benchmark::State& state) {
    (void)world();
    for (auto _ : state) benchmark::DoNotOptimize(machines::commands::discover_local_machine(true));
}
BENCHMARK(BM_DiscoverRefresh)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DiscoverProbeFloor(benchmark::State& state) {
    (void)world();
    const RecordingProbe recorder;
    (void)lm::discover_with(recorder, "t", lm::declared_local_services());
    const lm::SystemProbe probe;
    for (auto _ : state) {
        for (const RecordingProbe::Call& call : recorder.calls) {
            switch (call.kind) {
                case RecordingProbe::Call::hostname: benchmark::DoNotOptimize(probe.hostname()); break;
                case RecordingProbe::Call::os_label: benchmark::DoNotOptimize(probe.os_label()); break;
                case RecordingProbe::Call::home_dir: benchmark::DoNotOptimize(probe.home_dir()); break;
                case RecordingProbe::Call::find_binary: benchmark::DoNotOptimize(probe.find_binary(call.args)); break;
                case RecordingProbe::Call::read_dir_names:
                    benchmark::DoNotOptimize(probe.read_dir_names(call.path));
                    break;
                case RecordingProbe::Call::read_file: benchmark::DoNotOptimize(probe.read_file(call.path)); break;
                case RecordingProbe::Call::run: benchmark::DoNotOptimize(probe.run(call.path, call.args)); break;
            }
        }
    }
    state.counters["probe_calls"] = static_cast<double>(recorder.calls.size());
}
BENCHMARK(BM_DiscoverProbeFloor)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
