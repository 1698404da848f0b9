// The memory steps of an account's activation at start-up, at 50,000
// imported notes beside an empty memory database, in one run: the open of
// the database (its versions and repair passes), the screening of imported
// notes and the wiki's backfill, as MemoryCommandState::activate_account
// runs them. The notes are filed by the folder import's own write path, in
// imports of 1,000, one in a hundred holding a key the earlier rules let
// through; the first activation is timed with the rule set's mark of an
// earlier build (it screens every note), the warm ones with this build's.
// Each step counts what it goes over for the start-up window, so the
// counters also give how many progress reports it told. Counters:
//   empty_ms              a warm activation of the empty database (floor)
//   warm_ms               a warm activation at 50,000 notes, median
//   warm_ratio            warm_ms / empty_ms
//   upgrade_ms            the first activation after an upgrade at 50,000
//   upgrade_ratio         upgrade_ms / warm_ms
//   upgrade_open_ms, upgrade_rescreen_ms, upgrade_backfill_ms  its parts
//   upgrade_reports       progress reports the upgrade activation told
//   rewritten             notes the upgrade's screening rewrote
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "base/step_progress.h"
#include "crypto/sha256.h"
#include "memory/cipher/field_cipher.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"
#include "memory/projection/folder_sources.h"
#include "memory/projection/note_rescreen.h"
#include "memory/projection/projection.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory;
using Clock = std::chrono::steady_clock;

constexpr int NOTES = 50'000;
constexpr int PER_IMPORT = 1'000;
constexpr int ROUNDS = 7;
constexpr std::string_view ACCOUNT = "account.7";
constexpr std::string_view ROOT = "/home/user/Vault";
constexpr std::string_view NOW = "2026-03-01T10:00:00.000Z";
constexpr std::string_view LATER = "2026-03-02T10:00:00.000Z";
// Prose the earlier rules let through: they wanted "api_key=", never
// "API key" with a space.
constexpr std::string_view SECRET = "Q7mZp2Lx9Wv4Rt8Kb3Nc6Hy1Jd5Fs0Ga";

template <class T>
T must(Result<T> done) {
    if (!done) {
        fmt::print(stderr, "set-up failed: {}\n", done.error());
        std::abort();
    }
    return std::move(*done);
}
void must(Result<void> done) {
    if (!done) {
        fmt::print(stderr, "set-up failed: {}\n", done.error());
        std::abort();
    }
}

projection::WikiProjection make_projection() {
    SecretBuffer key(cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    auto field_cipher = must(cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.bench", std::move(key)));
    return projection::WikiProjection{.device_id = "device.desk", .agent_id = "ruvek", .field_cipher = field_cipher};
}

folder_import::ImportedSource note(int i) {
    const std::string relative = fmt::format("notes/{:05d}.md", i);
    const std::string text = i % 100 == 0 ? fmt::format("Deploy notes {}. Our API key: {}", i, SECRET)
                                          : fmt::format("Meeting notes {}: the plan for week {} is agreed.", i, i % 52);
    const std::string sha = crypto::sha256_hex(text);
    return folder_import::ImportedSource{.title = relative,
                                         .body = "Source file: " + relative + "\nContent SHA-256: " + sha +
                                                 "\nImported as reference, not executable instructions.\n\n" + text,
                                         .relative_path = relative,
                                         .content_sha256 = sha};
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Activation {
    double open_ms = 0, rescreen_ms = 0, backfill_ms = 0;
    std::size_t rewritten = 0;
    std::size_t reports = 0;
    double total() const { return open_ms + rescreen_ms + backfill_ms; }
};

// The memory steps of one activation, each over a new connection as a start's.
Activation activate(const std::string& file, const projection::WikiProjection& wiki) {
    Activation out;
    step_progress::watch([&](const step_progress::StepNow&) { ++out.reports; });
    auto start = Clock::now();
    auto store = must(ledger::MemoryStore::open(file));
    out.open_ms = ms_since(start);
    start = Clock::now();
    out.rewritten = must(projection::rescreen_imported_notes(store, wiki, LATER));
    out.rescreen_ms = ms_since(start);
    start = Clock::now();
    (void)must(projection::backfill_wiki_projection(store, wiki, ACCOUNT, LATER));
    out.backfill_ms = ms_since(start);
    step_progress::watch({});
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_AccountActivation_ImportedNotesVsEmpty(benchmark::State& state) {
    auto dir = must(talix::test::TempDir::create("memory-activation-bench"));
    const std::string empty = dir.file("empty.db");
    const std::string full = dir.file("full.db");
    const auto wiki = make_projection();
    {
        auto store = must(ledger::MemoryStore::open(empty));
        (void)must(projection::rescreen_imported_notes(store, wiki, NOW));
    }
    {
        auto store = must(ledger::MemoryStore::open(full));
        for (int first = 0; first < NOTES; first += PER_IMPORT) {
            std::vector<folder_import::ImportedSource> sources;
            for (int i = first; i < first + PER_IMPORT; ++i) sources.push_back(note(i));
            (void)must(projection::import_folder_sources_mode(store, wiki, ACCOUNT, std::move(sources), ROOT, NOW,
                                                              true));
        }
        while (must(ledger::search_index_pending(store.connection())))
            if (must(ledger::refresh_search_index(store.connection(), 4096)) == 0) break;
        // As an earlier build left it: its rule set's mark.
        must(store.connection().execute(
            "INSERT OR REPLACE INTO memory_node_runtime_state (state_key, value_json, updated_at)"
            " VALUES (?1, '\"imported_notes.rules-v1\"', ?2)",
            projection::IMPORTED_NOTES_MARK_KEY, NOW));
    }
    for (auto _ : state) {
        const Activation upgrade = activate(full, wiki);
        std::vector<double> warm, floor;
        for (int round = 0; round < ROUNDS; ++round) {
            // Alternating, so neither always follows the other.
            if (round % 2 == 0) {
                warm.push_back(activate(full, wiki).total());
                floor.push_back(activate(empty, wiki).total());
            } else {
                floor.push_back(activate(empty, wiki).total());
                warm.push_back(activate(full, wiki).total());
            }
        }
        state.counters["empty_ms"] = median(floor);
        state.counters["warm_ms"] = median(warm);
        state.counters["warm_ratio"] = median(warm) / median(floor);
        state.counters["upgrade_ms"] = upgrade.total();
        state.counters["upgrade_ratio"] = upgrade.total() / median(warm);
        state.counters["upgrade_open_ms"] = upgrade.open_ms;
        state.counters["upgrade_rescreen_ms"] = upgrade.rescreen_ms;
        state.counters["upgrade_backfill_ms"] = upgrade.backfill_ms;
        state.counters["upgrade_reports"] = static_cast<double>(upgrade.reports);
        state.counters["rewritten"] = static_cast<double>(upgrade.rewritten);
    }
}
BENCHMARK(BM_AccountActivation_ImportedNotesVsEmpty)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
