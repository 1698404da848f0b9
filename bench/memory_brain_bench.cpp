// The brain surfaces' reads at size, each beside the bare SQLite work it
// cannot avoid:
// - a node index page of 1000 at 50k records and 100k edges, with and
//   without a section, beside a bare keyset SELECT of the same columns,
//   order and limit (no degree, no JSON), and the page's `total` count alone;
// - relevant_wiki_context over 5000 items of 12000 characters with 15 terms,
//   beside the bare item query;
// - brain search over 10k, 100k and 1M records (one in fifty sensitive),
//   for a query matching one record in five and one matching one in ten
//   thousand, each iteration timing the indexed search, the same search as
//   a scan of every record, one SQL scan of every column of the same rows,
//   and the index floor: a plain FTS5 trigram table of the same rows' text
//   answering the same terms with its count and its first page; the medians
//   and the search's ratio to each floor as counters.
// The rows are inserted directly: these are read benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory/brain/brain.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/retrieval.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"
#include "memory/node_index/browse.h"
#include "memory/wiki/context.h"
#include "memory/wiki/store.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory;

constexpr int RECORDS = 50'000;
constexpr int EDGES = 100'000;
constexpr int WIKI_ITEMS = 5000;

void must(Result<void> done) {
    if (!done) {
        fmt::print(stderr, "setup failed: {}\n", done.error());
        std::abort();
    }
}

struct Ledger {
    std::optional<talix::test::TempDir> dir;
    std::optional<ledger::MemoryStore> store;

    explicit Ledger(std::string_view name) {
        dir.emplace(talix::test::TempDir::create(name).value());
        store.emplace(ledger::MemoryStore::open(dir->file("talix.db")).value());
    }
};

Ledger& graph_ledger() {
    static Ledger ledger = [] {
        Ledger made("brain-graph-bench");
        auto& db = made.store->connection();
        // Keep the whole set-up in the page cache: the inserts hit five indexes in random order.
        must(db.exec("PRAGMA cache_size = -524288"));
        must(db.exec("BEGIN IMMEDIATE"));
        // Generated inside SQLite in one statement per table.
        must(db.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
            " INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
            " project_id, thread_id, provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time,"
            " hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at,"
            " field_classification)"
            " SELECT printf('memory.%06d', i), 'fact', 'Title ' || i, 'body',"
            " json_object('type', CASE i % 8 WHEN 0 THEN 'project' WHEN 1 THEN 'fact' WHEN 2 THEN 'wiki_page'"
            " WHEN 3 THEN 'skill' WHEN 4 THEN 'document' WHEN 5 THEN 'note' WHEN 6 THEN 'Work Order'"
            " ELSE 'message' END, 'key', 'k' || (i % 97)),"
            " json_array('tag' || (i % 13)), '[]', CASE WHEN i % 5 = 0 THEN 'p' || (i % 40) END, NULL,"
            " '{{\"sourceKind\":\"bench\"}}', 0.7, 'active', 1, 0,"
            " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60), 0,"
            " 'device.desk', 'device.desk', 'event.' || i, 'hash',"
            " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
            " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
            " CASE WHEN i % 50 = 0 THEN 'sensitive' ELSE 'standard' END FROM n",
            RECORDS - 1)));
        must(db.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
            " INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at,"
            " updated_at) SELECT printf('edge.%07d', i), 'related', printf('memory.%06d', (i * 7919) % {1}),"
            " printf('memory.%06d', (i * 104729 + 13) % {1}), '{{}}',"
            " printf('2025-06-01T00:%02d:%02dZ', i / 60 % 60, i % 60),"
            " printf('2025-06-01T00:%02d:%02dZ', i / 60 % 60, i % 60) FROM n",
            EDGES - 1, RECORDS)));
        must(db.exec("COMMIT"));
        must(db.exec("ANALYZE"));
        return made;
    }();
    return ledger;
}

