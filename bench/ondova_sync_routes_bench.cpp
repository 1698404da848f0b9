// The signed sync routes over loopback, each beside its floor in one run, on
// a workspace with account 42 signed in, a private keyring and a phone
// paired through the real consume, whose stream holds 100 pushed events:
//   BM_HealthOverLoopback     one GET /health per connection through the
//                             connection handler on a loopback port
//                             (items/s = requests per second);
//   BM_SignedPullOverLoopback a pull of limit 100 from sequence 0, signed
//                             afresh by the phone (new request id) and sent
//                             through the connection handler: reading,
//                             routing, the account lock, the verifier with
//                             its one signature check and replay row, the
//                             five export steps, the ledger pull and the
//                             reply (the page is cut by the ledger's
//                             response budget; the counter says how many
//                             events it carried);
//   BM_SignedPullThroughListener/N the same signed pull through the
//                             process's own continuity listener (its intake
//                             thread and serving pool) while N slow clients
//                             (0 or 64) each drip a byte every 2 s and come
//                             back whenever they are cut off, side by side
//                             (items/s = pulls per second);
//   BM_MemoryPerSignedPull    50,000 of those pulls through the listener,
//                             one after another; the counters are the
//                             process's resident memory after the first
//                             10,000 (caches warm) and its growth per pull
//                             over the other 40,000, which stays near 0.
//                             The phone's replay rows are kept, their
//                             times moved back a few minutes every 1,000
//                             pulls so that the per-minute limit lets the
//                             run go on. No Ruvek, memory or message
//                             dispatch state is installed here, so what
//                             the running program does beside the route
//                             (the persona export, the background passes)
//                             is measured by phone_pull_memory_window_bench;
//   BM_MemoryPerHealthCheck   its floor: the same count of GET /health
//                             through the listener (answered 503 here, no
//                             transport being ready);
//   BM_PullInProcess          the floor: the same pull called in process on
//                             the ledger with an open connection and a
//                             verifier that accepts, so the ratio is the
//                             cost of HTTP, parsing and verification.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/server_info.h"
#include "ondova/listener/sync_routes.h"
#include "phone_over_loopback.h"
#include "signed_in_workspace.h"
#include "support/private_network.h"

