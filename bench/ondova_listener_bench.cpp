// The first start of the continuity listener, measured once (the listener is
// process-wide and starts once), beside the outside waits it is made of,
// each measured in the same run: one run of the `tailscale` stand-in (the
// first start runs its status twice) and one final HTTPS health proof
// through a TLS front (each advertised transport is proven twice). All in a
// private network with a private keyring and workspace: Tailscale running
// with a Serve route to the listener, its HTTPS site and one LAN HTTPS URL
// stood in for by TLS fronts on a private address that never leaves the
// namespace. Then 64 slow clients held at once: the threads and memory they
// take and what one more client gets meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/intake.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "ondova/transport/tailscale_runner.h"
#include "signed_in_workspace.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;

using bench::die;
using bench::must;

struct World {
    std::unique_ptr<test::PrivateNetwork> network;
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    std::unique_ptr<test::TailscaleStandin> tailscale;
    std::vector<test::ChildProcess> fronts;
};

void start_front(World& w, const test::TestCertificates& certificates, int port) {
    auto pipe = must(test::Pipe::create(), "pipe");
    test::SpawnOptions options;
    options.argv = {"/usr/bin/python3", test::in_source_tree("tests/support/tls_front.py"), "10.213.0.1", std::to_string(port),
                    certificates.cert_file.string(), certificates.key_file.string(), "127.0.0.1", "1456"};
    options.stdout_fd = pipe.write;
    w.fronts.push_back(must(test::ChildProcess::spawn(options), "TLS front"));
    pipe.close_write();
    std::string line;
    while (!line.ends_with('\n')) {
        if (!test::wait_readable(pipe.read, std::chrono::seconds(30), "the TLS front")) die("TLS front not ready");
        char chunk[16];
        const ssize_t n = ::read(pipe.read, chunk, sizeof chunk);
        if (n <= 0) die("TLS front ended");
        line.append(chunk, static_cast<std::size_t>(n));
    }
}

// Made once, on first use; dropped at exit, which removes its folders and
// stops its children.
World& world() {
    static World made_world;
    static World* w = [] {
        World* made = &made_world;
        bench::start_private_keyring();
        made->network = must(test::PrivateNetwork::enter(), "network namespace");
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "add", "tlx0", "type", "veth", "peer", "name", "tlx1"},
                 {"ip", "addr", "add", "10.213.0.1/24", "dev", "tlx0"},
                 {"ip", "link", "set", "tlx0", "up"},
                 {"ip", "link", "set", "tlx1", "up"},
                 {"ip", "route", "add", "default", "via", "10.213.0.2", "dev", "tlx0"}}) {
            must(test::run_checked(command), "private LAN");
        }
        made->workspace = bench::signed_in_workspace("talix-listener-bench", std::nullopt);
        auto database = made->workspace->open();
        ondova::identity::OsOndovaSigningKeyStore store;
        must(ondova::identity::ensure_ondova_installation_identity_with_store(database, store), "identity");
        const auto certificates = must(test::make_test_certificates(made->workspace->dir, "IP:10.213.0.1"), "certificates");
        made->workspace->env.set("TALIX_CONTINUITY_CA_FILE", certificates.ca_file.string());
        made->workspace->env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://10.213.0.1:8443");
        made->workspace->env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8444");
        made->tailscale = must(test::TailscaleStandin::install(), "tailscale stand-in");
        made->tailscale->set_output("status",
                                    test::tailscale_status_json("Running", "desk.tail1234.ts.net.", {"10.213.0.1"}));
        start_front(*made, certificates, 8443);
        start_front(*made, certificates, 8444);
        return made;
    }();
    return *w;
}

void BM_FirstEnsure(benchmark::State& state) {
    world();
    for (auto _ : state) {
        auto record = ondova::listener::ensure_ondova_pairing_server();
        if (!record || !record->phone_ready || record->transports.size() != 2) die("the first start was not ready");
    }
}
BENCHMARK(BM_FirstEnsure)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TailscaleStatusRun(benchmark::State& state) {
    world();
    for (auto _ : state) {
        auto output = ondova::transport::run_tailscale_command(ondova::transport::tailscale_status_arguments());
        if (!output || !output->status.success()) die("status run failed");
    }
}
BENCHMARK(BM_TailscaleStatusRun)->Unit(benchmark::kMillisecond);

void BM_FinalHealthProof(benchmark::State& state) {
    world();
    for (auto _ : state) {
        if (!ondova::listener::verify_ondova_https_health("https://10.213.0.1:8443", true)) die("proof failed");
    }
}
BENCHMARK(BM_FinalHealthProof)->Unit(benchmark::kMillisecond);

void BM_LaterEnsure(benchmark::State& state) {
    world();
    for (auto _ : state) benchmark::DoNotOptimize(ondova::listener::ensure_ondova_pairing_server());
}
BENCHMARK(BM_LaterEnsure)->Unit(benchmark::kMicrosecond);

// A TCP connection to the listener on loopback; -1 when refused.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// The bytes a GET /health answers with, or what the peer sent before
// closing; empty when it closed at once.
std::string health_reply(int fd) {
    constexpr std::string_view request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    return reply;
}

// 64 clients that each send part of a head and then wait, the most the
// listener reads at once: the threads and resident memory they add, and
// what a 65th client asking for /health gets while they hold (the oldest
// slow one makes room for it) and once they have gone.
void BM_SlowClients(benchmark::State& state) {
    world();
    const auto record = must(ondova::listener::ensure_ondova_pairing_server(), "listener");
    for (auto _ : state) {
        const std::size_t threads_before = thread_count();
        const std::size_t kib_before = resident_kib();
        std::vector<int> slow;
        for (std::size_t i = 0; i < ondova::listener::MAX_READING_CONNECTIONS; ++i) {
            const int fd = connect_to(record.port);
            if (fd < 0) die("a slow client could not connect");
            constexpr std::string_view part = "POST /v1/continuity/sync/push HTTP/1.1\r\nContent-Length: 1048576\r\n";
            (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            slow.push_back(fd);
        }
        // Until the listener holds every slow client.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (ondova::listener::active_ondova_connections() < slow.size() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.counters["threads_added"] = static_cast<double>(thread_count() - threads_before);
        state.counters["resident_kib_added"] = static_cast<double>(resident_kib()) - static_cast<double>(kib_before);

        const auto asked = std::chrono::steady_clock::now();
        const int extra = connect_to(record.port);
        const std::string held = extra < 0 ? std::string() : health_reply(extra);
        if (extra >= 0) ::close(extra);
        state.counters["extra_answered_while_held"] = held.starts_with("HTTP/1.1 200") ? 1 : 0;
        state.counters["extra_ms_while_held"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();

        for (const int fd : slow) ::close(fd);
        const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ondova::listener::active_ondova_connections() > 0 && std::chrono::steady_clock::now() < freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int after = connect_to(record.port);
        const std::string answered = after < 0 ? std::string() : health_reply(after);
        if (after >= 0) ::close(after);
        state.counters["answered_after"] = answered.starts_with("HTTP/1.1 200") ? 1 : 0;
    }
}
BENCHMARK(BM_SlowClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

