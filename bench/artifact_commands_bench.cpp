// The artifact write command end to end (mutate_artifact_record: workspace
// initialisation, the transition lock, the workspace connection and the
// authority, the store's own write, then the queueing: the outbox lookup of
// the record's request by key and the signed event appended, projected and
// recorded as a sealed outbox item in one BEGIN IMMEDIATE) with artifact
// outboxes of 0, 100, 10k and 100k sealed items, against the floor of the
// store's write alone plus one Ed25519 signature and one insert with the
// same durability (same database file, same pragmas, its own BEGIN
// IMMEDIATE), measured at the start and again beside the 100k outbox;
// beside them the workspace initialisation alone at each size, which every
// command runs first, and the outbox load at 10k items; the phone's
// acknowledgement of one item at outboxes of 100, 10k and 100k items, beside
// its floor (that one item opened through its plain column and one row
// updated in a BEGIN IMMEDIATE of its own). Real workspace folder and SQLite file, real continuity
// keyring and signing key (private gnome-keyring). The rows a write adds to
// the outbox are removed outside the timed part, so the outbox keeps its
// size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/sync_receipt.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/artifacts/commands.h"
#include "ondova/artifacts/outbox.h"
#include "ondova/artifacts/queue.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/identity/signature.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
namespace store = talix::artifacts;

using talix::bench::give_up;
using talix::bench::must;

store::ArtifactRecord bench_document(std::string id, std::int64_t revision = 1) {
    store::ArtifactRecord record;
    record.artifact_id = std::move(id);
    record.kind = store::ArtifactKind::document;
    record.title = "Weekly planning notes";
    record.tags = {"planning", "team"};
    record.blocks = {{"block.1", "heading", "Goals", false, {}},
                     {"block.2", "paragraph", "Ship the sync receipts and review the conflict view together.", false,
                      {}},
                     {"block.3", "todo", "Write the release note", true, {{"assignee", "sam"}}}};
    record.provenance.source_kind = "desktop";
    record.revision = revision;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = must(store::record_hash(record));
    return record;
}

struct Fixture {
    std::filesystem::path root;
    storage::Connection db;
    ondova::bridge::BridgeSigning signing;
    accounts::authority::ActiveAccountAuthority authority;
    ondova::artifacts::ArtifactOutboxItem sample;
    std::int64_t outbox_size = 0;
    int written = 0;
};

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        const auto root = bench::folder_removed_at_exit("talix-artifact-commands-bench") / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        auto db = must(workspace::open_database(root));
        must(db.execute("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
                        "signed_in, updated_at) VALUES ('default', 'active', 42, 'cred', 'm', 1, "
                        "'2026-01-01T00:00:00Z')"));
        {
            auto guard = must(accounts::authority::transition());
            must(accounts::authority::synchronize_with_account_state(db));
        }
        auto signing = must(ondova::bridge::load_bridge_signing(db));
        auto authority = must(accounts::authority::active(db));
        auto* out = new Fixture{root, std::move(db), std::move(signing), authority, {}, 0, 0};
        auto first = must(ondova::artifacts::mutate_artifact_record({bench_document("artifact.bench.sample")}));
        if (!first.sync) give_up("the sample was not queued");
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        out->sample = must(ondova::artifacts::load_artifact_outbox_under_authority(out->db, keys, out->authority)).front();
        out->outbox_size = 1;
        return out;
    }();
    return *f;
}

// Grows (or shrinks) the outbox to `size` sealed items, copies of the sample
// under their own receipt ids and keys.
void grow_outbox(Fixture& f, std::int64_t size) {
    if (f.outbox_size > size) {
        // "receipt.artifact.outbox.fill" is 28 characters; the number follows.
        must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id LIKE 'receipt.artifact.outbox.fill%' "
                          "AND CAST(substr(receipt_id, 29) AS INTEGER) >= ?1",
                          size));
        if (size == 0) must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id = ?1", f.sample.receipt_id));
        f.outbox_size = size;
        return;
    }
    if (f.outbox_size == size) return;
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    must(f.db.exec("BEGIN IMMEDIATE"));
    if (f.outbox_size == 0) {
        must(ondova::artifacts::save_artifact_outbox_under_authority(f.db, keys, f.authority.owner_account_ref, f.sample));
        f.outbox_size = 1;
    }
    for (std::int64_t n = f.outbox_size; n < size; ++n) {
        auto item = f.sample;
        item.event.event_id = "event.talix.artifact.fill" + std::to_string(n);
        item.receipt_id = "receipt.artifact.outbox.fill" + std::to_string(n);
        item.event.correlation_id = "correlation.fill" + std::to_string(n);
        item.idempotency_key = "artifact:fill." + std::to_string(n) + ":1:" + f.sample.event.integrity.content_hash;
        must(ondova::artifacts::save_artifact_outbox_under_authority(f.db, keys, f.authority.owner_account_ref, item));
    }
    must(f.db.exec("COMMIT"));
    f.outbox_size = size;
}

