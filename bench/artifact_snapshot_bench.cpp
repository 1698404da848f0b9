// The snapshot command (read_artifact_snapshot: workspace initialisation,
// the transition lock, the authority, the store opened, every record, the
// conflicts, the blobs and the artifact outbox's receipts) and its answer's
// text as the window's bridge passes it to the page, at 1,000 and
// 10,000 records, half of them sent by the phone (their title, tags, blocks
// and provenance sealed at rest), with an outbox of one sealed item per
// desktop record. Beside it, in the same iterations, its floor: the four
// lists as plain SELECTs of the same rows on one open connection, each row's
// columns read. Counters: floor_ms and ratio (the snapshot's time over the
// floor's). Real workspace folder and SQLite file, account 42 signed in,
// real continuity keyring (private gnome-keyring).
// The Artifacts view's first page (read_artifact_snapshot_page, 50 records
// with their conflicts, blobs and receipts, through the same initialisation,
// lock, authority and store) beside its floor: plain SELECTs of that page's
// rows on the open connection, each row's columns read; and a second floor,
// the same rows with their sealed values opened (each phone record's four
// sealed columns and each outbox item), counters opened_floor_ms and
// ratio_to_opened. The sizes run in order, the whole snapshot and the page
// at each, up to 100,000 records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/sealing.h"
#include "artifacts/sync_receipt.h"
#include "base/json.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/artifacts/commands.h"
#include "ondova/artifacts/outbox.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/store/outbox_rows.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
namespace store = talix::artifacts;
namespace commands = talix::artifacts::commands;

using talix::bench::give_up;
using talix::bench::must;

constexpr std::string_view OWNER = "account.42";

struct Fixture {
    std::filesystem::path root;
    storage::Connection db;
    accounts::authority::ActiveAccountAuthority authority;
    ondova::artifacts::ArtifactOutboxItem sample;
    int records = 0;
    int outbox = 0;
};

store::ArtifactRecord desktop_record(int i) {
    store::ArtifactRecord record;
    record.artifact_id = "snap." + std::to_string(i);
    record.owner_account_ref = std::string(OWNER);
    record.kind = store::ArtifactKind::document;
    record.title = "Record " + std::to_string(i);
    record.project_id = "project." + std::to_string(i % 20);
    record.tags = {"bench"};
    record.blocks = {{"block.1", "paragraph", "Notes of the weekly review, item " + std::to_string(i), false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = must(store::record_hash(record));
    return record;
}

// A record the phone sent: its provenance carries the event's continuity
// object, so the store seals its free text.
store::ArtifactRecord phone_record(int i) {
    store::ArtifactRecord record = desktop_record(i);
    record.title = "Phone note " + std::to_string(i);
    record.tags = {"phone", "bench"};
    record.blocks = {{"block.1", "heading", "From the phone", false, {}},
                     {"block.2", "paragraph", "Captured on the go, entry " + std::to_string(i), false, {}}};
    record.provenance.source_kind = "ondova";
    record.provenance.metadata = {
        {"continuity", {{"eventId", "event.phone." + std::to_string(i)}, {"data", {{"title", record.title}}}}}};
    record.content_hash = must(store::record_hash(record));
    return record;
}

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        const auto root = bench::folder_removed_at_exit("talix-artifact-snapshot-bench") / "workspace";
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
        (void)must(ondova::bridge::load_bridge_signing(db));
        auto authority = must(accounts::authority::active(db));
        auto* out = new Fixture{root, std::move(db), authority, {}, 0, 0};
        store::ArtifactRecord first = desktop_record(-1);
        first.owner_account_ref.reset();
        first.content_hash = must(store::record_hash(first));
        if (!must(ondova::artifacts::mutate_artifact_record({first})).sync) give_up("the sample was not queued");
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        out->sample =
            must(ondova::artifacts::load_artifact_outbox_under_authority(out->db, keys, out->authority)).front();
        out->records = 1;
        out->outbox = 1;
        return out;
    }();
    return *f;
}

// Grows the store to `count` records (every other one the phone's) and the
// outbox to one item per desktop record.
void grow(Fixture& f, int count) {
    if (f.records >= count) return;
    auto artifacts = must(store::artifact_store(f.root));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    auto& db = artifacts.connection();
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = f.records; i < count; ++i) {
        const bool phone = i % 2 == 1;
        must(artifacts.persist_owned(OWNER, phone ? phone_record(i) : desktop_record(i)));
        if (phone) continue;
        auto item = f.sample;
        item.event.event_id = "event.talix.artifact.fill" + std::to_string(i);
        item.event.entity_id = "snap." + std::to_string(i);
        // The request id a record's events are queued under is its own id.
        item.event.correlation_id = "snap." + std::to_string(i);
        item.receipt_id = "receipt.artifact.outbox.fill" + std::to_string(i);
        item.idempotency_key = "artifact:snap." + std::to_string(i) + ":1:" + f.sample.event.integrity.content_hash;
        must(ondova::artifacts::save_artifact_outbox_under_authority(db, keys, OWNER, item));
        ++f.outbox;
    }
    must(db.exec("COMMIT"));
    f.records = count;
}

