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
//   BM_PullInProcess          the floor: the same pull called in process on
//                             the ledger with an open connection and a
//                             verifier that accepts, so the ratio is the
//                             cost of HTTP, parsing and verification.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/server_info.h"
#include "ondova/listener/sync_routes.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/consume_request.h"
#include "signed_in_workspace.h"
#include "support/private_network.h"

namespace {

using namespace talix;
using bench::must;

constexpr int PUSHED_EVENTS = 100;
constexpr std::string_view STREAM = "stream.phone.bench";

ondova::listener::OndovaPairingServerInfo ready_server() {
    ondova::listener::OndovaPairingServerInfo server;
    server.port = 1456;
    server.bind_host = "127.0.0.1";
    server.server_url = "https://10.213.0.1:8443";
    server.localhost_url = "http://127.0.0.1:1456";
    server.lan_urls = {"https://10.213.0.1:8443"};
    server.all_urls = {"https://10.213.0.1:8443", "http://127.0.0.1:1456"};
    server.transports = {{"lan", 10, "https://10.213.0.1:8443", true}};
    server.phone_ready = true;
    return server;
}

std::string sign_text(const crypto::Ed25519KeyPair& keys, std::string_view text) {
    auto signature = must(crypto::ed25519_sign(keys.private_key, crypto::as_bytes(text)), "sign");
    return crypto::base64url_encode(crypto::ByteView(signature));
}

struct Phone {
    crypto::Ed25519KeyPair keys;
    std::string device_id = "device.ondova.bench";
    std::string key_id = "key.ondova.bench";
    std::string session_id;

    json::Value consume_body(std::string_view code) const {
        json::Value body = {
            {"protocolId", "corvantis.continuity.pairing.v1"},
            {"version", 1},
            {"messageType", "consumeRequest"},
            {"consumeId", "consume.bench"},
            {"accountRef", "account.42"},
            {"setupCode", code},
            {"requestedAt", now_rfc3339()},
            {"device",
             {{"deviceId", device_id},
              {"product", "ondova"},
              {"kind", "phone"},
              {"displayName", "Bench phone"},
              {"platform", "android"},
              {"publicKey", dispatcher::to_plain(ondova::identity::ondova_public_key(key_id, keys.public_key))}}},
            {"runtime",
             {{"runtimeId", "runtime.ondova.bench"},
              {"runtimeKind", "ondova-android"},
              {"version", "1.4.0"},
              {"agentIds", {"agent.ondova.main"}},
              {"capabilities", {"sync.push", "sync.pull", "sync.ack"}}}},
            {"requestedCapabilities", {"sync.push", "sync.pull", "sync.ack"}},
            {"proof", {{"algorithm", "Ed25519"}, {"keyId", key_id}, {"challengeId", "challenge.bench"}, {"signature", ""}}}};
        const auto request = must(ondova::pairing::parse_ondova_consume_request(body, {}), "consume request");
        body["proof"]["signature"] =
            sign_text(keys, must(json::canonical_json(ondova::pairing::consume_proof_material(request)), "material"));
        return body;
    }

    ondova::listener::HttpRequest signed_request(std::string path, const json::Value& body, const std::string& request_id,
                                                 std::optional<std::string> idempotency = std::nullopt) const {
        const std::string requested_at = now_rfc3339();
        const json::Value material = {{"accountRef", "account.42"},
                                      {"bodyHash", sha256_hex(must(json::canonical_json(body), "body"))},
                                      {"idempotencyKey", idempotency ? json::Value(*idempotency) : json::Value(nullptr)},
                                      {"keyId", key_id},
                                      {"method", "POST"},
                                      {"path", path},
                                      {"requestId", request_id},
                                      {"requestedAt", requested_at},
                                      {"sessionId", session_id}};
        ondova::listener::HttpRequest request;
        request.method = "POST";
        request.path = std::move(path);
        request.headers = {{"content-type", "application/json"},
                           {"x-corvantis-account-ref", "account.42"},
                           {"x-corvantis-session-id", session_id},
                           {"x-corvantis-key-id", key_id},
                           {"x-corvantis-request-id", request_id},
                           {"x-corvantis-requested-at", requested_at},
                           {"x-corvantis-signature", sign_text(keys, must(json::canonical_json(material), "material"))}};
        if (idempotency) request.headers["idempotency-key"] = *idempotency;
        request.body = must(json::canonical_json(body), "body");
        return request;
    }

