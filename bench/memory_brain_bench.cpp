// The brain surfaces' reads at size, each beside the bare SQLite work it
// cannot avoid:
// - a node index page of 1000 at 50k records and 100k edges, with and
//   without a section, beside a bare keyset SELECT of the same columns,
//   order and limit (no degree, no JSON), and the page's `total` count alone;
// - relevant_wiki_context over 5000 items of 12000 characters with 15 terms,
//   beside the bare item query.
// The rows are inserted directly: these are read benchmarks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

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

const char* const TYPES[] = {"project", "fact", "wiki_page", "skill", "document", "note", "Work Order", "message"};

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
        auto insert = db.prepare(
                            "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
                            " project_id, thread_id, provenance_json, confidence, assertion_state, revision, tombstone,"
                            " hlc_wall_time, hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at,"
                            " updated_at, field_classification) VALUES (?1, 'fact', ?2, 'body', ?3, ?4, '[]', ?5, NULL,"
                            " '{\"sourceKind\":\"bench\"}', 0.7, 'active', 1, 0, ?6, 0, 'device.desk', 'device.desk', ?7,"
                            " 'hash', ?6, ?6, ?8)")
                          .value();
        for (int i = 0; i < RECORDS; ++i) {
            insert.reset();
            const std::string at = fmt::format("2025-05-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
            must(insert.bind_all(fmt::format("memory.{:06}", i), fmt::format("Title {}", i),
                                 fmt::format(R"({{"type":"{}","key":"k{}"}})", TYPES[i % 8], i % 97),
                                 fmt::format(R"(["tag{}"])", i % 13),
                                 i % 5 == 0 ? std::optional<std::string>(fmt::format("p{}", i % 40)) : std::nullopt, at,
                                 fmt::format("event.{}", i), i % 50 == 0 ? "sensitive" : "standard"));
            must(insert.run());
        }
        auto edge = db.prepare(
                          "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json,"
                          " created_at, updated_at) VALUES (?1, 'related', ?2, ?3, '{}', ?4, ?4)")
                        .value();
        for (int i = 0; i < EDGES; ++i) {
            edge.reset();
            must(edge.bind_all(fmt::format("edge.{:07}", i), fmt::format("memory.{:06}", (i * 7919) % RECORDS),
                               fmt::format("memory.{:06}", (i * 104729 + 13) % RECORDS),
                               fmt::format("2025-06-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60)));
            must(edge.run());
        }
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
        auto insert = db.prepare(
                            "INSERT INTO wiki_items (account_ref, item_id, kind, title, body, revision, version_id,"
                            " updated_at, deleted, source_version_ids_json) VALUES ('account.42', ?1, 'page', ?2, ?3, 1,"
                            " ?4, ?5, 0, '[]')")
                          .value();
        const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
        for (int i = 0; i < WIKI_ITEMS; ++i) {
            std::string body;
            while (body.size() < 12000) body += words;
            body.resize(12000);
            if (i % 250 == 0) body.replace(6000, 9, "garden   ");
            insert.reset();
            must(insert.bind_all(fmt::format("item-{:05}", i), fmt::format("Page {}", i), body,
                                 fmt::format("version-{}", i), fmt::format("2025-05-01T10:00:{:02}.000Z", i % 60)));
            must(insert.run());
        }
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