void BM_NodeIndexPage(benchmark::State& state) {
    auto& store = *graph_ledger().store;
    const node_index::NodeIndexQuery query{.cursor = std::nullopt,
                                           .limit = 1000,
                                           .section = state.range(0) ? std::optional<std::string>("projects")
                                                                     : std::nullopt};
    for (auto _ : state) {
        auto page = node_index::browse_node_index(store, query);
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_NodeIndexPage)->Arg(0)->Arg(1)->ArgNames({"section"})->Unit(benchmark::kMillisecond);

// The same columns, order and limit with no degree and no JSON.
void BM_BareKeysetSelect(benchmark::State& state) {
    auto& db = graph_ledger().store->connection();
    for (auto _ : state) {
        auto rows = db.query_all(
            "SELECT r.memory_id, r.kind, r.title, r.field_classification, r.data_json, r.provenance_json,"
            " r.tags_json, r.confidence, r.project_id, r.thread_id, r.created_at, r.updated_at FROM memory_records AS r"
            " WHERE r.tombstone = 0 ORDER BY r.updated_at DESC, r.memory_id ASC LIMIT 1001",
            [](const storage::Statement& row) { return row.column_text(0).size() + row.column_text(4).size(); });
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BareKeysetSelect)->Unit(benchmark::kMillisecond);

// The page's total alone (the count over the whole filtered set).
void BM_NodeIndexTotal(benchmark::State& state) {
    auto& db = graph_ledger().store->connection();
    const std::optional<std::string> section =
        state.range(0) ? std::optional<std::string>("projects") : std::nullopt;
    const std::string sql = "SELECT COUNT(*) FROM memory_records AS r WHERE " + node_index::node_index_where(section, false);
    for (auto _ : state) {
        auto total = db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_NodeIndexTotal)->Arg(0)->Arg(1)->ArgNames({"section"})->Unit(benchmark::kMillisecond);

Ledger& wiki_ledger() {
    static Ledger ledger = [] {
        Ledger made("brain-wiki-bench");
        auto& db = made.store->connection();
        must(db.exec("PRAGMA cache_size = -524288"));
        must(wiki::ensure_schema(db));
        must(db.exec("BEGIN IMMEDIATE"));
        // 12000 characters of words per body; every 250th holds "garden" halfway.
        must(db.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}),"
            " words(w) AS (SELECT substr(replace(hex(zeroblob(1000)), '00',"
            " 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor '), 1, 12000))"
            " INSERT INTO wiki_items (account_ref, item_id, kind, title, body, revision, version_id, updated_at,"
            " deleted, source_version_ids_json)"
            " SELECT 'account.42', printf('item-%05d', i), 'page', 'Page ' || i,"
            " CASE WHEN i % 250 = 0 THEN substr(w, 1, 6000) || 'garden   ' || substr(w, 6010) ELSE w END, 1,"
            " 'version-' || i, printf('2025-05-01T10:00:%02d.000Z', i % 60), 0, '[]' FROM n, words",
            WIKI_ITEMS - 1)));
        must(db.exec("COMMIT"));
        return made;
    }();
    return ledger;
}

constexpr std::string_view PROMPT =
    "garden tomatoes watering schedule compost mulch seedlings greenhouse pruning harvest soil fertilizer about me";

