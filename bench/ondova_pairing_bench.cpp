// Signed phone request authentication on a real workspace database file
// (the continuity schema, account 7 signed in, one trusted phone with an
// Ed25519 session), with 4,000 and with 30,000 replay rows already held by
// the account (spread over other sessions), each beside its floor in the
// same run: a raw Ed25519 verification of the same canonical material plus
// one INSERT into the replay table's unique index on the same connection
// (same journal and synchronous settings). Requests are signed, as the
// phone does, outside the timed part. Also one pairing consume end to end
// (installation seed in a private gnome-keyring) beside the verification
// of its proof of key possession alone; each iteration's bootstrap is
// created outside the timed part. And the removal of a trusted phone that
// holds 10,000 acknowledged cursors, served cursors and idempotency rows
// each, beside its floor: the same UPDATEs and DELETEs run directly in one
// immediate transaction on the same connection; the rows are put back
// outside the timed part. Both report "lock_ms", the write lock's hold
// (end of BEGIN IMMEDIATE to end of COMMIT, from SQLite's statement profile),
// averaged over the iterations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "ondova/identity/signature.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/pairing/revocation.h"
#include "support/keyring_session.h"
#include "ondova/public_key.h"
#include "sqlite_lock_clock.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;

constexpr const char* SESSION_ID = "session.continuity.bench";
constexpr const char* KEY_ID = "key.ondova.phone.bench";
constexpr const char* PATH = "/v1/continuity/sync/push";

struct Bench {
    test::TempDir dir;
    storage::Connection db;
    crypto::Ed25519KeyPair keys;
    accounts::authority::ActiveAccountAuthority authority;
};

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "ondova_pairing_bench: %s\n", why.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result) {
    if (!result) give_up(result.error());
    return std::move(*result);
}
void must(Result<void> result) {
    if (!result) give_up(result.error());
}

Bench make_bench(int replay_rows) {
    auto dir = must(test::TempDir::create("ondova-pairing-bench"));
    auto db = must(storage::Connection::open(dir.file("talix.db")));
    must(db.apply_recipe());
    must(workspace::create_core_tables(db));
    must(ondova::migrations::create_ledger(db));
    must(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS));
    must(db.exec(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
        "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
        "transition_state, updated_at) VALUES ('default', 'account.7', 5, 'active', '2026-01-01T00:00:00Z')"));
    auto keys = must(crypto::ed25519_generate());
    const auto key = ondova::identity::ondova_public_key(KEY_ID, keys.public_key);
    must(db.execute(
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id, last_seen_at, revoked_at, metadata_json) VALUES ('account.7', 'trust.bench', "
        "'device.bench', 'Phone', 'ondova', 'phone', 'android', 'Ed25519', ?1, ?2, ?3, 'runtime.bench', "
        "'ondova-android', '1.0.0', '[\"agent.bench\"]', '[\"sync.push\"]', 'trusted', 1, '2026-01-01T00:00:00Z', "
        "'device.desktop', NULL, NULL, '{}')",
        key.key_id, key.value, key.thumbprint));
    const std::string expires = rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(24 * 90));
    auto tx = must(storage::Transaction::begin(db));
    const int sessions = replay_rows / 4000 + 1;
    for (int s = 0; s <= sessions; ++s) {
        must(db.execute("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, "
                        "device_binding_key_id, scopes_json, issued_at, expires_at, last_seen_at, revoked_at) VALUES "
                        "('account.7', ?1, 'trust.bench', ?2, '[\"sync.push\"]', '2026-01-01T00:00:00Z', ?3, NULL, NULL)",
                        s == 0 ? std::string(SESSION_ID) : fmt::format("session.continuity.filler{}", s), KEY_ID,
                        expires));
    }
    for (int i = 0; i < replay_rows; ++i) {
        must(db.execute("INSERT INTO ondova_session_requests VALUES ('account.7', ?1, ?2, 'h', ?3)",
                        fmt::format("session.continuity.filler{}", i / 4000 + 1), fmt::format("request.filler{}", i),
                        now_rfc3339()));
    }
    must(tx.commit());
    auto authority = must(accounts::authority::active(db));
    return Bench{std::move(dir), std::move(db), std::move(keys), std::move(authority)};
}

