// The first start of the continuity listener, measured once (the listener is
// process-wide and starts once), beside the outside waits it is made of,
// each measured in the same run: one run of the `tailscale` stand-in (the
// first start runs its status twice) and one final HTTPS health proof
// through a TLS front (each advertised transport is proven twice). All in a
// private network with a private keyring and workspace: Tailscale running
// with a Serve route to the listener, its HTTPS site and one LAN HTTPS URL
// stood in for by TLS fronts on a private address that never leaves the
// namespace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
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

}  // namespace