// The floor: the four lists as plain SELECTs of their rows, each row's
// columns read; the number of rows.
std::size_t floor_rows(storage::Connection& db) {
    const auto all_columns = [](const storage::Statement& r) {
        std::size_t n = 0;
        for (int c = 0; c < r.column_count(); ++c) n += r.column_text(c).size();
        return n;
    };
    const std::string owner(OWNER);
    std::size_t rows = 0;
    rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 ORDER BY "
                                          "project_id, title, artifact_id",
                                          store::RECORD_COLUMNS),
                              all_columns, owner))
                .size();
    rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 ORDER BY "
                                          "created_at DESC, conflict_id",
                                          store::CONFLICT_COLUMNS),
                              all_columns, owner))
                .size();
    rows += must(db.query_all("SELECT * FROM artifact_blob_manifests WHERE owner_account_ref = ?1 ORDER BY "
                              "updated_at DESC, blob_id",
                              all_columns, owner))
                .size();
    rows += must(db.query_all("SELECT * FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND kind = ?2 "
                              "ORDER BY created_at DESC, rowid DESC",
                              all_columns, owner, std::string(ondova::artifacts::ARTIFACT_OUTBOX_KIND)))
                .size();
    return rows;
}

void BM_SnapshotCommand(benchmark::State& state) {
    auto& f = fixture();
    const int count = static_cast<int>(state.range(0));
    grow(f, count);
    const auto expected_rows = static_cast<std::size_t>(f.records + f.outbox);
    double snapshot_s = 0;
    double floor_s = 0;
    bool checked = false;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto snapshot = must(commands::read_artifact_snapshot());
        // What the bridge sends: a text written where the answer was made as
        // it stands, any other answer written here.
        std::string text;
        if (const auto written = json::written_text_of(snapshot))
            text = std::string(*written);
        else
            text = must(json::write_compact(snapshot));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(took);
        snapshot_s += took;
        benchmark::DoNotOptimize(text);
        if (!checked) {
            const auto page = must(json::parse_strict(text));
            if (page.at("records").size() != static_cast<std::size_t>(f.records) ||
                page.at("outbox").size() != static_cast<std::size_t>(f.outbox))
                give_up("snapshot size");
            checked = true;
        }
        started = std::chrono::steady_clock::now();
        const std::size_t rows = floor_rows(f.db);
        floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (rows != expected_rows) give_up("floor rows");
    }
    if (floor_s <= 0) {
        state.SkipWithError("the floor took no measurable time");
        return;
    }
    state.counters["records"] = f.records;
    state.counters["outbox"] = f.outbox;
    state.counters["floor_ms"] = floor_s / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio"] = snapshot_s / floor_s;
}

// The floor of the first page: its records, then the conflicts, blobs and
// outbox rows of those records, as plain SELECTs, each row's columns read;
// the number of rows.
std::size_t page_floor_rows(storage::Connection& db, std::size_t limit) {
    const std::string owner(OWNER);
    std::size_t rows = 0;
    std::size_t bytes = 0;
    json::Value ids = json::Value::array();
    must(db.query_all(fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 ORDER BY "
                                  "created_at DESC, artifact_id DESC LIMIT ?2",
                                  store::RECORD_COLUMNS),
                      [&](const storage::Statement& r) {
                          for (int c = 0; c < r.column_count(); ++c) bytes += r.column_text(c).size();
                          ids.push_back(r.column_text(0));
                          ++rows;
                          return 0;
                      },
                      owner, static_cast<std::int64_t>(limit)));
    const std::string list = must(json::write_compact(ids));
    const auto all_columns = [&](const storage::Statement& r) {
        for (int c = 0; c < r.column_count(); ++c) bytes += r.column_text(c).size();
        return 0;
    };
    rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 AND "
                                          "artifact_id IN (SELECT value FROM json_each(?2))",
                                          store::CONFLICT_COLUMNS),
                              all_columns, owner, list))
                .size();
    rows += must(db.query_all("SELECT * FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id IN "
                              "(SELECT value FROM json_each(?2))",
                              all_columns, owner, list))
                .size();
    rows += must(db.query_all("SELECT * FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND kind = ?2 "
                              "AND request_id IN (SELECT value FROM json_each(?3))",
                              all_columns, owner, std::string(ondova::artifacts::ARTIFACT_OUTBOX_KIND), list))
                .size();
    benchmark::DoNotOptimize(bytes);
    return rows;
}

