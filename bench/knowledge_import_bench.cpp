// The knowledge import's library steps against floors measured in the same
// run:
// - a vault of 4,800 notes (about 4.3 KiB each, 20 MiB) and 200 assets of
//   1 MiB, the 5,000 files a scan accepts at most:
//   the scan, the notes filed into the Default Wiki (with their ledger
//   projection) and every asset filed into the artifact store (hash pass,
//   chunk upload, finalization, records), first into an empty memory
//   database and workspace and then unchanged again; the floor reads and
//   SHA-256s the same bytes and inserts 4,800 rows into raw SQLite in one
//   transaction with the memory store's pragmas. The wiki step and the
//   assets are what the import holds the memory session lock for; the
//   "lock_ms" counter reports that part alone.
// - one 1 GiB asset's hash pass, its first import and its unchanged
//   re-import, against `sha256sum` of the same file; "peak_rss_mib" is the
//   process's peak resident size after the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/store.h"
#include "base/secret.h"
#include "crypto/sha256.h"
#include "memory/asset_import/asset_import.h"
#include "memory/cipher/field_cipher.h"
#include "memory/folder_import/content_screen.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/projection/folder_sources.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory;
namespace fs = std::filesystem;

constexpr int NOTES = 4800;
constexpr int ASSETS = 200;
constexpr std::size_t NOTE_BYTES = 4369;
constexpr std::size_t ASSET_BYTES = 1 << 20;
constexpr std::uint64_t LARGE_BYTES = 1ULL << 30;
constexpr std::string_view NOW = "2025-05-01T10:00:00.000Z";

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

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Bench {
    test::TempDir dir;
    fs::path vault;
    fs::path large;
    projection::WikiProjection projection;
};

