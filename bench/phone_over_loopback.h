// A paired phone over loopback, for the benchmarks of the signed sync routes:
// the phone's key, its consume body, signed requests, chained and signed
// events and pull bodies; a loopback port served through the continuity
// connection handler; one request per connection. Header only, for
// benchmarks that link the listener, pairing and ledger libraries; the
// listener serves on its own thread, everything else the benchmark's main
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/canonical_json.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "keyring_bench.h"
#include "loopback_server.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/listener/server_info.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/consume_request.h"
#include "storage/sqlite.h"

namespace talix::bench {

inline ondova::listener::OndovaPairingServerInfo ready_server() {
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

inline std::string sign_text(const crypto::Ed25519KeyPair& keys, std::string_view text) {
    auto signature = must(crypto::ed25519_sign(keys.private_key, crypto::as_bytes(text)), "sign");
    return crypto::base64url_encode(crypto::ByteView(signature));
}

struct Phone {
    crypto::Ed25519KeyPair keys;
    std::string device_id = "device.ondova.bench";
    std::string key_id = "key.ondova.bench";
    std::string session_id;
    // A pairing again takes a new one (a consume id is accepted once).
    std::string consume_id = "consume.bench";
    std::string stream = "stream.phone.bench";
    // The signed-in account the phone pairs with.
    std::string account_ref = "account.42";

    json::Value consume_body(std::string_view code) const {
        json::Value body = {
            {"protocolId", "corvantis.continuity.pairing.v1"},
            {"version", 1},
            {"messageType", "consumeRequest"},
            {"consumeId", consume_id},
            {"accountRef", account_ref},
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
        const json::Value material = {{"accountRef", account_ref},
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
                           {"x-corvantis-account-ref", account_ref},
                           {"x-corvantis-session-id", session_id},
                           {"x-corvantis-key-id", key_id},
                           {"x-corvantis-request-id", request_id},
                           {"x-corvantis-requested-at", requested_at},
                           {"x-corvantis-signature", sign_text(keys, must(json::canonical_json(material), "material"))}};
        if (idempotency) request.headers["idempotency-key"] = *idempotency;
        request.body = must(json::canonical_json(body), "body");
        return request;
    }

    // `text_bytes` pads the card with a text of that many bytes.
    ondova::ledger::ContinuityEventEnvelope event(int sequence, const std::optional<std::string>& previous,
                                                  std::size_t text_bytes = 0) const {
        ondova::ledger::ContinuityEventEnvelope e;
        e.event_id = "event." + stream + "." + std::to_string(sequence);
        e.stream_id = stream;
        e.stream_sequence = sequence;
        e.hlc = {"2026-03-01T09:15:02Z", 0, "node.bench"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = "card." + stream + "." + std::to_string(sequence);
        e.revision = 1;
        e.origin = {account_ref, "ondova", device_id, "runtime.ondova.bench"};
        e.correlation_id = "corr.bench";
        e.causation_id = "cause.bench";
        e.payload = {"cards", "card.upserted", e.entity_id, {{"cardId", e.entity_id}, {"cardKind", "note"}}};
        if (text_bytes > 0) e.payload.data["text"] = std::string(text_bytes, 'w');
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = must(ondova::ledger::continuity_content_hash(e), "content hash");
        e.signature = {"Ed25519", key_id, sign_text(keys, must(ondova::ledger::canonical_signed_envelope(e), "signed"))};
        return e;
    }

    json::Value pull_body(const std::string& request_id, std::int64_t last_sequence = 0, int limit = 100) const {
        return {{"protocolId", "corvantis.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "pull"},
                {"accountRef", account_ref},
                {"requestId", request_id},
                {"requestingDeviceId", device_id},
                {"cursors",
                 {{{"streamId", stream}, {"lastSequence", last_sequence}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                   {"opaque", "cursor_start"}}}},
                {"limit", limit}};
    }
};

// Serves each connection of a loopback port through the connection handler,
// one after another, as the listener of ready_server().
class LoopbackListener : public LoopbackServer {
public:
    LoopbackListener() : LoopbackServer(Connections::in_turn, [](std::uint16_t) { return ready_server(); }) {}
};

// One request; the whole reply (the benchmark stops when none came).
inline std::string exchange(std::uint16_t port, const std::string& request) {
    auto reply = send_over_loopback(port, request);
    if (!reply) bench::die("loopback exchange");
    return std::move(*reply);
}

inline std::string wire(const ondova::listener::HttpRequest& request) {
    std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
    return text;
}

// Pairs `phone` with the installation of `db` through the real consume, as a
// phone scanning the code does; its session id is kept.
inline void pair_phone(storage::Connection& db, Phone& phone) {
    ondova::identity::OsOndovaSigningKeyStore store;
    must(ondova::identity::ensure_ondova_installation_identity_with_store(db, store), "identity");
    phone.keys = must(crypto::ed25519_generate(), "phone key");
    const auto session = must(ondova::pairing::create_ondova_pairing_session_for_server(db, ready_server()), "session");
    const auto reply = must(ondova::pairing::consume_ondova_pairing_for_store(
                                db, ready_server(), {}, phone.consume_body(session["setupCode"].get<std::string>())),
                            "consume");
    phone.session_id = reply["session"]["sessionId"].get<std::string>();
}

// The HTTP reply's body (after the blank line).
inline std::string reply_body(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace talix::bench
