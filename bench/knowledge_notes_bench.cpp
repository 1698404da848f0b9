// "My notes" retrieval at 10x today's data: 34,000 notes of three headed
// sections each (about 100,000 passages, 35 MB of text) in a real ledger,
// words drawn from a Zipf-shaped vocabulary of 20,000 letter strings. Each iteration times
// search_notes for a question (the index's ranking, the reads of the
// candidate notes, their passages cut and ranked), then two floors for the
// same words: the memory index's own BM25 query alone (first page of 8),
// and a plain FTS5 table of the same passages (unicode61) answering the
// same words by BM25 with its first page. Medians and the ratios as
// counters. Rows are inserted directly: this is a read benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "must.h"
#include "knowledge/notes/notes_source.h"
#include "knowledge/passages.h"
#include "knowledge/query_words.h"
#include "memory/commands/session.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using talix::bench::must;

constexpr int NOTES = 34'000;
constexpr int VOCABULARY = 20'000;
constexpr int WORDS_PER_SECTION = 55;

// A word of its own for each rank: four to nine letters drawn by their
// frequency in English text, so the index meets trigrams as common as a
// language's (an invented syllable alphabet would make every trigram common).
std::string word(int rank) {
    static const std::vector<std::string> words = [] {
        static constexpr double FREQUENCY[26] = {8.2, 1.5, 2.8, 4.3, 12.7, 2.2, 2.0, 6.1, 7.0, 0.15, 0.77, 4.0, 2.4,
                                                 6.7, 7.5, 1.9, 0.095, 6.0, 6.3, 9.1, 2.8, 0.98, 2.4, 0.15, 2.0, 0.074};
        std::mt19937 random(11);
        std::discrete_distribution<int> letter(std::begin(FREQUENCY), std::end(FREQUENCY));
        std::uniform_int_distribution<int> length(4, 9);
        std::vector<std::string> out;
        std::set<std::string> seen;
        while (out.size() < VOCABULARY) {
            std::string w;
            for (int i = length(random); i > 0; --i) w.push_back(static_cast<char>('a' + letter(random)));
            if (!knowledge::is_stop_word(w) && seen.insert(w).second) out.push_back(std::move(w));
        }
        return out;
    }();
    return words[static_cast<std::size_t>(rank)];
}

struct Ledger {
    std::optional<test::TempDir> dir;
    std::optional<memory::commands::MemoryCommandSession> session;
    double passages = 0;
    double build_s = 0;
};