void BM_RelevantWikiContext(benchmark::State& state) {
    auto& store = *wiki_ledger().store;
    for (auto _ : state) {
        auto context = wiki::relevant_wiki_context(store, "account.42", PROMPT, 1600);
        if (!context) state.SkipWithError(context.error().c_str());
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_RelevantWikiContext)->Unit(benchmark::kMillisecond);

void BM_BareWikiItemQuery(benchmark::State& state) {
    auto& db = wiki_ledger().store->connection();
    for (auto _ : state) {
        auto rows = db.query_all(
            "SELECT item_id, kind, title, substr(body, 1, 12000), revision, version_id, updated_at, deleted,"
            " source_version_ids_json FROM wiki_items WHERE account_ref = ?1 AND deleted = 0"
            " ORDER BY updated_at DESC, item_id LIMIT 5000",
            [](const storage::Statement& row) { return row.column_text(3).size(); }, "account.42");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BareWikiItemQuery)->Unit(benchmark::kMillisecond);

}  // namespace

// A ledger of `records` records of a few hundred characters each: one in
// five holds the searched words, one in fifty is sensitive. Its search index
// is brought up to date before any search is timed; how long that took is
// kept as the cost a first search of that ledger spreads over its first
// searches. The million-record ledger is built once into a file kept in the
// system's temporary folder and reused while it is whole.
struct SearchLedger {
    std::optional<talix::test::TempDir> dir;
    std::optional<ledger::MemoryStore> store;
    double index_build_s = 0;
};

constexpr int KEPT_LEDGER_RECORDS = 1'000'000;

std::int64_t scalar(storage::Connection& db, const std::string& sql) {
    auto row = db.query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
    return row && *row ? **row : -1;
}

SearchLedger& search_ledger(int records) {
    static std::map<int, SearchLedger> ledgers;
    auto found = ledgers.find(records);
    if (found != ledgers.end()) return found->second;
    SearchLedger& made = ledgers.try_emplace(records).first->second;
    std::string path;
    if (records >= KEPT_LEDGER_RECORDS) {
        const auto folder = std::filesystem::temp_directory_path() / "talix-brain-search-bench";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        path = (folder / fmt::format("ledger-{}.db", records)).string();
    } else {
        made.dir.emplace(talix::test::TempDir::create("brain-search-bench").value());
        path = made.dir->file("talix.db");
    }
    made.store.emplace(ledger::MemoryStore::open(path).value());
    auto& db = made.store->connection();
    must(db.exec("PRAGMA cache_size = -1048576"));
    if (scalar(db, "SELECT COUNT(*) FROM memory_records") == records &&
        scalar(db, "SELECT COUNT(*) FROM memory_search_queue") == 0 &&
        scalar(db, "SELECT COUNT(*) FROM memory_search_docs") > 0 &&
        scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bench_floor_text'") == 1) {
        made.index_build_s = -1;  // built by an earlier run
        return made;
    }
    must(db.exec("DELETE FROM memory_records; DELETE FROM memory_search_queue; DELETE FROM memory_search_docs;"
                 " INSERT INTO memory_search_text (memory_search_text) VALUES ('delete-all')"));
    must(db.exec("BEGIN IMMEDIATE"));
    must(db.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
        " project_id, thread_id, provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time,"
        " hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at,"
        " field_classification)"
        " SELECT printf('memory.%07d', i), 'fact', 'Title ' || i,"
        " 'Notes from the week, item ' || i || '.\nThe plan was reviewed and the open questions written down.\n'"
        " || CASE WHEN i % 5 = 0 THEN 'The harbor boat trip is booked for spring.' ELSE 'Nothing else came up.' END"
        " || '\nFollow up with the team on the schedule and the budget next week.',"
        " '{{\"type\":\"fact\",\"key\":\"k' || (i % 97) || '\"}}', json_array('tag' || (i % 13), 'weekly'), '[]',"
        " CASE WHEN i % 5 = 0 THEN 'p' || (i % 40) END, NULL,"
        " '{{\"sourceKind\":\"bench\",\"originDeviceId\":\"device.desk\",\"capturedAt\":\"2025-05-01T00:00:00Z\"}}',"
        " 0.7, 'active', 1, 0,"
        " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60), 0,"
        " 'device.desk', 'device.desk', 'event.' || i, 'hash',"
        " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
        " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
        " CASE WHEN i % 50 = 1 THEN 'sensitive' ELSE 'standard' END FROM n",
        records - 1)));
    must(db.exec("COMMIT"));
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto folded = ledger::refresh_search_index(db, 50'000);
        if (!folded) {
            fmt::print(stderr, "index build failed: {}\n", folded.error());
            std::abort();
        }
        if (*folded == 0) break;
    }
    made.index_build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    must(db.exec("DROP TABLE IF EXISTS bench_floor_text;"
                 " CREATE VIRTUAL TABLE bench_floor_text USING fts5(text, tokenize='trigram');"
                 " INSERT INTO bench_floor_text (rowid, text) SELECT rowid,"
                 " title || char(10) || markdown || char(10) || tags_json || char(10) || links_json"
                 " FROM memory_records WHERE field_classification = 'standard'"));
    return made;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Each iteration times the indexed search, then the same search as a scan of
