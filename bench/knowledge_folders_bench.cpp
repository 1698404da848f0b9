// Folders given as knowledge, each beside its floor in one run, on real
// files and real SQLite files:
//   BM_IndexFolder/10000        a first pass of the indexer over 10,000 text
//                               files of about 700 bytes (walk, read, digest,
//                               credential screen, split, one transaction a
//                               file);
//   BM_IndexFloor/10000         reading the same files and inserting the
//                               same passages into a bare FTS5 table, in one
//                               transaction;
//   BM_IndexFloorScreened/10000 the same with each text through the
//                               credential screen the indexer applies;
//   BM_IndexAgain/10000         a second pass over the unchanged folder
//                               (every file found unchanged by its stamp);
//   BM_FolderSearch/100000      FolderSource over 100,000 passages, a query
//                               of three words, best 8;
//   BM_RawFts5Search/100000     the same words as one raw FTS5 MATCH over the
//                               same table, ranked, best 8.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/redaction.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "knowledge/passages.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;
namespace folders = knowledge::folders;

// A folder of its own, removed when the program ends.
struct BenchDir {
    fs::path path;
    BenchDir() {
        std::string templ = (fs::temp_directory_path() / "talix-knowledge-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        path = templ;
    }
    ~BenchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};
const fs::path& bench_dir() {
    static const BenchDir dir;
    return dir.path;
}

// A word of a vocabulary of about 20,000, the same for the same number.
std::string word(std::uint64_t n) {
    n = (n * 2654435761u) % 20011;
    std::string out;
    do {
        out += static_cast<char>('a' + n % 26);
        n /= 26;
    } while (n > 0);
    return out + "en";
}

std::string paragraph(std::uint64_t seed, std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) out += ' ';
        out += word(seed * 131 + i * 7);
    }
    return out + ".";
}

const fs::path& text_folder(std::size_t files) {
    static const fs::path root = [files] {
        const fs::path folder = bench_dir() / "notes";
        for (std::size_t i = 0; i < files; ++i) {
            const fs::path path = folder / ("part-" + std::to_string(i / 500)) / ("note-" + std::to_string(i) + ".txt");
            fs::create_directories(path.parent_path());
            std::ofstream(path) << paragraph(i, 60) << "\n\n" << paragraph(i + 100000, 40) << "\n";
        }
        return folder;
    }();
    return root;
}

std::string fresh_index(const std::string& name) {
    const fs::path path = bench_dir() / name;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    return path.string();
}

void BM_IndexFolder(benchmark::State& state) {
    const fs::path& root = text_folder(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = folders::FolderStore::open(fresh_index("first-pass.db"));
        if (!store) std::abort();
        auto folder = store->add_folder(root.string(), {}, [](const auto&) -> Result<void> { return {}; });
        if (!folder) std::abort();
        state.ResumeTiming();
        auto done = folders::index_folder(*store, folder->folder_id, {});
        if (!done || *done != folders::PassOutcome::finished) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Reading the files and inserting their passages into a bare FTS5 table in
// one transaction; `screened`: each text through the credential screen the
// indexer applies, as well.
void index_floor(benchmark::State& state, bool screened) {
    const fs::path& root = text_folder(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto db = storage::Connection::open(fresh_index("floor.db"));
        if (!db || !db->apply_recipe() || !db->exec("CREATE VIRTUAL TABLE t USING fts5(text)")) std::abort();
        state.ResumeTiming();
        if (!db->exec("BEGIN IMMEDIATE")) std::abort();
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            const std::string text = screened ? redact_credentials_in_text(bytes.str()) : bytes.str();
            for (const auto& span : knowledge::split_passages(text, {}, false))
                if (!db->execute_cached("INSERT INTO t (text) VALUES (?1)", text.substr(span.offset, span.length)))
                    std::abort();
        }
        if (!db->exec("COMMIT")) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_IndexFloor(benchmark::State& state) { index_floor(state, false); }
void BM_IndexFloorScreened(benchmark::State& state) { index_floor(state, true); }

void BM_IndexAgain(benchmark::State& state) {
    const fs::path& root = text_folder(static_cast<std::size_t>(state.range(0)));
    auto store = folders::FolderStore::open(fresh_index("second-pass.db"));
    if (!store) std::abort();
    auto folder = store->add_folder(root.string(), {}, [](const auto&) -> Result<void> { return {}; });
    if (!folder || !folders::index_folder(*store, folder->folder_id, {})) std::abort();
    for (auto _ : state) {
        if (!store->set_state(folder->folder_id, folders::STATE_INDEXING, std::nullopt)) std::abort();
        auto done = folders::index_folder(*store, folder->folder_id, {});
        if (!done || *done != folders::PassOutcome::finished) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An index of `passages` passages, ten to a file, written straight into the
// store (the search's cost does not depend on how they came there).
struct SearchIndex {
    std::string file;
    std::string folder_id;
};
const SearchIndex& search_index(std::size_t passages) {
    static const SearchIndex index = [passages] {
        SearchIndex out{fresh_index("search.db"), {}};
        auto store = folders::FolderStore::open(out.file);
        if (!store) std::abort();
        auto folder = store->add_folder((bench_dir() / "search-folder").string(), {},
                                        [](const auto&) -> Result<void> { return {}; });
        if (!folder) std::abort();
        out.folder_id = folder->folder_id;
        for (std::size_t file = 0; file < passages / 10; ++file) {
            std::vector<folders::StoredPassage> stored;
            for (std::size_t i = 0; i < 10; ++i) {
                folders::StoredPassage passage;
                passage.text = paragraph(file * 10 + i, 150);
                passage.span = knowledge::PassageSpan{.offset = i * 1200, .length = passage.text.size(), .page = {}, .heading = {}};
                stored.push_back(std::move(passage));
            }
            folders::FileBatch batch(*store);
            if (!batch.put_indexed_file(folder->folder_id, "doc-" + std::to_string(file) + ".txt",
                                        folders::FileStamp{.size = 1, .mtime_ns = 1, .inode = file + 1}, "digest",
                                        stored) ||
                !batch.commit())
                std::abort();
        }
        return out;
    }();
    return index;
}

const std::string QUERY_WORDS = word(4242) + " " + word(777) + " " + word(31337);

void BM_FolderSearch(benchmark::State& state) {
    const SearchIndex& index = search_index(static_cast<std::size_t>(state.range(0)));
    folders::FolderSource source(index.file, {index.folder_id});
    for (auto _ : state) {
        auto found = source.search(knowledge::Query{.text = "What about " + QUERY_WORDS + "?", .limit = 8});
        if (!found || found->empty()) std::abort();
        benchmark::DoNotOptimize(found);
    }
}

void BM_RawFts5Search(benchmark::State& state) {
    const SearchIndex& index = search_index(static_cast<std::size_t>(state.range(0)));
    auto db = storage::Connection::open(index.file);
    if (!db || !db->apply_recipe()) std::abort();
    const std::string match = folders::match_expression(QUERY_WORDS);
    for (auto _ : state) {
        auto found = db->query_all_cached(
            "SELECT rowid, text FROM knowledge_passage_text WHERE knowledge_passage_text MATCH ?1 ORDER BY rank LIMIT 8",
            [](const storage::Statement& row) { return row.column_text(1); }, match);
        if (!found || found->empty()) std::abort();
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_IndexFolder)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IndexFloor)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IndexFloorScreened)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IndexAgain)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FolderSearch)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFts5Search)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