namespace {

using namespace talix;
using bench::must;
using bench::LoopbackListener;
using bench::Phone;

constexpr int PUSHED_EVENTS = 100;

class AcceptingVerifier final : public ondova::ledger::ContinuityTrustedDeviceVerifier {
public:
    Result<void> authorize_session(const ondova::ledger::ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ondova::ledger::ContinuityAuthContext&, std::string_view) override {
        return {};
    }
    Result<void> verify_event_signature(const ondova::ledger::ContinuityAuthContext&,
                                        const ondova::ledger::ContinuityEventEnvelope&, std::string_view) override {
        return {};
    }
};

struct World {
    std::unique_ptr<test::PrivateNetwork> network;
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    Phone phone;
    std::unique_ptr<LoopbackListener> listener;
    std::string auth_proof;
};

World& world() {
    static World* made = [] {
        auto* w = new World;
        // The process's listener binds the fixed continuity port: in a
        // network of its own, before anything else starts.
        w->network = must(test::PrivateNetwork::enter(), "network namespace");
        w->workspace = bench::signed_in_workspace("ondova-sync-bench", 42);
        auto db = w->workspace->open();
        bench::pair_phone(db, w->phone);
        json::Value events = json::Value::array();
        std::optional<std::string> previous;
        for (int sequence = 1; sequence <= PUSHED_EVENTS; ++sequence) {
            auto e = w->phone.event(sequence, previous);
            previous = e.integrity.content_hash;
            events.push_back(ondova::ledger::to_value(e));
        }
        const json::Value push = {{"protocolId", "corvantis.continuity.sync.v1"},
                                  {"version", 1},
                                  {"messageType", "push"},
                                  {"accountRef", "account.42"},
                                  {"requestId", "request.bench.push"},
                                  {"sourceDeviceId", w->phone.device_id},
                                  {"streamId", w->phone.stream},
                                  {"events", events}};
        const auto pushed = must(ondova::listener::route_ondova_continuity_sync_request(
                                     w->phone.signed_request("/v1/continuity/sync/push", push, "request.bench.push",
                                                             "push-bench"),
                                     "/v1/continuity/sync/push"),
                                 "push");
        if (pushed.status != 202 || pushed.value["acceptedEventIds"].size() != PUSHED_EVENTS) bench::die("push not accepted");
        w->listener = std::make_unique<LoopbackListener>();
        return w;
    }();
    return *made;
}

void BM_HealthOverLoopback(benchmark::State& state) {
    World& w = world();
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        const std::string reply = bench::exchange(w.listener->port(), request);
        if (!reply.starts_with("HTTP/1.1 200")) bench::die("health: " + reply.substr(0, 120));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthOverLoopback)->UseRealTime();

void BM_SignedPullOverLoopback(benchmark::State& state) {
    World& w = world();
    static int pulls = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "request.bench.pull." + std::to_string(++pulls);
        const std::string request = bench::wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id), id));
        state.ResumeTiming();
        const std::string reply = bench::exchange(w.listener->port(), request);
        if (!reply.starts_with("HTTP/1.1 200")) bench::die("pull: " + reply.substr(0, 300));
        state.PauseTiming();
        const auto body = must(json::parse_strict(reply.substr(reply.find("\r\n\r\n") + 4)), "pull reply");
        events = body["events"].size();
        state.ResumeTiming();
    }
    state.counters["events_per_page"] = static_cast<double>(events);
}
BENCHMARK(BM_SignedPullOverLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Slow clients of the listener on `port`: each sends one byte of a head
// that never ends every 2 s and reconnects when the listener closes it.
class Drippers {
public:
    Drippers(std::uint16_t port, std::size_t count) {
        if (count == 0) return;
        m_thread = std::thread([this, port, count] {
            std::vector<UniqueFd> fds(count);
            const std::string head = "POST /v1/continuity/sync/pull HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " +
                                     std::string(4096, 'a');
            std::size_t sent = 0;
            while (!m_stop) {
                for (UniqueFd& fd : fds) {
                    if (fd) {
                        pollfd polled{fd.get(), POLLIN, 0};
                        char byte = 0;
                        if (::poll(&polled, 1, 0) > 0 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0) fd.reset();
                    }
                    if (!fd) {
                        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                        sockaddr_in address{};
                        address.sin_family = AF_INET;
                        address.sin_port = htons(port);
                        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                            fd.reset();
                            continue;
                        }
                    }
                    (void)::send(fd.get(), head.data() + sent++ % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < 20 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Until the listener holds them all.
        for (int i = 0; i < 500 && ondova::listener::active_ondova_connections() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Drippers() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_SignedPullThroughListener(benchmark::State& state) {
    World& w = world();
    const auto record = must(ondova::listener::ensure_ondova_pairing_server(), "listener");
    const Drippers drippers(record.port, static_cast<std::size_t>(state.range(0)));
    state.counters["connections_held"] = static_cast<double>(ondova::listener::active_ondova_connections());
    static int pulls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "request.bench.listener." + std::to_string(++pulls);
        const std::string request = bench::wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id), id));
        state.ResumeTiming();
        const std::string reply = bench::exchange(record.port, request);
        if (!reply.starts_with("HTTP/1.1 200")) bench::die("pull through the listener: " + reply.substr(0, 300));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedPullThroughListener)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The process's resident memory in KiB.
double resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    bench::die("no VmRSS in /proc/self/status");
}

constexpr int MEMORY_RUN = 50'000;
constexpr int MEMORY_WARM = 10'000;

// Runs `one` MEMORY_RUN times and reports the memory after MEMORY_WARM and
// the growth per call over the rest.
template <class F>
void memory_run(benchmark::State& state, F&& one) {
    double warm = 0;
    for (auto _ : state) {
        for (int n = 1; n <= MEMORY_RUN; ++n) {
            one(n);
            if (n == MEMORY_WARM) warm = resident_kib();
        }
    }
    const double end = resident_kib();
    state.counters["rss_warm_mib"] = warm / 1024;
    state.counters["bytes_per_call"] = (end - warm) * 1024 / (MEMORY_RUN - MEMORY_WARM);
}

void BM_MemoryPerSignedPull(benchmark::State& state) {
    World& w = world();
    const auto record = must(ondova::listener::ensure_ondova_pairing_server(), "listener");
    auto db = w.workspace->open();
    static int pulls = 0;
    memory_run(state, [&](int n) {
        const std::string id = "request.bench.memory." + std::to_string(++pulls);
        const std::string request =
            bench::wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id), id));
        const std::string reply = bench::exchange(record.port, request);
        if (!reply.starts_with("HTTP/1.1 200")) bench::die("pull through the listener: " + reply.substr(0, 300));
        if (n % 1000 == 0)
            must(db.exec("UPDATE ondova_session_requests SET accepted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', "
                         "'-5 minutes') WHERE julianday(accepted_at) > julianday('now', '-5 minutes')"),
                 "replay rows");
    });
}
BENCHMARK(BM_MemoryPerSignedPull)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_MemoryPerHealthCheck(benchmark::State& state) {
    (void)world();  // the network of its own comes first
    const auto record = must(ondova::listener::ensure_ondova_pairing_server(), "listener");
    memory_run(state, [&](int) {
        const std::string reply = bench::exchange(
            record.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // Answered whatever the readiness (503 while no transport is ready).
        if (!reply.starts_with("HTTP/1.1 ")) bench::die("health through the listener: " + reply.substr(0, 300));
    });
}
BENCHMARK(BM_MemoryPerHealthCheck)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_PullInProcess(benchmark::State& state) {
    World& w = world();
    auto db = w.workspace->open();
    ondova::crypto::OsContinuityKeyStore keys;
    AcceptingVerifier verifier;
    const auto account = must(accounts::authority::active(db), "authority");
    const ondova::ledger::ContinuityAuthContext auth{w.phone.device_id, w.phone.session_id, w.phone.key_id, "proof"};
    const auto request = must(ondova::ledger::decode_pull_request_tree(w.phone.pull_body("request.bench.floor")),
                              "pull request");
    std::size_t events = 0;
    for (auto _ : state) {
        auto page = must(ondova::ledger::pull_continuity_events_for_authority(db, keys, request, auth, verifier,
                                                                              "device.talix.desktop.bench", account),
                         "pull");
        events = page.events.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["events_per_page"] = static_cast<double>(events);
}
BENCHMARK(BM_PullInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