// every record (the path the index replaces), then the floor: one SQL scan of
// every column of the same rows. The query matches one record in five, or
// (selective) one in ten thousand.
void BM_BrainSearch(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const bool selective = state.range(1) != 0;
    const std::string query = selective ? "7777." : "harbor boat";
    auto& ledger = search_ledger(records);
    auto& store = *ledger.store;
    auto& db = store.connection();
    const std::string scan =
        "SELECT " + std::string(ledger::RECORD_COLUMNS) + " FROM memory_records WHERE tombstone = 0";
    using Clock = std::chrono::steady_clock;
    std::vector<double> search_ms, scan_search_ms, floor_ms, index_floor_ms, scores_sql_ms;
    must(ledger::ensure_search_rank_function(db));
    const std::string phrases = ledger::search_index_phrases(ledger::normalize_query(query));
    // The floor's query: each term as a quoted phrase (none holds a quote).
    std::string floor_match;
    for (const auto& term : ledger::normalize_query(query))
        floor_match += (floor_match.empty() ? "\"" : " AND \"") + term + "\"";
    std::int64_t floor_count = 0;
    std::uint64_t matches = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto found = brain::brain_search(store, query, 8);
        const auto searched = Clock::now();
        auto scanned = brain::brain_search_scan(store, query, 8);
        const auto between = Clock::now();
        if (!found || found->total_standard_matches == 0 || !scanned ||
            scanned->total_standard_matches != found->total_standard_matches) {
            state.SkipWithError(!found ? found.error().c_str() : !scanned ? scanned.error().c_str()
                                                                          : "the two paths disagree or nothing matched");
            return;
        }
        matches = found->total_standard_matches;
        benchmark::DoNotOptimize(found);
        auto rows = db.prepare(scan);
        if (!rows) {
            state.SkipWithError(rows.error().c_str());
            return;
        }
        std::size_t bytes = 0;
        for (;;) {
            auto step = rows->step();
            if (!step || *step != storage::Step::Row) break;
            for (int c = 0; c < rows->column_count(); ++c) bytes += rows->column_text(c).size();
        }
        benchmark::DoNotOptimize(bytes);
        const auto end = Clock::now();
        // The index floor: the count, then the first page's rows.
        floor_count = db.query_one("SELECT COUNT(*) FROM bench_floor_text WHERE bench_floor_text MATCH ?1",
                                   [](const storage::Statement& s) { return s.column_int64(0); }, floor_match)
                          .value()
                          .value_or(-1);
        auto page = db.query_all("SELECT rowid, text FROM bench_floor_text WHERE bench_floor_text MATCH ?1 LIMIT 8",
                                 [](const storage::Statement& s) { return s.column_text(1).size(); }, floor_match);
        benchmark::DoNotOptimize(page);
        const auto index_floor_end = Clock::now();
        index_floor_ms.push_back(std::chrono::duration<double, std::milli>(index_floor_end - end).count());
        // The search's own pass over the index alone: every match's score.
        auto own_scores = db.query_all(
            ledger::SEARCH_SCORES_SQL, [](const storage::Statement& s) { return s.column_int64(1); }, phrases);
        benchmark::DoNotOptimize(own_scores);
        const auto counted = Clock::now();
        scores_sql_ms.push_back(std::chrono::duration<double, std::milli>(counted - index_floor_end).count());
        search_ms.push_back(std::chrono::duration<double, std::milli>(searched - start).count());
        scan_search_ms.push_back(std::chrono::duration<double, std::milli>(between - searched).count());
        floor_ms.push_back(std::chrono::duration<double, std::milli>(end - between).count());
    }
    const double floor = median_of(floor_ms);
    if (floor <= 0) {
        state.SkipWithError("the floor took no measurable time");
        return;
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["search_ms"] = median_of(search_ms);
    state.counters["scan_search_ms"] = median_of(scan_search_ms);
    state.counters["scan_floor_ms"] = floor;
    state.counters["ratio"] = median_of(search_ms) / floor;
    state.counters["index_floor_ms"] = median_of(index_floor_ms);
    state.counters["scores_sql_ms"] = median_of(scores_sql_ms);
    state.counters["index_floor_matches"] = static_cast<double>(floor_count);
    state.counters["index_floor_ratio"] = median_of(search_ms) / median_of(index_floor_ms);
    state.counters["index_build_s"] = ledger.index_build_s;
}
BENCHMARK(BM_BrainSearch)
    ->ArgsProduct({{10'000, 100'000, KEPT_LEDGER_RECORDS}, {1, 0}})
    ->ArgNames({"records", "selective"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);