void BM_MutateArtifactRecord(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    for (auto _ : state) {
        const std::string id = "artifact.bench." + std::to_string(++f.written);
        auto outcome = must(ondova::artifacts::mutate_artifact_record({bench_document(id)}));
        state.PauseTiming();
        if (!outcome.sync) give_up("nothing was queued");
        must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id = ?1", outcome.sync->receipt_id));
        state.ResumeTiming();
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

// The floor: the store's write of the same record alone, one Ed25519
// signature of an envelope-sized value and one insert of its text in a
// BEGIN IMMEDIATE of its own, on the same database file.
void BM_FloorStoreWriteSignInsert(benchmark::State& state) {
    auto& f = fixture();
    must(f.db.exec("CREATE TABLE IF NOT EXISTS bench_floor_rows (id TEXT PRIMARY KEY, body TEXT NOT NULL)"));
    auto artifacts = must(store::artifact_store(f.root));
    const json::Value unsigned_value = dispatcher::to_plain(f.sample.event);
    for (auto _ : state) {
        const std::string id = "artifact.floor." + std::to_string(++f.written);
        must(artifacts.write_scoped({bench_document(id)}, f.authority.owner_account_ref));
        const auto signature =
            must(ondova::identity::sign_ondova_value(unsigned_value, f.signing.key, f.signing.identity.public_key.key_id));
        must(f.db.exec("BEGIN IMMEDIATE"));
        must(f.db.execute("INSERT INTO bench_floor_rows (id, body) VALUES (?1, ?2)", id, signature.dump()));
        must(f.db.exec("COMMIT"));
    }
}

// What every artifact command runs before its own work.
void BM_WorkspaceInitialisation(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    for (auto _ : state) must(workspace::initialize_workspace_at(f.root));
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

void BM_ArtifactOutboxLoad(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    for (auto _ : state) {
        auto items = must(ondova::artifacts::load_artifact_outbox_under_authority(f.db, keys, f.authority));
        if (static_cast<std::int64_t>(items.size()) != state.range(0)) give_up("outbox size");
        benchmark::DoNotOptimize(items);
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

// The acknowledgement of the sample's event as a pull's ack hands it over,
// in its own BEGIN IMMEDIATE; the sample is put back as queued outside the
// timed part.
void BM_ArtifactOutboxAck(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    const std::vector<std::string> acked{f.sample.event.event_id};
    for (auto _ : state) {
        must(f.db.exec("BEGIN IMMEDIATE"));
        const auto marked = must(ondova::artifacts::acknowledge_artifact_outbox_events(
            f.db, keys, f.authority, f.sample.event.stream_id, acked, "ack.bench"));
        must(f.db.exec("COMMIT"));
        state.PauseTiming();
        if (marked != 1) give_up("the sample was not acknowledged");
        must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND receipt_id = ?2",
                          f.authority.owner_account_ref, f.sample.receipt_id));
        must(ondova::artifacts::save_artifact_outbox_under_authority(f.db, keys, f.authority.owner_account_ref,
                                                                     f.sample));
        state.ResumeTiming();
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

// The floor of one acknowledgement: its row read by its primary key and its
// status and text written back, in a BEGIN IMMEDIATE of its own (no
// opening, no sealing).
void BM_FloorReadAndRewriteOneRow(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    for (auto _ : state) {
        must(f.db.exec("BEGIN IMMEDIATE"));
        auto sealed = must(f.db.query_one(
            "SELECT receipt_json FROM ondova_continuity_receipts WHERE receipt_id = ?1 AND owner_account_ref = ?2",
            [](const storage::Statement& row) { return row.column_text(0); }, f.sample.receipt_id,
            f.authority.owner_account_ref));
        if (!sealed) give_up("the sample's row");
        must(f.db.execute("UPDATE ondova_continuity_receipts SET status = 'queued', receipt_json = ?1 WHERE "
                          "owner_account_ref = ?2 AND receipt_id = ?3",
                          *sealed, f.authority.owner_account_ref, f.sample.receipt_id));
        must(f.db.exec("COMMIT"));
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

}  // namespace

// The outbox grows from one size to the next, so the sizes run in order.
BENCHMARK(BM_FloorStoreWriteSignInsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceInitialisation)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MutateArtifactRecord)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceInitialisation)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArtifactOutboxAck)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorReadAndRewriteOneRow)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MutateArtifactRecord)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceInitialisation)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArtifactOutboxLoad)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArtifactOutboxAck)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorReadAndRewriteOneRow)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MutateArtifactRecord)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceInitialisation)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArtifactOutboxAck)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorReadAndRewriteOneRow)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorStoreWriteSignInsert)->Name("BM_FloorStoreWriteSignInsert/after100000")->Unit(benchmark::kMicrosecond);
