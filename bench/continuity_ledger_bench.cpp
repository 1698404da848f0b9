// The continuity ledger's push append and pull page assembly, each beside its
// floor in the same run:
//   BM_AppendPush1000_RealKeyring  a 1000-event push (1 KiB payload texts,
//                                  chained, real Ed25519 signatures checked)
//                                  appended by append_continuity_push_at with
//                                  keys from a private gnome-keyring; counters:
//                                  keyring_reads per push and lock_hold_ms, the
//                                  time from the end of BEGIN IMMEDIATE to the
//                                  end of COMMIT (SQLite's own statement
//                                  profile);
//   BM_AppendPush1000_Floor        the same 1000 ledger rows inserted by plain
//                                  statements in one immediate transaction on
//                                  the same database settings, payload and
//                                  envelope sealed with AES-256-GCM under a key
//                                  held in memory;
//   BM_PullPage/<n>                a pull of limit 100 from the middle of a
//                                  ledger of n events (1k, 100k);
//   BM_PullPage_Floor/<n>          a plain SELECT of the same 101 rows with
//                                  the AES-256-GCM opening of their envelopes.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "continuity_workspace.h"
#include "sqlite_lock_clock.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using namespace talix::ondova::ledger;
namespace fs = std::filesystem;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "continuity_ledger_bench: %s\n", why.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result) {
    if (!result) give_up(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class CountingStore final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_os.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_os.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_os.remove(account); }
    std::atomic<int> loads{0};

private:
    ondova::crypto::OsContinuityKeyStore m_os;
};

CountingStore& real_keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) give_up(started.error());
        return std::move(*started);
    }();
    static CountingStore store;
    return store;
}

const std::string& seed() {
    static const std::string s(32, '\x07');
    return s;
}

// Checks event signatures with the phone's real key, as the production
// verifier does after its session checks.
class PhoneVerifier final : public ContinuityTrustedDeviceVerifier {
public:
    PhoneVerifier() {
        const auto key = must(::talix::crypto::ed25519_public_key(::talix::crypto::as_bytes(seed())));
        m_key.assign(key.begin(), key.end());
    }
    Result<void> authorize_session(const ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ContinuityAuthContext&, std::string_view) override { return {}; }
    Result<void> verify_event_signature(const ContinuityAuthContext&, const ContinuityEventEnvelope& e,
                                        std::string_view bytes) override {
        const auto signature = TRY(::talix::crypto::base64url_decode(e.signature.value));
        return ::talix::crypto::ed25519_verify(m_key, ::talix::crypto::as_bytes(bytes), signature);
    }

private:
    ::talix::crypto::Bytes m_key;
};

fs::path bench_dir() {
    static const fs::path dir = talix::bench::folder_removed_at_exit("talix-ledger-bench");
    return dir;
}

storage::Connection workspace_db(const std::string& name) {
    return must(talix::bench::continuity_workspace_db(bench_dir() / name));
}

