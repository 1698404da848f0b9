// The knowledge folder index at 100,000 passages, each beside the bare work
// it cannot avoid, timed in turns in one run:
// - indexing a folder of 10,000 text files (100 folders of 100, each of ten
//   paragraphs of 900 to 1,100 bytes, so 100,000 passages) into an empty
//   index, beside the floor: walking the same folder, reading every file,
//   cutting it with the same passage cut and inserting the passages into a
//   plain FTS5 table of the same columns and tokenizer in one transaction
//   (the least writing that gives the same index; the indexer commits every
//   few files, so that a crash loses only the open batch); "screen_s" is
//   the credential screen the indexer runs over each file's text (so no
//   credential reaches the index in clear) timed alone over the same
//   texts, part of the index's time and not of the floor's, and
//   "floor_screened_s" the floor with that screen in it; "again_s" is a
//   second pass over the unchanged folder (every file known by its stamp);
// - FolderSource::search over the indexed folder for 200 queries of four
//   words each, beside the raw FTS5 query for the same match expression on
//   the same table (bm25 with the same weights, the first 8 rows' text).
// The text is words of a 30,000-word made-up vocabulary drawn with Zipf's
// law, as words in prose are, so posting lists have natural lengths. The
// medians and each side's ratio to its floor are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/redaction.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "knowledge/passages.h"
#include "must.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using bench::give_up;
using bench::must;
namespace fs = std::filesystem;
namespace folders = knowledge::folders;

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
constexpr int PARAGRAPHS_PER_FILE = 10;
constexpr std::size_t PASSAGES = std::size_t{FOLDERS} * FILES_PER_FOLDER * PARAGRAPHS_PER_FILE;
constexpr std::size_t VOCABULARY = 30000;
constexpr int QUERIES = 200;
constexpr std::size_t QUERY_WORDS = 4;
constexpr std::size_t GIVEN = 8;

// A made-up word for each rank: syllables of the rank's digits in base 20.
std::string word_of(std::size_t rank) {
    static constexpr const char* SYLLABLES[] = {"ka", "lo", "mi", "ne", "pu", "ra", "si", "to", "ve", "zo",
                                                "ba", "de", "fi", "go", "hu", "ja", "ke", "li", "mo", "nu"};
    std::string word;
    std::size_t n = rank + 20;
    while (n > 0) {
        word += SYLLABLES[n % 20];
        n /= 20;
    }
    return word;
}

class ZipfWords {
public:
    ZipfWords() {
        m_cdf.reserve(VOCABULARY);
        double sum = 0;
        for (std::size_t i = 0; i < VOCABULARY; ++i) m_cdf.push_back(sum += 1.0 / std::pow(double(i + 1), 1.07));
        for (double& c : m_cdf) c /= sum;
        for (std::size_t i = 0; i < VOCABULARY; ++i) m_words.push_back(word_of(i));
    }
    const std::string& draw(std::mt19937_64& rng) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        const auto at = std::lower_bound(m_cdf.begin(), m_cdf.end(), u) - m_cdf.begin();
        return m_words[std::min<std::size_t>(static_cast<std::size_t>(at), VOCABULARY - 1)];
    }
    const std::string& at(std::size_t rank) const { return m_words[rank]; }

private:
    std::vector<double> m_cdf;
    std::vector<std::string> m_words;
};

std::string paragraph(const ZipfWords& words, std::mt19937_64& rng) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(900, 1100)(rng);
    std::string text;
    while (text.size() < length) {
        if (!text.empty()) text += ' ';
        text += words.draw(rng);
    }
    return text + ".";
}

struct Corpus {
    test::TempDir dir;
    fs::path folder;
    std::vector<std::string> queries;
};