    ondova::ledger::ContinuityEventEnvelope event(int sequence, const std::optional<std::string>& previous) const {
        ondova::ledger::ContinuityEventEnvelope e;
        e.event_id = "event.bench." + std::to_string(sequence);
        e.stream_id = std::string(STREAM);
        e.stream_sequence = sequence;
        e.hlc = {"2026-03-01T09:15:02Z", 0, "node.bench"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = "card.bench." + std::to_string(sequence);
        e.revision = 1;
        e.origin = {"account.42", "ondova", device_id, "runtime.ondova.bench"};
        e.correlation_id = "corr.bench";
        e.causation_id = "cause.bench";
        e.payload = {"cards", "card.upserted", e.entity_id, {{"cardId", e.entity_id}, {"cardKind", "note"}}};
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = must(ondova::ledger::continuity_content_hash(e), "content hash");
        e.signature = {"Ed25519", key_id, sign_text(keys, must(ondova::ledger::canonical_signed_envelope(e), "signed"))};
        return e;
    }

    json::Value pull_body(const std::string& request_id) const {
        return {{"protocolId", "corvantis.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "pull"},
                {"accountRef", "account.42"},
                {"requestId", request_id},
                {"requestingDeviceId", device_id},
                {"cursors",
                 {{{"streamId", STREAM}, {"lastSequence", 0}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                   {"opaque", "cursor_start"}}}},
                {"limit", 100}};
    }
};

// Serves each connection of a loopback port through the connection handler.
class LoopbackListener {
public:
    LoopbackListener() {
        m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket.get(), 64) != 0)
            bench::die("loopback listener");
        socklen_t length = sizeof address;
        ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const auto server = ready_server();
            while (!m_stop) {
                pollfd polled{m_socket.get(), POLLIN, 0};
                if (::poll(&polled, 1, 100) <= 0) continue;
                UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.get() >= 0) (void)ondova::listener::handle_ondova_http_stream(std::move(connection), server);
            }
        });
    }
    ~LoopbackListener() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string exchange(std::uint16_t port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) bench::die("connect");
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        bench::die("send");
    std::string reply;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return reply;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string wire(const ondova::listener::HttpRequest& request) {
    std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
    return text;
}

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
        ondova::identity::OsOndovaSigningKeyStore store;
        must(ondova::identity::ensure_ondova_installation_identity_with_store(db, store), "identity");
        w->phone.keys = must(crypto::ed25519_generate(), "phone key");
        const auto session = must(ondova::pairing::create_ondova_pairing_session_for_server(db, ready_server()), "session");
        const auto reply = must(ondova::pairing::consume_ondova_pairing_for_store(
                                    db, ready_server(), {}, w->phone.consume_body(session["setupCode"].get<std::string>())),
                                "consume");
        w->phone.session_id = reply["session"]["sessionId"].get<std::string>();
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
                                  {"streamId", STREAM},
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
        const std::string reply = exchange(w.listener->port(), request);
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
        const std::string request = wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id), id));
        state.ResumeTiming();
        const std::string reply = exchange(w.listener->port(), request);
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
        const std::string request = wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id), id));
        state.ResumeTiming();
        const std::string reply = exchange(record.port, request);
        if (!reply.starts_with("HTTP/1.1 200")) bench::die("pull through the listener: " + reply.substr(0, 300));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedPullThroughListener)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