struct SignedRequest {
    ondova::pairing::RequestHeaders headers;
    std::string material;
    crypto::Ed25519Signature signature{};
};

const json::Value& body() {
    static const json::Value value = {{"accountRef", "account.7"}, {"events", json::Value::array()}};
    return value;
}

SignedRequest sign_request(const Bench& bench, const std::string& request_id) {
    const std::string requested_at = now_rfc3339();
    const auto material = must(ondova::pairing::ondova_v1_request_signature_material(
        "POST", PATH, SESSION_ID, KEY_ID, request_id, requested_at, std::nullopt, body()));
    SignedRequest out;
    out.material = must(ondova::identity::canonical_json_bytes(material));
    const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(out.material.data()), out.material.size());
    out.signature = must(crypto::ed25519_sign(bench.keys.private_key, bytes));
    out.headers = {{"x-corvantis-account-ref", "account.7"},
                   {"x-corvantis-session-id", SESSION_ID},
                   {"x-corvantis-key-id", KEY_ID},
                   {"x-corvantis-request-id", request_id},
                   {"x-corvantis-requested-at", requested_at},
                   {"x-corvantis-signature", crypto::base64url_encode(crypto::ByteView(out.signature))}};
    return out;
}

constexpr int BATCH = 200;

void BM_AuthorizeSignedRequest(benchmark::State& state) {
    Bench bench = make_bench(static_cast<int>(state.range(0)));
    int next = 0;
    std::vector<SignedRequest> batch;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (int i = 0; i < BATCH; ++i) batch.push_back(sign_request(bench, fmt::format("request.bench{}", next++)));
            at = 0;
            state.ResumeTiming();
        }
        auto device = ondova::pairing::authorize_ondova_v1_request_scopes_for_authority(
            bench.db, batch[at++].headers, "POST", PATH, body(), {"sync.push"}, false, bench.authority);
        if (!device) give_up(device.error());
    }
}
BENCHMARK(BM_AuthorizeSignedRequest)->Arg(4000)->Arg(30000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_AuthorizeFloor(benchmark::State& state) {
    Bench bench = make_bench(static_cast<int>(state.range(0)));
    auto insert = must(bench.db.prepare("INSERT INTO ondova_session_requests VALUES ('account.7', ?1, ?2, ?3, ?4)"));
    int next = 0;
    std::vector<SignedRequest> batch;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (int i = 0; i < BATCH; ++i) batch.push_back(sign_request(bench, fmt::format("request.floor{}", next++)));
            at = 0;
            state.ResumeTiming();
        }
        const SignedRequest& request = batch[at++];
        const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(request.material.data()),
                                     request.material.size());
        must(crypto::ed25519_verify(bench.keys.public_key, bytes, request.signature));
        insert.reset();
        must(insert.bind_all(SESSION_ID, request.headers.at("x-corvantis-request-id"), "h", now_rfc3339()));
        must(insert.run());
    }
}
BENCHMARK(BM_AuthorizeFloor)->Arg(4000)->Arg(30000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ consume

ondova::listener::OndovaPairingServerInfo bench_server() {
    ondova::listener::OndovaPairingServerInfo server;
    server.server_url = "https://10.213.0.1:8443";
    server.transports = {{"lan", 10, "https://10.213.0.1:8443", true}};
    server.phone_ready = true;
    return server;
}

struct ConsumeInput {
    json::Value body;
    json::Value material;
    std::string signature;
};

ConsumeInput phone_consume(const Bench& bench, const std::string& code, int n) {
    const auto key = ondova::identity::ondova_public_key(KEY_ID, bench.keys.public_key);
    json::Value body = {
        {"protocolId", "corvantis.continuity.pairing.v1"},
        {"version", 1},
        {"messageType", "consumeRequest"},
        {"consumeId", fmt::format("consume.bench{}", n)},
        {"accountRef", "account.7"},
        {"setupCode", code},
        {"requestedAt", now_rfc3339()},
        {"device", {{"deviceId", "device.bench"}, {"product", "ondova"}, {"kind", "phone"}, {"displayName", "Phone"},
                    {"platform", "android"},
                    {"publicKey", {{"algorithm", "Ed25519"}, {"keyId", KEY_ID}, {"value", key.value},
                                   {"thumbprint", key.thumbprint}}}}},
        {"runtime", {{"runtimeId", "runtime.bench"}, {"runtimeKind", "ondova-android"}, {"version", "1.0.0"},
                     {"agentIds", {"agent.bench"}}, {"capabilities", {"sync.push"}}}},
        {"requestedCapabilities", {"sync.push"}},
        {"proof", {{"algorithm", "Ed25519"}, {"keyId", KEY_ID}, {"challengeId", "challenge.bench"}, {"signature", ""}}}};
    auto request = must(ondova::pairing::parse_ondova_consume_request(body, {}));
    ConsumeInput out;
    out.material = ondova::pairing::consume_proof_material(request);
    const std::string bytes = must(ondova::identity::canonical_json_bytes(out.material));
    const auto signature = must(crypto::ed25519_sign(
        bench.keys.private_key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    out.signature = crypto::base64url_encode(crypto::ByteView(signature));
    body["proof"]["signature"] = out.signature;
    out.body = std::move(body);
    return out;
}

std::unique_ptr<test::KeyringSession>& keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) give_up(started.error());
        return std::move(*started);
    }();
    return session;
}

