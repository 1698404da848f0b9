// What an import of 300 notes (6.47 MiB of markdown, as a user's vault in a
// field report) leaves on disk: the memory database and its write-ahead log
// right after the import and after the store is closed and opened again (a
// restart), against the notes' own size, in one run:
// - "mended": the store as the program opens it (a commit that leaves a
//   large log checkpoints it with TRUNCATE; the journal size limit);
// - "unmended": the same store with SQLite's own automatic checkpoint and no
//   journal size limit put back, as the program ran before.
// Counters: notes_mib, db_mib, wal_mib (right after), wal_restart_mib,
// db_ratio and disk_ratio (database, and database plus log, per note byte).
// Standard error names the largest tables once.
// The timing is the import itself; the floor is one INSERT per note into
// raw SQLite in one transaction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/projection/folder_sources.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory;
namespace fs = std::filesystem;

constexpr int NOTES = 300;
// 300 notes of this size are 6.47 MiB.
constexpr std::size_t NOTE_BYTES = 22614;
constexpr std::string_view NOW = "2025-05-01T10:00:00.000Z";
constexpr double MIB = 1024.0 * 1024.0;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "cannot set up the benchmark: %s\n", what.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result) {
    if (!result) give_up(result.error());
    return std::move(*result);
}

void must(Result<void> result) {
    if (!result) give_up(result.error());
}

struct Vault {
    test::TempDir dir;
    fs::path root;
    projection::WikiProjection projection;
    std::uint64_t note_bytes = 0;
};

Vault& vault() {
    static std::optional<Vault> made;
    if (made) return *made;
    auto dir = must(test::TempDir::create("import-disk-use-bench"));
    const fs::path root = fs::canonical(dir.path()) / "Vault";
    std::uint64_t total = 0;
    for (int i = 0; i < NOTES; ++i) {
        std::string text = "---\ntags: [field, report]\n---\n# Note " + std::to_string(i) + "\n\nSee [[n" +
                           std::to_string((i + 1) % NOTES) + "]] and #field.\n\n";
        // Prose-like lines, so the search index holds many words.
        for (int line = 0; text.size() < NOTE_BYTES; ++line)
            text += "Paragraph " + std::to_string(line) + " of note " + std::to_string(i) +
                    " talks about supply, weather, budgets and the plan for week " + std::to_string(line % 52) + ".\n";
        text.resize(NOTE_BYTES);
        const fs::path path = root / ("folder" + std::to_string(i % 10)) / ("n" + std::to_string(i) + ".md");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        total += text.size();
    }
    SecretBuffer key(cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    auto field_cipher = must(cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.bench", std::move(key)));
    made.emplace(Vault{std::move(dir), root,
                       projection::WikiProjection{.device_id = "device.bench", .agent_id = "ruvek",
                                                  .field_cipher = field_cipher},
                       total});
    return *made;
}

double size_mib(const fs::path& path) {
    std::error_code error;
    const auto bytes = fs::file_size(path, error);
    return error ? 0.0 : static_cast<double>(bytes) / MIB;
}

// Once per run, to standard error: where the database's pages go.
void print_largest_tables(storage::Connection& db) {
    auto rows = db.query_all(
        "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 6",
        [](const storage::Statement& s) { return s.column_text(0) + " " + std::to_string(s.column_int64(1) / 1024) + " KiB"; });
    if (!rows) return;
    std::fprintf(stderr, "largest tables after the import:");
    for (const auto& row : *rows) std::fprintf(stderr, " %s;", row.c_str());
    std::fprintf(stderr, "\n");
}

void import_and_measure(benchmark::State& state, bool mended) {
    Vault& v = vault();
    int run = 0;
    double db = 0, wal = 0, wal_restart = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path path = v.dir.path() / ((mended ? "mended-" : "unmended-") + std::to_string(run++) + ".db");
        auto scan = must(folder_import::read_folder(v.root));
        if (scan.sources.size() != NOTES) give_up("the scan missed notes");
        {
            auto store = must(ledger::MemoryStore::open(path.string()));
            if (!mended) must(store.connection().exec("PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = -1"));
            state.ResumeTiming();
            benchmark::DoNotOptimize(must(projection::import_folder_sources_mode(
                store, v.projection, "account.1", std::move(scan.sources), v.root.string(), NOW, true)));
            state.PauseTiming();
            db = size_mib(path);
            wal = size_mib(path.string() + "-wal");
            if (mended && run == 1) print_largest_tables(store.connection());
            // A restart that finds the log as a killed process left it: the
            // store is opened again while this one still holds the file.
            auto again = must(ledger::MemoryStore::open(path.string()));
            wal_restart = size_mib(path.string() + "-wal");
        }
        state.ResumeTiming();
    }
    const double notes = static_cast<double>(v.note_bytes) / MIB;
    state.counters["notes_mib"] = notes;
    state.counters["db_mib"] = db;
    state.counters["wal_mib"] = wal;
    state.counters["wal_restart_mib"] = wal_restart;
    state.counters["db_ratio"] = db / notes;
    state.counters["disk_ratio"] = (db + wal) / notes;
}

void BM_Import300NotesMended(benchmark::State& state) { import_and_measure(state, true); }
BENCHMARK(BM_Import300NotesMended)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Import300NotesUnmended(benchmark::State& state) { import_and_measure(state, false); }
BENCHMARK(BM_Import300NotesUnmended)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One INSERT per note into raw SQLite in one transaction.
void BM_Floor(benchmark::State& state) {
    Vault& v = vault();
    int run = 0;
    double db = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path path = v.dir.path() / ("floor-" + std::to_string(run++) + ".db");
        auto connection = must(storage::Connection::open(path.string()));
        must(connection.exec("PRAGMA journal_mode = WAL; CREATE TABLE notes(path TEXT PRIMARY KEY, body TEXT)"));
        auto scan = must(folder_import::read_folder(v.root));
        state.ResumeTiming();
        must(connection.exec("BEGIN IMMEDIATE"));
        for (const auto& source : scan.sources)
            must(connection.execute("INSERT INTO notes(path, body) VALUES (?1, ?2)", source.relative_path,
                                    source.body));
        must(connection.exec("COMMIT"));
        state.PauseTiming();
        db = size_mib(path);
        state.ResumeTiming();
    }
    state.counters["db_mib"] = db;
    state.counters["db_ratio"] = db / (static_cast<double>(v.note_bytes) / MIB);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

