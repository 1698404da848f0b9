// A file through the file import commands in 1 MiB chunks (begin, one put
// per chunk, finalize, each command initialising the workspace, holding the
// transition lock and opening its own store) at 16, 64 and 256 MiB, each
// beside its floor measured in the same iteration: the same bytes written to
// one file in 1 MiB writes, flushed, and hashed once from memory. Counters:
// floor_ms and ratio (the import's time over the floor's), bytes read per
// byte uploaded (from /proc/self/io, every read the process made; a store
// that re-read the chunks already stored on every put would grow it with the
// chunk count), and beside it the time of the workspace initialisation every
// command runs (measured alone in the same run). Beside it, the snapshot
// command at 10,000 records against four plain SELECTs of its four lists on
// one connection. Real workspace folder and SQLite file, account 42 signed
// in with its session in a private gnome-keyring.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/sync_receipt.h"
#include "base/json.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "crypto/sha256.h"
#include "must.h"
#include "storage/sqlite.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
namespace store = talix::artifacts;
namespace commands = talix::artifacts::commands;

using talix::bench::give_up;
using talix::bench::must;

constexpr std::size_t CHUNK = 1024 * 1024;
constexpr std::size_t MAX_CHUNKS = 256;
constexpr std::size_t MAX_BYTES = MAX_CHUNKS * CHUNK;

struct Fixture {
    std::filesystem::path root;
    std::string content;
    std::vector<std::string> chunk_hashes;
    std::map<std::size_t, std::string> sha256_by_chunks;
    int imports = 0;

    // The SHA-256 of the first `chunks` chunks of the content.
    const std::string& sha256(std::size_t chunks) {
        auto found = sha256_by_chunks.find(chunks);
        if (found == sha256_by_chunks.end())
            found = sha256_by_chunks
                        .emplace(chunks, crypto::sha256_hex(std::string_view(content).substr(0, chunks * CHUNK)))
                        .first;
        return found->second;
    }
};

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        const auto root = bench::folder_removed_at_exit("talix-artifact-import-bench") / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        auto db = must(workspace::open_database(root));
        must(test::sign_in_workspace_account(db, 42));
        auto* out = new Fixture{root, std::string(MAX_BYTES, '\0'), {}, {}, 0};
        for (std::size_t i = 0; i < MAX_BYTES; ++i) out->content[i] = static_cast<char>((i * 2654435761u) >> 24);
        for (std::size_t offset = 0; offset < MAX_BYTES; offset += CHUNK)
            out->chunk_hashes.push_back(crypto::sha256_hex(std::string_view(out->content).substr(offset, CHUNK)));
        return out;
    }();
    return *f;
}

std::uint64_t process_bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    give_up("/proc/self/io has no rchar");
}