void BM_ConsumeEndToEnd(benchmark::State& state) {
    keyring();
    Bench bench = make_bench(0);
    must(bench.db.exec("DELETE FROM ondova_device_sessions; DELETE FROM ondova_trusted_devices"));
    ondova::identity::OsOndovaSigningKeyStore store;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = must(ondova::pairing::create_ondova_pairing_session_for_authority_with_store(
            bench.db, bench_server(), store, bench.authority));
        const ConsumeInput input = phone_consume(bench, session["setupCode"].get<std::string>(), n++);
        state.ResumeTiming();
        must(ondova::pairing::consume_ondova_pairing_for_store(bench.db, bench_server(), {}, input.body));
    }
}
BENCHMARK(BM_ConsumeEndToEnd)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ConsumeProofVerificationFloor(benchmark::State& state) {
    Bench bench = make_bench(0);
    const ConsumeInput input = phone_consume(bench, "ABCD-EFGH-JKLM", 0);
    const auto key = ondova::identity::ondova_public_key(KEY_ID, bench.keys.public_key);
    for (auto _ : state) must(ondova::identity::verify_ondova_signature(key, input.material, input.signature));
}
BENCHMARK(BM_ConsumeProofVerificationFloor)->Iterations(200)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ revocation

constexpr int PHONE_ROWS = 10'000;

// Puts the phone back to trusted with PHONE_ROWS rows in each of its three
// continuity tables and one legacy cursor.
void seed_phone(Bench& bench) {
    auto tx = must(storage::Transaction::begin(bench.db));
    must(bench.db.exec("UPDATE ondova_trusted_devices SET state = 'trusted', revoked_at = NULL;"
                       "UPDATE ondova_device_sessions SET revoked_at = NULL;"
                       "DELETE FROM ondova_continuity_cursors; DELETE FROM ondova_continuity_served_cursors;"
                       "DELETE FROM ondova_continuity_idempotency; DELETE FROM ondova_sync_cursors;"
                       "INSERT INTO ondova_sync_cursors (owner_account_ref, domain_id, updated_at) "
                       "VALUES ('account.7', 'domain.bench', 't')"));
    auto cursor = must(bench.db.prepare("INSERT INTO ondova_continuity_cursors (owner_account_ref, device_id, "
                                        "stream_id, updated_at) VALUES ('account.7', 'device.bench', ?1, 't')"));
    auto served = must(bench.db.prepare(
        "INSERT INTO ondova_continuity_served_cursors (owner_account_ref, device_id, stream_id, cursor_json, "
        "event_ids_json, served_through_sequence, served_at) VALUES ('account.7', 'device.bench', ?1, '{}', '[]', 1, "
        "'t')"));
    auto idempotency = must(bench.db.prepare(
        "INSERT INTO ondova_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, "
        "request_hash, receipt_json, created_at) VALUES ('account.7', 'device.bench', ?1, 'h', '{}', 't')"));
    for (int i = 0; i < PHONE_ROWS; ++i) {
        const std::string name = fmt::format("stream.bench.{}", i);
        for (auto* statement : {&cursor, &served, &idempotency}) {
            statement->reset();
            must(statement->bind_all(name));
            must(statement->run());
        }
    }
    must(tx.commit());
}