Bench& bench() {
    static std::optional<Bench> made;
    if (made) return *made;
    auto dir = must(test::TempDir::create("knowledge-import-bench"));
    const fs::path root = fs::canonical(dir.path());
    const fs::path vault = root / "Vault";
    for (int i = 0; i < NOTES; ++i) {
        std::string text = "---\ntags: [bench]\n---\n# Note " + std::to_string(i) + "\n[[n" +
                           std::to_string((i + 1) % NOTES) + "]] #bench\n";
        text.resize(NOTE_BYTES, 'x');
        write_file(vault / ("folder" + std::to_string(i % 50)) / ("n" + std::to_string(i) + ".md"), text);
    }
    for (int i = 0; i < ASSETS; ++i) {
        std::string bytes(ASSET_BYTES, static_cast<char>(i));
        bytes.replace(0, 16, "asset " + std::to_string(i) + "         ", 0, 16);
        write_file(vault / "attachments" / ("a" + std::to_string(i) + ".pdf"), bytes);
    }
    const fs::path large = root / "Large" / "video.mp4";
    {
        fs::create_directories(large.parent_path());
        std::ofstream out(large, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uint64_t i = 0; i < LARGE_BYTES / block.size(); ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    SecretBuffer key(cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    auto field_cipher = must(cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.bench", std::move(key)));
    made.emplace(Bench{std::move(dir), vault, large,
                       projection::WikiProjection{.device_id = "device.bench", .agent_id = "ruvek",
                                                  .field_cipher = field_cipher}});
    return *made;
}

artifacts::ArtifactStore open_workspace(const fs::path& workspace) {
    fs::create_directories(workspace / "system");
    return must(artifacts::ArtifactStore::open(workspace / "system" / "talix.db", workspace / "files" / ".artifact-blobs"));
}

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One import of the vault into `store`; returns the seconds spent in the
// steps that run under the memory session lock.
double import_vault(ledger::MemoryStore& store, artifacts::ArtifactStore& artifact_store) {
    Bench& b = bench();
    auto scan = must(folder_import::read_folder(b.vault));
    if (scan.sources.size() != NOTES || scan.assets.size() != ASSETS) give_up("the scan missed files");
    const auto locked = std::chrono::steady_clock::now();
    const std::string root = fs::canonical(b.vault).string();
    auto summary = must(projection::import_folder_sources_mode(store, b.projection, "account.1",
                                                               std::move(scan.sources), root, NOW, true));
    benchmark::DoNotOptimize(summary);
    for (const auto& asset : scan.assets) {
        benchmark::DoNotOptimize(must(asset_import::import_asset(store, artifact_store, "account.1", "device.bench",
                                                                 b.vault, asset, root, NOW)));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - locked).count();
}

void BM_FirstImport(benchmark::State& state) {
    Bench& b = bench();
    int run = 0;
    double locked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = b.dir.file("first-" + std::to_string(run++) + ".db");
        auto store = must(ledger::MemoryStore::open(path));
        auto artifact_store = open_workspace(b.dir.path() / ("first-workspace-" + std::to_string(run)));
        state.ResumeTiming();
        locked += import_vault(store, artifact_store);
    }
    state.counters["lock_ms"] = benchmark::Counter(locked * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FirstImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnchangedReimport(benchmark::State& state) {
    Bench& b = bench();
    auto store = must(ledger::MemoryStore::open(b.dir.file("again.db")));
    auto artifact_store = open_workspace(b.dir.path() / "again-workspace");
    import_vault(store, artifact_store);
    double locked = 0;
    for (auto _ : state) locked += import_vault(store, artifact_store);
    state.counters["lock_ms"] = benchmark::Counter(locked * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnchangedReimport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Read and hash every file, and insert one row per note into raw SQLite in
// one transaction with the memory store's pragmas.
void BM_Floor(benchmark::State& state) {
    Bench& b = bench();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = must(storage::Connection::open(b.dir.file("floor-" + std::to_string(run++) + ".db")));
        must(db.exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; "
                     "PRAGMA secure_delete = ON; CREATE TABLE notes(path TEXT PRIMARY KEY, sha TEXT, body TEXT)"));
        state.ResumeTiming();
        std::vector<std::pair<std::string, std::string>> notes;
        for (const auto& entry : fs::recursive_directory_iterator(b.vault)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string sha = crypto::sha256_hex(bytes);
            if (entry.path().extension() == ".md") notes.emplace_back(entry.path().string(), std::move(bytes));
            benchmark::DoNotOptimize(sha);
        }
        must(db.exec("BEGIN IMMEDIATE"));
        for (const auto& [path, body] : notes) {
            must(db.execute("INSERT INTO notes(path, sha, body) VALUES (?1, ?2, ?3)", path,
                            crypto::sha256_hex(body), body));
        }
        must(db.exec("COMMIT"));
    }
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LargeAssetHashPass(benchmark::State& state) {
    Bench& b = bench();
    const folder_import::PendingAsset asset{.path = b.large,
                                            .relative_path = "video.mp4",
                                            .file_name = "video.mp4",
                                            .media_type = "video/mp4",
                                            .byte_length = LARGE_BYTES,
                                            .asset_class = folder_import::AssetClass::video};
    for (auto _ : state) benchmark::DoNotOptimize(must(asset_import::hash_asset(b.large.parent_path(), asset)));
}
BENCHMARK(BM_LargeAssetHashPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The credential screen of 32 MiB of text read in the import's 4 MiB pieces
// (the argument) or given whole (0): one line with no line feed, beside its
// floor, the same bytes as lines of 80 (each screened where it stands).
std::string screened_text(bool one_line) {
    std::string text(32u << 20, 'x');
    if (!one_line)
        for (std::size_t at = 80; at < text.size(); at += 81) text[at] = '\n';
    return text;
}

void screen_in_pieces(benchmark::State& state, bool one_line) {
    const std::string text = screened_text(one_line);
    for (auto _ : state) {
        folder_import::CredentialScreen screen;
        const std::size_t piece = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : text.size();
        for (std::size_t at = 0; at < text.size(); at += piece) screen.feed(std::string_view(text).substr(at, piece));
        benchmark::DoNotOptimize(screen.finish());
    }
}
void BM_ScreenOneLongLine32MiB(benchmark::State& state) { screen_in_pieces(state, true); }
BENCHMARK(BM_ScreenOneLongLine32MiB)->Arg(asset_import::CHUNK_SIZE)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ScreenShortLines32MiB_Floor(benchmark::State& state) { screen_in_pieces(state, false); }
BENCHMARK(BM_ScreenShortLines32MiB_Floor)->Arg(asset_import::CHUNK_SIZE)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 1 GiB asset filed into an empty workspace each time.
void BM_LargeAssetImport(benchmark::State& state) {
    Bench& b = bench();
    const folder_import::PendingAsset asset{.path = b.large,
                                            .relative_path = "video.mp4",
                                            .file_name = "video.mp4",
                                            .media_type = "video/mp4",
                                            .byte_length = LARGE_BYTES,
                                            .asset_class = folder_import::AssetClass::video};
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path workspace = b.dir.path() / ("large-" + std::to_string(run++));
        std::optional<artifacts::ArtifactStore> artifact_store(open_workspace(workspace));
        auto store = must(ledger::MemoryStore::open((workspace / "memory.db").string()));
        state.ResumeTiming();
        benchmark::DoNotOptimize(must(asset_import::import_asset(store, *artifact_store, "account.1", "device.bench",
                                                                 b.large.parent_path(), asset, "Large", NOW)));
        state.PauseTiming();
        artifact_store.reset();
        fs::remove_all(workspace);
        state.ResumeTiming();
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_LargeAssetImport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same 1 GiB asset again into a workspace that holds it already.
void BM_LargeAssetReimport(benchmark::State& state) {
    Bench& b = bench();
    const folder_import::PendingAsset asset{.path = b.large,
                                            .relative_path = "video.mp4",
                                            .file_name = "video.mp4",
                                            .media_type = "video/mp4",
                                            .byte_length = LARGE_BYTES,
                                            .asset_class = folder_import::AssetClass::video};
    const fs::path workspace = b.dir.path() / "large-again";
    auto artifact_store = open_workspace(workspace);
    auto store = must(ledger::MemoryStore::open((workspace / "memory.db").string()));
    must(asset_import::import_asset(store, artifact_store, "account.1", "device.bench", b.large.parent_path(), asset,
                                    "Large", NOW));
    for (auto _ : state) {
        benchmark::DoNotOptimize(must(asset_import::import_asset(store, artifact_store, "account.1", "device.bench",
                                                                 b.large.parent_path(), asset, "Large", NOW)));
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_LargeAssetReimport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LargeAssetSha256sum(benchmark::State& state) {
    Bench& b = bench();
    const std::string command = "sha256sum '" + b.large.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) give_up("sha256sum failed");
    }
}
BENCHMARK(BM_LargeAssetSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