// Events 1..n of `stream`, chained and signed like the phone's.
std::vector<ContinuityEventEnvelope> phone_events(const std::string& stream, int n, bool sign) {
    std::vector<ContinuityEventEnvelope> events;
    std::optional<std::string> previous;
    for (int i = 1; i <= n; ++i) {
        ContinuityEventEnvelope e;
        e.event_id = "event." + stream + "." + std::to_string(i);
        e.stream_id = stream;
        e.stream_sequence = i;
        e.hlc = {"2026-03-01T09:15:02.417Z", i, "node.phone"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = "card." + stream + "." + std::to_string(i);
        e.revision = 1;
        e.origin = {"account.42", "ondova", "device.phone", "runtime.phone"};
        e.correlation_id = "corr.one";
        e.causation_id = "cause.one";
        e.payload = {"cards", "card.upserted", e.entity_id,
                     {{"cardId", e.entity_id}, {"cardKind", "note"}, {"text", std::string(1024, 'w')}}};
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = must(continuity_content_hash(e));
        e.signature = {"Ed25519", "key.phone", ""};
        if (sign) {
            const auto bytes = must(canonical_signed_envelope(e));
            const auto signature = must(::talix::crypto::ed25519_sign(::talix::crypto::as_bytes(seed()),
                                                                      ::talix::crypto::as_bytes(bytes)));
            e.signature.value = ::talix::crypto::base64url_encode(::talix::crypto::ByteView(signature));
        } else {
            e.signature.value = "c2ln";
        }
        previous = e.integrity.content_hash;
        events.push_back(std::move(e));
    }
    return events;
}

ContinuityPush push_of(std::vector<ContinuityEventEnvelope> events) {
    ContinuityPush push;
    push.protocol_id = std::string(PROTOCOL_ID);
    push.version = 1;
    push.message_type = "push";
    push.account_ref = "account.42";
    push.request_id = "request.bench";
    push.source_device_id = "device.phone";
    push.stream_id = events.front().stream_id;
    push.events = std::move(events);
    return push;
}

using talix::bench::LockClock;

void BM_AppendPush1000_RealKeyring(benchmark::State& state) {
    auto& keyring = real_keyring();
    auto db = workspace_db("append.db");
    const auto authority = must(accounts::authority::active(db));
    PhoneVerifier verifier;
    LockClock clock;
    clock.attach(db.handle());
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    static int n = 0;
    int reads = 0;
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string stream = "stream.bench." + std::to_string(n++);
        const auto push = push_of(phone_events(stream, 1000, true));
        const int before = keyring.loads.load();
        state.ResumeTiming();
        const auto receipt = must(append_continuity_push_at(db, keyring, push, auth, verifier, "key." + stream,
                                                            authority, "2026-03-01T10:00:00Z"));
        if (receipt.accepted_event_ids.size() != 1000) give_up("push not accepted whole: " + receipt.status);
        reads = keyring.loads.load() - before;
        held = clock.held_ms;
    }
    LockClock::detach(db.handle());
    state.counters["events"] = 1000;
    state.counters["keyring_reads"] = reads;
    state.counters["lock_hold_ms"] = held;
}
BENCHMARK(BM_AppendPush1000_RealKeyring)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::string sealed(const ::talix::crypto::Bytes& key, std::string_view text) {
    const auto nonce = ::talix::crypto::random_bytes(::talix::crypto::AES_GCM_NONCE_SIZE);
    const auto out = must(::talix::crypto::aes256_gcm_seal(key, nonce, ::talix::crypto::as_bytes(text),
                                                           ::talix::crypto::as_bytes("aad")));
    return ::talix::crypto::base64url_encode(::talix::crypto::ByteView(out));
}

void BM_AppendPush1000_Floor(benchmark::State& state) {
    auto db = workspace_db("append_floor.db");
    const auto key = ::talix::crypto::random_bytes(32);
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto events = phone_events("stream.floor." + std::to_string(n++), 1000, true);
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (const auto& e : events) {
            must(db.execute(
                "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
                "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, "
                "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
                "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
                "signature_key_id, signature_value, envelope_json, received_at) VALUES ('account.42', ?1, ?2, ?3, "
                "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
                "'2026-03-01T10:00:00Z')",
                e.event_id, e.origin.device_id, e.origin.runtime_id, e.origin.product, e.stream_id, e.stream_sequence,
                e.hlc.wall_time, e.hlc.counter, e.hlc.node_id, e.occurred_at, e.entity_id, e.payload.domain,
                e.payload.event_type, e.revision, e.correlation_id, e.causation_id,
                sealed(key, must(to_direct_text(e.payload))), e.integrity.content_hash, e.integrity.previous_event_hash,
                e.signature.algorithm, e.signature.key_id, e.signature.value, sealed(key, must(to_direct_text(e)))));
        }
        must(db.exec("COMMIT"));
    }
    state.counters["events"] = 1000;
}
BENCHMARK(BM_AppendPush1000_Floor)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One ledger of n events per size, filled once through the real row insert.
storage::Connection& pull_ledger(int n) {
    static std::map<int, std::unique_ptr<storage::Connection>> ledgers;
    auto& slot = ledgers[n];
    if (slot) return *slot;
    slot = std::make_unique<storage::Connection>(workspace_db("pull." + std::to_string(n) + ".db"));
    ondova::crypto::OperationKeyCache cache(real_keyring());
    const auto events = phone_events("stream.pull", n, false);
    must(slot->exec("BEGIN IMMEDIATE"));
    for (const auto& e : events) must(insert_continuity_event(*slot, cache, e, "2026-03-01T10:00:00Z"));
    must(slot->exec("COMMIT"));
    return *slot;
}