Corpus& corpus() {
    static std::optional<Corpus> made;
    if (made) return *made;
    auto dir = must(test::TempDir::create("knowledge-scale-bench"));
    const fs::path folder = fs::canonical(dir.path()) / "notes";
    const ZipfWords words;
    std::mt19937_64 rng(20250501);
    for (int f = 0; f < FOLDERS; ++f) {
        const fs::path sub = folder / fmt::format("topic-{:03}", f);
        fs::create_directories(sub);
        for (int n = 0; n < FILES_PER_FOLDER; ++n) {
            std::string text;
            for (int p = 0; p < PARAGRAPHS_PER_FILE; ++p) text += paragraph(words, rng) + "\n\n";
            std::ofstream(sub / fmt::format("note-{:03}.txt", n), std::ios::binary) << text;
        }
    }
    // Words a person would look for: neither the commonest nor unseen.
    std::vector<std::string> queries;
    for (int q = 0; q < QUERIES; ++q) {
        std::string query;
        for (std::size_t w = 0; w < QUERY_WORDS; ++w) {
            query += (w ? " " : "") + words.at(std::uniform_int_distribution<std::size_t>(50, 5000)(rng));
        }
        queries.push_back(std::move(query));
    }
    made.emplace(Corpus{std::move(dir), folder, std::move(queries)});
    return *made;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Indexed {
    fs::path index_file;
    std::string folder_id;
};

Indexed index_into(const fs::path& index_file) {
    auto store = must(folders::FolderStore::open(index_file));
    const auto folder = must(store.add_folder(corpus().folder.string(), {}, [](const std::vector<folders::Folder>&) -> Result<void> { return {}; }));
    if (must(folders::index_folder(store, folder.folder_id, {})) != folders::PassOutcome::finished) {
        give_up("the indexing did not finish");
    }
    const auto row = must(store.folder(folder.folder_id));
    if (!row || row->passages != PASSAGES) {
        give_up(fmt::format("the index holds {} passages, not {}", row ? row->passages : 0, PASSAGES));
    }
    return {index_file, folder.folder_id};
}

// The least the indexer must do: read, cut, insert into FTS5, on a
// connection set up as the index's (write-ahead log, the same synchronous
// writes), one commit for all; `screened`: each text through the credential
// screen first, as the indexer does.
void floor_index(const fs::path& db_file, bool screened) {
    auto db = must(storage::Connection::open(db_file.string()));
    must(db.apply_recipe());
    must(db.exec("CREATE VIRTUAL TABLE t USING fts5(text, path, heading, title,"
                 " tokenize = 'porter unicode61 remove_diacritics 2')"));
    std::size_t passages = 0;
    must(db.exec("BEGIN IMMEDIATE"));
    for (const auto& entry : fs::recursive_directory_iterator(corpus().folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (screened) text = redact_credentials_in_text(text);
        const std::string path = fs::relative(entry.path(), corpus().folder).string();
        const std::string title = knowledge::text_title(text, false);
        for (const auto& span : knowledge::split_passages(text, {}, false)) {
            must(db.execute_cached("INSERT INTO t(text, path, heading, title) VALUES (?1, ?2, ?3, ?4)",
                                   std::string_view(text).substr(span.offset, span.length), path, span.heading,
                                   title));
            ++passages;
        }
    }
    must(db.exec("COMMIT"));
    if (passages != PASSAGES) give_up(fmt::format("the floor cut {} passages, not {}", passages, PASSAGES));
}

// The credential screen over every file's text, as the indexer runs it.
double screen_seconds() {
    double seconds = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus().folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(redact_credentials_in_text(text));
        seconds += seconds_since(start);
    }
    return seconds;
}

void BM_IndexTenThousandFiles(benchmark::State& state) {
    Corpus& c = corpus();
    int run = 0;
    std::vector<double> index_s;
    std::vector<double> floor_s;
    std::vector<double> screen_s;
    std::vector<double> floor_screened_s;
    std::vector<double> again_s;
    for (auto _ : state) {
        const fs::path index_file = c.dir.path() / fmt::format("index-{}", run) / "knowledge.db";
        const fs::path floor_file = c.dir.path() / fmt::format("floor-{}.db", run);
        const fs::path floor_screened_file = c.dir.path() / fmt::format("floor-screened-{}.db", run);
        ++run;
        auto start = std::chrono::steady_clock::now();
        const Indexed indexed = index_into(index_file);
        index_s.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        floor_index(floor_file, false);
        floor_s.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        floor_index(floor_screened_file, true);
        floor_screened_s.push_back(seconds_since(start));
        screen_s.push_back(screen_seconds());
        auto store = must(folders::FolderStore::open(indexed.index_file));
        must(store.set_state(indexed.folder_id, folders::STATE_INDEXING, std::nullopt));
        start = std::chrono::steady_clock::now();
        if (must(folders::index_folder(store, indexed.folder_id, {})) != folders::PassOutcome::finished)
            give_up("the second pass did not finish");
        again_s.push_back(seconds_since(start));
        state.SetIterationTime(index_s.back());
    }
    state.counters["index_s"] = median_of(index_s);
    state.counters["floor_s"] = median_of(floor_s);
    state.counters["ratio"] = median_of(index_s) / median_of(floor_s);
    state.counters["screen_s"] = median_of(screen_s);
    state.counters["floor_screened_s"] = median_of(floor_screened_s);
    state.counters["again_s"] = median_of(again_s);
    state.counters["passages"] = static_cast<double>(PASSAGES);
}
BENCHMARK(BM_IndexTenThousandFiles)->Unit(benchmark::kSecond)->Iterations(3)->UseManualTime();

void BM_SearchHundredThousandPassages(benchmark::State& state) {
    Corpus& c = corpus();
    static const Indexed indexed = index_into(c.dir.path() / "search" / "knowledge.db");
    folders::FolderSource source(indexed.index_file, {indexed.folder_id});
    auto raw = must(storage::Connection::open(indexed.index_file.string()));
    std::vector<double> search_ms;
    std::vector<double> floor_ms;
    std::size_t answered = 0;
    for (auto _ : state) {
        for (const std::string& query : c.queries) {
            auto start = std::chrono::steady_clock::now();
            const auto passages = must(source.search(knowledge::Query{.text = query, .limit = GIVEN}));
            search_ms.push_back(seconds_since(start) * 1000);
            answered += passages.size();
            start = std::chrono::steady_clock::now();
            const auto rows = must(raw.query_all_cached(
                "SELECT rowid, text FROM knowledge_passage_text WHERE knowledge_passage_text MATCH ?1 "
                "ORDER BY bm25(knowledge_passage_text, 1.0, 2.0, 1.5, 3.0) LIMIT ?2",
                [](const storage::Statement& row) { return row.column_text(1); }, folders::match_expression(query),
                static_cast<std::int64_t>(GIVEN)));
            floor_ms.push_back(seconds_since(start) * 1000);
            if (rows.size() != passages.size()) give_up("the source and the floor found different numbers of passages");
        }
    }
    if (answered == 0) give_up("no query found anything");
    state.counters["search_ms"] = median_of(search_ms);
    state.counters["floor_ms"] = median_of(floor_ms);
    state.counters["ratio"] = median_of(search_ms) / median_of(floor_ms);
    state.counters["passages"] = static_cast<double>(PASSAGES);
}
BENCHMARK(BM_SearchHundredThousandPassages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
