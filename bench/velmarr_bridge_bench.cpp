// The phone bridge's share of a phone push, beside its floor in one run, on a
// workspace database with the real continuity schema and a private
// gnome-keyring holding the installation key and the continuity data keys
// (every call reads its key from the keyring, as the push route does):
//   BM_VelmarrTurnPush/<stored>    one push of one new turn request as the
//                                  push route runs it: the ledger append,
//                                  then the Velmarr ingest and the ledger
//                                  projection repair, with <stored> (1,000 or
//                                  10,000) Velmarr events of the device
//                                  stored since its session was issued;
//   BM_VelmarrRepairOnly/<stored>  the repair alone over the same ledger (its
//                                  share of the push);
//   BM_VelmarrTurnPush_Floor       the push's ledger append alone.
// Each push adds one stored event; the few iterations keep the count within
// a fraction of a percent of <stored>.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "storage/sqlite.h"
#include "velmarr_fixture.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;
namespace vt = ondova::velmarr_testing;

using talix::bench::give_up;
using talix::bench::must;

fs::path bench_dir() {
    static const fs::path dir = bench::folder_removed_at_exit("talix-velmarr-bridge-bench");
    return dir;
}

const ondova::ledger::ContinuityAuthContext AUTH{"device.phone", "session.one", "key.phone", ""};
constexpr const char* CONVERSATION = "conversation.bench";

// The phone's turn request `n`, on a stream of its own, as a push stores it.
ondova::ledger::ContinuityEventEnvelope turn(int n, const std::string& receipt_id) {
    vt::PhoneOrigin origin;
    origin.stream_id = "stream.phone.velmarr.turn" + std::to_string(n);
    auto e = vt::turn_request(origin, "request.bench." + std::to_string(n), CONVERSATION, "activation.bench",
                              receipt_id, "Turn " + std::to_string(n) + " of the benchmark, a sentence long.");
    e.integrity.content_hash = must(ondova::ledger::continuity_content_hash(e));
    return e;
}

void append(storage::Connection& db, const ondova::ledger::ContinuityEventEnvelope& e) {
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    must(db.exec("BEGIN IMMEDIATE"));
    must(ondova::ledger::insert_continuity_event(db, keys, e, e.occurred_at));
    must(db.exec("COMMIT"));
}

struct Bench {
    storage::Connection db;
    accounts::authority::ActiveAccountAuthority authority;
    std::string receipt_id;
    int next = 0;
};

// A paired phone whose conversation is bound and activated, with `stored`
// projected turn requests in the ledger.
Bench prepare(int stored) {
    bench::real_keyring();
    static int counter = 0;
    auto db = must(bench::continuity_workspace_db(bench_dir() / ("bench-" + std::to_string(++counter) + ".db")));
    must(db.exec(
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id) VALUES ('account.42', 'trust.one', 'device.phone', 'Bench phone', 'ondova', 'phone', "
        "'android', 'Ed25519', 'key.phone', 'v', 'th', 'runtime.phone', 'k', '1', '[]', '[]', 'trusted', 1, "
        "'2026-01-01T00:00:00Z', 'device.desk');"
        "INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
        "scopes_json, issued_at, expires_at) VALUES ('account.42', 'session.one', 'trust.one', 'key.phone', '[]', "
        "'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z')"));
    const auto authority = must(accounts::authority::active(db));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    ondova::velmarr_bridge::VelmarrIngestContext context(keys, false);
    vt::PhoneOrigin origin;
    std::vector<ondova::ledger::ContinuityEventEnvelope> setup = {vt::thread_upsert(origin, CONVERSATION)};
    setup[0].integrity.content_hash = must(ondova::ledger::continuity_content_hash(setup[0]));
    append(db, setup[0]);
    must(ondova::velmarr_bridge::ingest_velmarr_events(db, context, setup, authority, AUTH));
    must(db.exec("BEGIN IMMEDIATE"));
    must(ondova::velmarr_bridge::bind_velmarr_thread_session_for_authority(db, authority, CONVERSATION,
                                                                          "session.desk.bench", "Bench"));
    must(db.exec("COMMIT"));
    auto request = vt::activation_request(origin, "activation.bench", CONVERSATION, authority.authority_revision,
                                          "trust.one");
    request.stream_sequence = 2;
    request.integrity.previous_event_hash = setup[0].integrity.content_hash;
    request.integrity.content_hash = must(ondova::ledger::continuity_content_hash(request));
    append(db, request);
    must(ondova::velmarr_bridge::ingest_velmarr_events(db, context, {request}, authority, AUTH));
    const auto signing = must(ondova::bridge::load_bridge_signing(db));
    const ondova::velmarr_bridge::VelmarrSigner signer{signing.identity, signing.key, keys};
    if (!must(ondova::velmarr_bridge::materialize_one_pending_velmarr_activation_with_notify(db, signer,
                                                                                            [](std::string) {})))
        give_up("the activation was not accepted");
    const std::string receipt_id =
        ondova::velmarr_bridge::deterministic_velmarr_id("receipt.velmarr.activation", "account.42",
                                                         "activation.bench", "accepted");
    std::vector<ondova::ledger::ContinuityEventEnvelope> turns;
    must(db.exec("BEGIN IMMEDIATE"));
    for (int n = 0; n < stored - 2; ++n) {
        turns.push_back(turn(n, receipt_id));
        must(ondova::ledger::insert_continuity_event(db, keys, turns.back(), turns.back().occurred_at));
    }
    must(db.exec("COMMIT"));
    if (must(ondova::velmarr_bridge::ingest_velmarr_events(db, context, turns, authority, AUTH)) != turns.size())
        give_up("the stored turns were not all queued");
    return Bench{std::move(db), authority, receipt_id, stored};
}

void BM_VelmarrTurnPush(benchmark::State& state) {
    Bench b = prepare(static_cast<int>(state.range(0)));
    std::size_t repaired = 0;
    for (auto _ : state) {
        const auto e = turn(b.next++, b.receipt_id);
        append(b.db, e);
        if (must(ondova::velmarr_bridge::ingest_velmarr_continuity_events_for_authority(b.db, {e}, b.authority,
                                                                                        AUTH)) != 1)
            give_up("the pushed turn was not queued");
        repaired += must(ondova::velmarr_bridge::repair_velmarr_ledger_projection_for_authority(b.db, b.authority, AUTH));
    }
    if (repaired != 0) give_up("the repair queued a turn again");
    state.counters["stored"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_VelmarrTurnPush)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmarrTurnPush)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VelmarrRepairOnly(benchmark::State& state) {
    Bench b = prepare(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (must(ondova::velmarr_bridge::repair_velmarr_ledger_projection_for_authority(b.db, b.authority, AUTH)) != 0)
            give_up("the repair queued a turn again");
    }
    state.counters["stored"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_VelmarrRepairOnly)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmarrRepairOnly)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VelmarrTurnPush_Floor(benchmark::State& state) {
    Bench b = prepare(1000);
    for (auto _ : state) append(b.db, turn(b.next++, b.receipt_id));
}
BENCHMARK(BM_VelmarrTurnPush_Floor)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