Ledger& notes_ledger() {
    static Ledger ledger = [] {
        Ledger made;
        made.dir.emplace(test::TempDir::create("knowledge-notes-bench").value());
        made.session.emplace(memory::commands::MemoryCommandSession{
            .account_ref = "account.7",
            .owner = {},
            .agent = {},
            .store = memory::ledger::MemoryStore::open(made.dir->file("talix.db")).value(),
            .cipher = nullptr,
        });
        auto& db = made.session->store.connection();
        must(db.exec("PRAGMA cache_size = -1048576"));
        std::mt19937 random(7);
        // Zipf: P(rank) ~ 1 / (rank + 1).
        std::vector<double> weights(VOCABULARY);
        for (int i = 0; i < VOCABULARY; ++i) weights[i] = 1.0 / (i + 1);
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        must(db.exec("CREATE VIRTUAL TABLE bench_passages USING fts5(text)"));
        must(db.exec("BEGIN IMMEDIATE"));
        const std::string insert =
            "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
            " project_id, thread_id, provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time,"
            " hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at,"
            " field_classification) VALUES (?1, 'fact', ?2, ?3, 'null', '[\"wiki-page\"]', '[]', NULL, NULL,"
            " '{\"sourceKind\":\"bench\",\"originDeviceId\":\"device.desk\",\"capturedAt\":\"2025-05-01T00:00:00Z\"}', 1.0, 'active', 1, 0, '2025-05-01T00:00:00Z', 0, 'device.desk',"
            " 'device.desk', 'event.' || ?1, 'hash', '2025-05-01T00:00:00Z', '2025-05-01T00:00:00Z', 'standard')";
        for (int n = 0; n < NOTES; ++n) {
            std::string markdown;
            for (int section = 0; section < 3; ++section) {
                markdown += "## " + word(pick(random)) + " " + word(pick(random)) + "\n\n";
                for (int w = 0; w < WORDS_PER_SECTION; ++w) markdown += word(pick(random)) + (w % 11 == 10 ? ". " : " ");
                markdown += "\n\n";
            }
            const std::string title = word(pick(random)) + " " + word(pick(random));
            must(db.execute_cached(insert, fmt::format("memory.{:06d}", n), title, markdown));
            for (const knowledge::PassageSpan& span : knowledge::split_passages(markdown)) {
                must(db.execute_cached("INSERT INTO bench_passages (text) VALUES (?1)",
                                       title + "\n" + markdown.substr(span.offset, span.length)));
                made.passages += 1;
            }
        }
        must(db.exec("COMMIT"));
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (must(memory::ledger::refresh_search_index(db, 50'000)) == 0) break;
        }
        made.build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        must(db.exec("INSERT INTO memory_search_words (memory_search_words) VALUES ('optimize')"));
        must(db.exec("INSERT INTO bench_passages (bench_passages) VALUES ('optimize')"));
        must(db.exec("ANALYZE"));
        return made;
    }();
    return ledger;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Questions of words of a middle rank (a few hundred notes hold each), of
// rare ones (a few dozen), and of common ones (thousands).
std::string question(int kind) {
    switch (kind) {
        case 0: return "what did I write about " + word(400) + " and the " + word(900) + "?";
        case 1: return "where is the " + word(6000) + " of " + word(12000) + " " + word(15000);
        default: return "notes on " + word(5) + " " + word(12) + " " + word(30);
    }
}

void BM_NotesSearch(benchmark::State& state) {
    auto& ledger = notes_ledger();
    auto& session = *ledger.session;
    auto& db = session.store.connection();
    const std::string text = question(static_cast<int>(state.range(0)));
    const std::vector<std::string> words = knowledge::query_words(text);
    const std::string match = knowledge::match_any_word(words);
    std::string floor_match;
    for (const std::string& w : words) floor_match += (floor_match.empty() ? "" : " OR ") + w;
    std::vector<double> search_ms, index_ms, floor_ms;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto passages = knowledge::notes::search_notes(session, {}, knowledge::Query{.text = text, .limit = 8});
        const auto searched = std::chrono::steady_clock::now();
        auto ranked = db.query_all(knowledge::notes::NOTES_RANKED_SQL,
                                   [](const storage::Statement& row) { return row.column_text(0); }, match,
                                   std::int64_t{8});
        const auto indexed = std::chrono::steady_clock::now();
        auto floor = db.query_all("SELECT rowid, text FROM bench_passages WHERE bench_passages MATCH ?1 ORDER BY rank LIMIT 8",
                                  [](const storage::Statement& row) { return row.column_text(1).size(); }, floor_match);
        const auto floored = std::chrono::steady_clock::now();
        if (!passages || !ranked || !floor) {
            const std::string error = !passages ? passages.error() : !ranked ? ranked.error() : floor.error();
            state.SkipWithError(error.c_str());
            return;
        }
        found = passages->passages.size();
        benchmark::DoNotOptimize(ranked);
        benchmark::DoNotOptimize(floor);
        search_ms.push_back(std::chrono::duration<double, std::milli>(searched - start).count());
        index_ms.push_back(std::chrono::duration<double, std::milli>(indexed - searched).count());
        floor_ms.push_back(std::chrono::duration<double, std::milli>(floored - indexed).count());
    }
    const double matching = static_cast<double>(
        db.query_one("SELECT COUNT(*) FROM bench_passages WHERE bench_passages MATCH ?1",
                     [](const storage::Statement& row) { return row.column_int64(0); }, floor_match)
            .value()
            .value_or(0));
    state.counters["passages"] = ledger.passages;
    state.counters["matching_passages"] = matching;
    state.counters["answered"] = static_cast<double>(found);
    state.counters["search_ms"] = median_of(search_ms);
    state.counters["index_query_ms"] = median_of(index_ms);
    state.counters["passage_fts5_floor_ms"] = median_of(floor_ms);
    state.counters["ratio_to_index_query"] = median_of(search_ms) / median_of(index_ms);
    state.counters["ratio_to_passage_fts5"] = median_of(search_ms) / median_of(floor_ms);
    state.counters["index_build_s"] = ledger.build_s;
}
BENCHMARK(BM_NotesSearch)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"question"})->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