// The same page's rows with the opening of what is sealed in them, the work
// the view cannot do without: the records' rows as above, each phone
// record's four sealed columns opened under their places, then the outbox
// rows of the page's requests selected and each sealed item opened (the
// receipts' own lookup, without their decoding). The conflicts and blobs as
// above. The number of rows.
std::size_t page_floor_rows_opened(storage::Connection& db, store::ArtifactSealKeys& seal, std::size_t limit) {
    const std::string owner(OWNER);
    std::size_t rows = 0;
    std::size_t bytes = 0;
    json::Value ids = json::Value::array();
    std::vector<std::string> request_ids;
    must(db.query_all(fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 ORDER BY "
                                  "created_at DESC, artifact_id DESC LIMIT ?2",
                                  store::RECORD_COLUMNS),
                      [&](const storage::Statement& r) {
                          const std::string id = r.column_text(0);
                          const std::int64_t revision = r.column_int64(12);
                          const bool sealed = store::is_sealed_column(r.column_text(7));
                          for (int c = 0; c < r.column_count(); ++c) {
                              std::string text = r.column_text(c);
                              const char* field = c == 2 ? "title" : c == 4 ? "tags" : c == 6 ? "blocks"
                                                                    : c == 7 ? "provenance" : nullptr;
                              if (sealed && field != nullptr)
                                  text = must(seal.open(db, owner, {store::RECORD_PLACE, id, field, revision}, text));
                              bytes += text.size();
                          }
                          ids.push_back(id);
                          // A record's events are queued under its own id.
                          request_ids.push_back(id);
                          ++rows;
                          return 0;
                      },
                      owner, static_cast<std::int64_t>(limit)));
    const std::string list = must(json::write_compact(ids));
    const auto all_columns = [&](const storage::Statement& r) {
        for (int c = 0; c < r.column_count(); ++c) bytes += r.column_text(c).size();
        return 0;
    };
    rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 AND "
                                          "artifact_id IN (SELECT value FROM json_each(?2))",
                                          store::CONFLICT_COLUMNS),
                              all_columns, owner, list))
                .size();
    rows += must(db.query_all("SELECT * FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id IN "
                              "(SELECT value FROM json_each(?2))",
                              all_columns, owner, list))
                .size();
    constexpr ondova::ledger::store::SealedOutbox outbox{ondova::artifacts::ARTIFACT_OUTBOX_KIND,
                                                         ondova::artifacts::ARTIFACT_OUTBOX_RECORD_KIND,
                                                         ondova::artifacts::ARTIFACT_OUTBOX_FIELD};
    must(ondova::ledger::store::each_opened_outbox_row_of_requests(
        db, seal.key_store(), outbox, owner, request_ids,
        [&](const ondova::ledger::store::OpenedOutboxRow& row) -> Result<void> {
            bytes += row.text.size();
            ++rows;
            return {};
        }));
    benchmark::DoNotOptimize(bytes);
    return rows;
}

void BM_SnapshotFirstPage(benchmark::State& state) {
    auto& f = fixture();
    const int count = static_cast<int>(state.range(0));
    grow(f, count);
    const std::size_t limit = commands::ARTIFACT_PAGE_DEFAULT_LIMIT;
    double page_s = 0;
    double floor_s = 0;
    double opened_floor_s = 0;
    std::size_t page_rows = 0;
    // The opening floor's keys stay read between its pages, as the view's do.
    store::ArtifactSealKeys seal;
    seal.keep_between_reads(std::string(OWNER) + "@" + std::to_string(f.authority.authority_revision));
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto page = must(commands::read_artifact_snapshot_page(std::nullopt, std::nullopt));
        std::string text;
        if (const auto written = json::written_text_of(page))
            text = std::string(*written);
        else
            text = must(json::write_compact(page));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(took);
        page_s += took;
        benchmark::DoNotOptimize(text);
        if (page_rows == 0) {
            const auto read = must(json::parse_strict(text));
            if (read.at("records").size() != limit || !read.at("hasMore").get<bool>()) give_up("page size");
            page_rows = read.at("records").size() + read.at("conflicts").size() + read.at("blobs").size() +
                        read.at("outbox").size();
        }
        started = std::chrono::steady_clock::now();
        const std::size_t rows = page_floor_rows(f.db, limit);
        floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (rows != page_rows) give_up("page floor rows");
        started = std::chrono::steady_clock::now();
        const std::size_t opened_rows = page_floor_rows_opened(f.db, seal, limit);
        opened_floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (opened_rows != page_rows) give_up("page floor rows with their opening");
    }
    if (floor_s <= 0) {
        state.SkipWithError("the floor took no measurable time");
        return;
    }
    state.counters["records"] = f.records;
    state.counters["page_rows"] = static_cast<double>(page_rows);
    state.counters["floor_ms"] = floor_s / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio"] = page_s / floor_s;
    state.counters["opened_floor_ms"] = opened_floor_s / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio_to_opened"] = page_s / opened_floor_s;
}

}  // namespace

// The store grows from one size to the next, so the sizes run in order: at
// each, the whole snapshot and then the first page.
BENCHMARK(BM_SnapshotCommand)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotFirstPage)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotCommand)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotFirstPage)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotCommand)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotFirstPage)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