ContinuityPullRequest pull_request(std::int64_t after) {
    ContinuityPullRequest r;
    r.protocol_id = std::string(PROTOCOL_ID);
    r.version = 1;
    r.message_type = "pull";
    r.account_ref = "account.42";
    r.request_id = "request.pull";
    r.requesting_device_id = "device.phone";
    r.cursors = {ContinuityCursor{"stream.pull", after, std::nullopt, std::nullopt, "cursor_start"}};
    r.limit = 100;
    return r;
}

void BM_PullPage(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& db = pull_ledger(n);
    const auto authority = must(accounts::authority::active(db));
    PhoneVerifier verifier;
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    const auto request = pull_request(n / 2);
    for (auto _ : state) {
        const auto page =
            must(pull_continuity_events_for_authority(db, real_keyring(), request, auth, verifier, "device.desktop",
                                                      authority));
        if (page.events.empty()) give_up("empty page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PullPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One plain table of n sealed envelopes per size, filled once.
storage::Connection& floor_ledger(int n, const ::talix::crypto::Bytes& key) {
    static std::map<int, std::unique_ptr<storage::Connection>> ledgers;
    auto& slot = ledgers[n];
    if (slot) return *slot;
    slot = std::make_unique<storage::Connection>(workspace_db("pull_floor." + std::to_string(n) + ".db"));
    must(slot->exec("CREATE TABLE floor_rows (seq INTEGER PRIMARY KEY, nonce BLOB, sealed BLOB)"));
    const auto events = phone_events("stream.pull", n, false);
    must(slot->exec("BEGIN IMMEDIATE"));
    for (const auto& e : events) {
        const auto nonce = ::talix::crypto::random_bytes(::talix::crypto::AES_GCM_NONCE_SIZE);
        const auto text = must(to_direct_text(e));
        const auto out = must(::talix::crypto::aes256_gcm_seal(key, nonce, ::talix::crypto::as_bytes(text),
                                                               ::talix::crypto::as_bytes("aad")));
        must(slot->execute("INSERT INTO floor_rows (seq, nonce, sealed) VALUES (?1, ?2, ?3)", e.stream_sequence, nonce,
                           out));
    }
    must(slot->exec("COMMIT"));
    return *slot;
}

void BM_PullPage_Floor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static const auto key = ::talix::crypto::random_bytes(32);
    auto& db = floor_ledger(n, key);
    for (auto _ : state) {
        auto stmt = must(db.prepare("SELECT nonce, sealed FROM floor_rows WHERE seq > ?1 ORDER BY seq LIMIT 101"));
        must(stmt.bind(1, std::int64_t{n / 2}));
        std::size_t opened = 0;
        while (must(stmt.step()) == storage::Step::Row) {
            const auto plain = must(::talix::crypto::aes256_gcm_open(key, stmt.column_blob(0), stmt.column_blob(1),
                                                                     ::talix::crypto::as_bytes("aad")));
            opened += plain.size();
        }
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_PullPage_Floor)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