void BM_RevokeTrustedPhone(benchmark::State& state) {
    keyring();
    Bench bench = make_bench(0);
    ondova::identity::OsOndovaSigningKeyStore store;
    talix::bench::LockClock clock;
    double held_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seed_phone(bench);
        clock.attach(bench.db.handle());
        state.ResumeTiming();
        auto revoked = ondova::pairing::revoke_ondova_trusted_device_for_authority_with_teardown(
            bench.db, "device.bench", store, bench.authority, std::nullopt);
        state.PauseTiming();
        talix::bench::LockClock::detach(bench.db.handle());
        if (!revoked) give_up(revoked.error());
        if (revoked->counts.cleared_cursor_count != PHONE_ROWS) give_up("cursors were not cleared");
        held_ms += clock.held_ms;
        state.ResumeTiming();
    }
    state.counters["lock_ms"] = benchmark::Counter(held_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RevokeTrustedPhone)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RevokeFloor(benchmark::State& state) {
    Bench bench = make_bench(0);
    talix::bench::LockClock clock;
    double held_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seed_phone(bench);
        clock.attach(bench.db.handle());
        state.ResumeTiming();
        auto tx = must(storage::Transaction::begin(bench.db));
        const std::string now = now_rfc3339();
        must(bench.db.execute("UPDATE ondova_trusted_devices SET state = 'revoked', revoked_at = COALESCE(revoked_at, "
                              "?1), last_seen_at = ?1 WHERE owner_account_ref = 'account.7' AND trust_id = "
                              "'trust.bench'",
                              now));
        must(bench.db.execute("UPDATE ondova_device_sessions SET revoked_at = COALESCE(revoked_at, ?1) "
                              "WHERE owner_account_ref = 'account.7' AND trust_id = 'trust.bench'",
                              now));
        must(bench.db.execute("UPDATE ondova_devices SET status = 'revoked', last_seen_at = ?1 "
                              "WHERE owner_account_ref = 'account.7' AND id = 'device.bench'",
                              now));
        must(bench.db.exec(
            "DELETE FROM ondova_continuity_cursors WHERE owner_account_ref = 'account.7' AND device_id = "
            "'device.bench';"
            "DELETE FROM ondova_continuity_served_cursors WHERE owner_account_ref = 'account.7' AND device_id = "
            "'device.bench';"
            "DELETE FROM ondova_continuity_idempotency WHERE owner_account_ref = 'account.7' AND trusted_device_id = "
            "'device.bench';"
            "UPDATE ondova_continuity_gaps SET status = 'abandoned' WHERE owner_account_ref = 'account.7' AND "
            "device_id = 'device.bench' AND status = 'requested';"
            "SELECT COUNT(*) FROM ondova_trusted_devices WHERE owner_account_ref = 'account.7' AND state <> 'revoked';"
            "DELETE FROM ondova_sync_cursors WHERE owner_account_ref = 'account.7';"
            "UPDATE ondova_sync_state SET peer_callback_url = NULL WHERE owner_account_ref = 'account.7' AND "
            "id = 'default'"));
        must(tx.commit());
        state.PauseTiming();
        talix::bench::LockClock::detach(bench.db.handle());
        held_ms += clock.held_ms;
        state.ResumeTiming();
    }
    state.counters["lock_ms"] = benchmark::Counter(held_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RevokeFloor)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
