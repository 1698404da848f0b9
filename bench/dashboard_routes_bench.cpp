// Dashboard discovery and routes, each side by side with its floor in one run:
//   BM_ParseProbeOutput       parse_agent_discovery_output of the probe's
//                             largest output (every section at its cap);
//   BM_SplitProbeOutputFloor  the same text only split into lines and fields;
//   BM_ResolveForcedTunnel    resolve_dashboard_route with forceSessionTunnel
//                             at a loopback sshd in front of a loopback page
//                             (workspace, state reload, start wait, probe
//                             through the tunnel, save, receipt, snapshots);
//   BM_HandTunnelFloor        `ssh -N -L` started by hand at the same sshd,
//                             then GETs until the first answer through it.
// The workspace is initialised with the real keyring of a private
// gnome-keyring session. Every tunnel is stopped and reaped.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_process/host_process.h"
#include "machines/agent_discovery.h"
#include "machines/commands/dashboard_routes.h"
#include "machines/commands/machine_commands.h"
#include "process/child.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "workspace/dashboards.h"
#include "workspace/database.h"
#include "workspace/machines.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dashboard_routes_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string largest_probe_output() {
    std::string out = "scan_host=box\nscan_user=ana\nscan_roots=/home /srv /opt\n";
    for (int i = 0; i < 6; ++i) {
        out += "dashboard\tOpenClaw\tGateway " + std::to_string(i) + "\thttp://10.0.0.5:" + std::to_string(19000 + i) +
               "/\tneeds-tunnel\tlocal-only\tLISTEN 0 4096 127.0.0.1:" + std::to_string(19000 + i) + " users:((x))\n";
    }
    for (int i = 0; i < 120; ++i) out += "system\tCodex\t/home/u" + std::to_string(i) + "/.codex\tpath match\n";
    for (int i = 0; i < 120; ++i) {
        out += "agent\tDizido\tp" + std::to_string(i) + "\t/home/ana/.dizido/profiles/p" + std::to_string(i) +
               "\t/home/ana/.dizido/profiles/p" + std::to_string(i) + "/SOUL.md\n";
    }
    for (int i = 0; i < 220; ++i) {
        out += "agent\tOpenClaw\ta" + std::to_string(i) + "\t/srv/openclaw/agents/a" + std::to_string(i) + "/agent\t\n";
    }
    for (int i = 0; i < 220; ++i) {
        out += "agent\tOpenClaw\tm" + std::to_string(i) + "\t/srv/openclaw/agent-bus/mailboxes/m" + std::to_string(i) +
               "\t\n";
    }
    for (int i = 0; i < 160; ++i) {
        out += "agent\tAgent Zero\tz" + std::to_string(i) + "\t/opt/agent-zero/agents/z" + std::to_string(i) + "\t\n";
    }
    for (int i = 0; i < 160; ++i) {
        out += "agent\tCodex\tw" + std::to_string(i) + "\t/home/u" + std::to_string(i % 120) + "/.codex/AGENTS.md\t\n";
    }
    for (int i = 0; i < 80; ++i) {
        out += "process\tCodex\tcodex exec --session " + std::to_string(i) + "\n";
    }
    return out;
}

void BM_ParseProbeOutput(benchmark::State& state) {
    const std::string text = largest_probe_output();
    for (auto _ : state) benchmark::DoNotOptimize(machines::parse_agent_discovery_output(text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseProbeOutput)->Unit(benchmark::kMicrosecond);

void BM_SplitProbeOutputFloor(benchmark::State& state) {
    const std::string text = largest_probe_output();
    for (auto _ : state) {
        std::vector<std::vector<std::string>> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::vector<std::string> fields;
            std::size_t field = start;
            while (true) {
                const std::size_t tab = text.find('\t', field);
                if (tab == std::string::npos || tab >= end) {
                    fields.emplace_back(text, field, end - field);
                    break;
                }
                fields.emplace_back(text, field, tab - field);
                field = tab + 1;
            }
            lines.push_back(std::move(fields));
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_SplitProbeOutputFloor)->Unit(benchmark::kMicrosecond);

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    std::unique_ptr<test::SshServer> server;
    std::unique_ptr<test::HttpServer> page;
    test::ScopedEnv env;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto made = test::TempDir::create("dashboard-routes-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        auto started = test::SshServer::start();
        if (!started) die(started.error());
        server = std::move(*started);
        auto served = test::HttpServer::start_http(
            test::respond_with([](const test::HttpRequest&) { return test::HttpResponse{.status = 200}; }));
        if (!served) die(served.error());
        page = std::move(*served);
        env.set("PATH", server->path_with_wrapper());
        const auto root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        if (auto ready = workspace::initialize_workspace_at(root); !ready) die(ready.error());
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        workspace::Machine machine{.id = "m-bench", .name = "Bench host", .role = "r", .os = "Debian",
                                   .kind = "ssh", .ssh_host = std::string(test::SshServer::HOST_ALIAS),
                                   .status = "configured", .updated_at = "2026-01-01T00:00:00Z"};
        if (auto stored = workspace::upsert_machine(*db, machine); !stored) die(stored.error());
        workspace::DashboardProfile dashboard{.id = "d-bench", .name = "Bench", .runtime = "Dizido",
                                              .host_id = std::string("m-bench"),
                                              .url = page->url("/config"), .route_mode = "needs-tunnel",
                                              .source = "manual", .status = "saved",
                                              .updated_at = "2026-01-01T00:00:00Z"};
        if (auto stored = workspace::upsert_dashboard(*db, dashboard); !stored) die(stored.error());
    }
    ~World() { machines::commands::stop_dashboard_tunnels(); }
};

World& world() {
    static World w;
    return w;
}

void BM_ResolveForcedTunnel(benchmark::State& state) {
    (void)world();
    for (auto _ : state) {
        auto resolved = machines::commands::resolve_dashboard_route("d-bench", true, std::nullopt);
        if (!resolved) die(resolved.error());
        benchmark::DoNotOptimize(resolved);
    }
    machines::commands::stop_dashboard_tunnels();
}
BENCHMARK(BM_ResolveForcedTunnel)->Iterations(5)->Unit(benchmark::kMillisecond);

std::uint16_t any_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        die("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_HandTunnelFloor(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        const std::uint16_t local = any_free_port();
        process::Command cmd = host_process::host_command_with_path("ssh", std::getenv("PATH"));
        for (const std::string& arg : std::vector<std::string>{"-N", "-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-L",
              "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(w.page->port()), "--",
              std::string(test::SshServer::HOST_ALIAS)}) {
            cmd.arg(arg);
        }
        cmd.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
        auto child = cmd.spawn();
        if (!child) die(child.error());
        const std::string url = "http://127.0.0.1:" + std::to_string(local) + "/config";
        bool answered = false;
        while (!answered) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 3000L);
            answered = curl_easy_perform(easy) == CURLE_OK;
            curl_easy_cleanup(easy);
            if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)child->terminate_group(std::chrono::seconds(2));
    }
}
BENCHMARK(BM_HandTunnelFloor)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