// The floor: `bytes` of the content written to one file in 1 MiB writes and
// flushed, then hashed once from memory; its time in seconds.
double floor_seconds(Fixture& f, std::size_t bytes) {
    const auto path = f.root / "floor.bin";
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) give_up("floor file");
    for (std::size_t offset = 0; offset < bytes; offset += CHUNK) {
        if (::write(fd, f.content.data() + offset, CHUNK) != static_cast<ssize_t>(CHUNK)) give_up("floor write");
    }
    if (::fsync(fd) != 0) give_up("floor fsync");
    ::close(fd);
    benchmark::DoNotOptimize(crypto::sha256_hex(std::string_view(f.content).substr(0, bytes)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::filesystem::remove(path);
    return seconds;
}

void BM_ImportThroughCommands(benchmark::State& state) {
    auto& f = fixture();
    const auto chunks = static_cast<std::size_t>(state.range(0));
    const std::size_t bytes = chunks * CHUNK;
    const std::string& sha256 = f.sha256(chunks);
    std::uint64_t read = 0;
    double import_s = 0;
    double floor_s = 0;
    for (auto _ : state) {
        const std::string blob = "bench.import." + std::to_string(++f.imports);
        store::BlobManifest manifest{.blob_id = blob,
                                     .sha256 = sha256,
                                     .byte_length = bytes,
                                     .chunk_size = CHUNK,
                                     .chunk_hashes = std::vector<std::string>(f.chunk_hashes.begin(),
                                                                              f.chunk_hashes.begin() + chunks),
                                     .file_name = "big.bin",
                                     .media_type = std::nullopt};
        const std::uint64_t before = process_bytes_read();
        const auto started = std::chrono::steady_clock::now();
        const auto begun = must(commands::begin_artifact_file_import(manifest, "artifact." + blob));
        commands::ArtifactImportAuthorityContract scope{
            .account_ref = begun["scope"]["accountRef"].get<std::string>(),
            .authority_revision = begun["scope"]["authorityRevision"].get<std::int64_t>(),
            .blob_id = blob,
            .artifact_id = "artifact." + blob};
        for (std::uint64_t i = 0; i < chunks; ++i) {
            const auto* start = reinterpret_cast<const std::uint8_t*>(f.content.data()) + i * CHUNK;
            must(commands::put_artifact_file_import_chunk(scope, i, commands::ByteArray(start, start + CHUNK)));
        }
        must(commands::finalize_artifact_file_import(scope));
        import_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        read += process_bytes_read() - before;
        state.PauseTiming();
        auto artifacts = must(store::artifact_store(f.root));
        must(artifacts.discard_blob_scoped(blob, std::string("account.42")));
        floor_s += floor_seconds(f, bytes);
        state.ResumeTiming();
    }
    if (floor_s <= 0) {
        state.SkipWithError("the floor took no measurable time");
        return;
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MiB"] = static_cast<double>(chunks);
    state.counters["floor_ms"] = floor_s / n * 1000.0;
    state.counters["ratio"] = import_s / floor_s;
    state.counters["read_per_uploaded_byte"] = static_cast<double>(read) / (n * static_cast<double>(bytes));
}

// What each of the import's 66 commands runs before its own work.
void BM_WorkspaceInitialisationPerCommand(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) must(workspace::initialize_workspace_at(f.root));
    state.counters["commands_per_import"] = 66;
}

void fill_records(Fixture& f, int count) {
    auto artifacts = must(store::artifact_store(f.root));
    auto& db = artifacts.connection();
    const auto existing = must(db.query_one("SELECT COUNT(*) FROM artifact_records WHERE artifact_id LIKE 'snap.%'",
                                            [](const storage::Statement& r) { return r.column_int64(0); }));
    if (existing && *existing >= count) return;
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < count; ++i) {
        store::ArtifactRecord record;
        record.artifact_id = "snap." + std::to_string(i);
        record.owner_account_ref = "account.42";
        record.kind = store::ArtifactKind::document;
        record.title = "Record " + std::to_string(i);
        record.project_id = "project." + std::to_string(i % 20);
        record.tags = {"bench"};
        record.provenance.source_kind = "desktop";
        record.revision = 1;
        record.created_at = "2026-01-01T00:00:00.000Z";
        record.updated_at = "2026-01-01T00:00:00.000Z";
        record.content_hash = must(store::record_hash(record));
        must(artifacts.persist_owned("account.42", record));
    }
    must(db.exec("COMMIT"));
}

void BM_SnapshotCommand(benchmark::State& state) {
    auto& f = fixture();
    fill_records(f, 10000);
    bool checked = false;
    for (auto _ : state) {
        auto snapshot = must(commands::read_artifact_snapshot());
        benchmark::DoNotOptimize(snapshot);
        if (checked) continue;
        // The answer is the text written where it was made, as the bridge
        // sends it; a tree only when the text could not be written.
        state.PauseTiming();
        const auto written = json::written_text_of(snapshot);
        const auto page = written ? must(json::parse_strict(std::string(*written))) : must(json::parse_strict(must(json::write_compact(snapshot))));
        if (page.at("records").size() < 10000) give_up("snapshot size");
        checked = true;
        state.ResumeTiming();
    }
    state.counters["records"] = 10000;
}

// The floor: the four lists as plain SELECTs of their rows on one open
// connection, each row's columns read.
void BM_FloorFourSelects(benchmark::State& state) {
    auto& f = fixture();
    fill_records(f, 10000);
    auto db = must(workspace::open_database(f.root));
    const auto all_columns = [](const storage::Statement& r) {
        std::size_t n = 0;
        for (int c = 0; c < r.column_count(); ++c) n += r.column_text(c).size();
        return n;
    };
    for (auto _ : state) {
        std::size_t rows = 0;
        rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 ORDER BY "
                                              "project_id, title, artifact_id",
                                              store::RECORD_COLUMNS),
                                  all_columns, std::string("account.42")))
                    .size();
        rows += must(db.query_all(fmt::format("SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 ORDER BY "
                                              "created_at DESC, conflict_id",
                                              store::CONFLICT_COLUMNS),
                                  all_columns, std::string("account.42")))
                    .size();
        rows += must(db.query_all("SELECT * FROM artifact_blob_manifests WHERE owner_account_ref = ?1 ORDER BY "
                                  "updated_at DESC, blob_id",
                                  all_columns, std::string("account.42")))
                    .size();
        rows += must(db.query_all("SELECT * FROM ondova_continuity_receipts ORDER BY rowid DESC", all_columns)).size();
        if (rows < 10000) give_up("floor rows");
        benchmark::DoNotOptimize(rows);
    }
}

}  // namespace

BENCHMARK(BM_ImportThroughCommands)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceInitialisationPerCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorFourSelects)->Unit(benchmark::kMillisecond);
