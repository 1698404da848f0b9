// What a Ruvek conversation search costs beside its floor, in one run, at
// 2,000 conversations of 50 messages (100,000 messages), every one written
// by the store's own operations on an account signed in with the real
// keyring (a private gnome-keyring on a private D-Bus session). The words
// come from a vocabulary of 4,000 made-up words, drawn so that a few are in
// most messages and most are rare; three words are planted: "quasar" in one
// message, "nebula" in one message of each of 200 conversations, and
// "ubiquitous" in every message.
//   BM_Search/<query>  the search (the store call the command makes), then
//                      its floor: the same rows it answers with (each
//                      result's message and its conversation's title), read
//                      by id on the same connection and opened, each under
//                      an operation scope of its own as the search takes.
// The counters are the medians of both, their ratio and the results.
//   BM_OneHit           the one-hit search ("quasar") beside a plain FTS5
//                      index over the same plain text (default options, in
//                      a database of its own), asked for its one row and
//                      that row's text; the opening of the sealed rows the
//                      search answers with is reported apart (opening_ms).
// Before the benchmarks: the first search after a start (the command state
// made anew, no search key opened, a new store) beside its floor, the first
// read by id of the same rows after another start, and both again later, so
// what a first search pays beyond the cache fill shows apart; then the
// indexing of rows written before the index, over every seeded message in
// the background slices, each slice timed, with a search between slices
// (what a search answers in while the indexing goes on), and the reading
// and opening of the same rows alone; then the plain FTS5 index built over
// the same text in transactions of as many rows, and the sizes of both
// indexes (dbstat: every table the search keeps, the full-text tables'
// shadow tables among them; the plain build the median of three). Both
// builds are given in wall time and in the program's CPU time, which the
// other work of a busy machine leaves as it is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "must.h"
#include "ruvek/integration.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

// The value, or the program stops with the error and what it was doing.
template <class T>
T must(Result<T> result, const char* what) {
    if (!result) bench::give_up(std::string(what) + ": " + result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The program's CPU time so far: a build's cost apart from what the
// machine's other work takes of its time, which wall time alone mixes in.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// TALIX_SEARCH_BENCH_CONVERSATIONS seeds fewer (or more) conversations
// while working on the search; the figures are taken at 2,000.
const int CONVERSATIONS = [] {
    const char* set = std::getenv("TALIX_SEARCH_BENCH_CONVERSATIONS");
    const int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 2000;
}();
constexpr int MESSAGES_EACH = 50;
constexpr int VOCABULARY = 4000;
constexpr int WORDS_EACH = 12;

struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return static_cast<double>(next() % 1000000) / 1000000.0; }
};

std::vector<std::string> vocabulary() {
    Random r;
    std::vector<std::string> out;
    for (int i = 0; i < VOCABULARY; ++i) {
        std::string w;
        const int length = 4 + static_cast<int>(r.next() % 6);
        for (int c = 0; c < length; ++c) w.push_back(static_cast<char>('a' + r.next() % 26));
        out.push_back(std::move(w));
    }
    return out;
}

// The floor: each result's message and its conversation read by id and
// opened, under one operation scope for the call.
std::size_t read_by_id(ruvek::store::RuvekStore& s, const std::vector<ruvek::store::RuvekSearchResult>& results) {
    const auto cipher = s.field_cipher().operation_scope();
    std::size_t bytes = 0;
    auto& db = s.connection();
    for (const auto& r : results) {
        if (r.message_id) {
            auto m = must(db.query_one("SELECT " + std::string(ruvek::store::MESSAGE_COLUMNS) +
                                           " FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
                                       [&](const storage::Statement& row) {
                                           return ruvek::store::row_to_message(row, *cipher, s.owner_account_ref());
                                       },
                                       s.owner_account_ref(), *r.message_id),
                          "floor message");
            bytes += m ? m->content.size() : 0;
        }
        auto c = must(db.query_one("SELECT " + std::string(ruvek::store::CONVERSATION_COLUMNS) +
                                       " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2",
                                   [&](const storage::Statement& row) {
                                       return ruvek::store::row_to_conversation_summary(row, *cipher,
                                                                                        s.owner_account_ref());
                                   },
                                   s.owner_account_ref(), r.conversation_id),
                      "floor title");
        bytes += c ? c->title.size() : 0;
    }
    return bytes;
}

const char* const QUERIES[] = {"quasar", "nebula", "nebula ubiq", "ubiquitous"};

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::optional<ruvek::store::RuvekStore> store;
    // The plain text of every title and message, for the plain index.
    std::vector<std::string> plain_texts;
    std::optional<storage::Connection> plain;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        dir.emplace(must(test::TempDir::create("talix-ruvek-search-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "initialise workspace");
        {
            auto db = must(workspace::open_database(root), "open database");
            must(test::sign_in_workspace_account(db, 7, std::chrono::hours(24)), "sign-in");
        }
        state = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        store.emplace(open());
        seed();
        first_search();
        older_rows();
        plain_index();
    }

    ruvek::store::RuvekStore open() { return must(state->open_store_for_authority({"account.7", 7, 1}), "open store"); }

    void seed() {
        const auto start = Clock::now();
        const std::vector<std::string> words = vocabulary();
        Random r;
        ruvek::store::RuvekStore& s = *store;
        ruvek::store::RuvekStore::HeldKeys held(s);
        for (int c = 0; c < CONVERSATIONS; ++c) {
            auto transaction = must(storage::Transaction::begin(s.connection()), "begin");
            const std::string title = "Conversation " + words[c % VOCABULARY] + " " + std::to_string(c);
            plain_texts.push_back(title);
            const auto summary = must(s.create_conversation(title), "conversation");
            for (int m = 0; m < MESSAGES_EACH; ++m) {
                std::string text = "ubiquitous";
                for (int w = 0; w < WORDS_EACH; ++w) {
                    const double u = r.unit();
                    text += " " + words[static_cast<std::size_t>(VOCABULARY * u * u * u)];
                }
                if (c % 10 == 3 && m == 17) text += " nebula";
                if (c == 777 && m == 5) text += " quasar";
                plain_texts.push_back(text);
                must(s.insert_message(summary.conversation_id, std::nullopt, std::nullopt, m % 2 == 0 ? "user" : "assistant",
                                      text, "completed", json::Value::object()),
                     "message");
            }
            must(transaction.commit(), "commit");
        }
        auto& db = s.connection();
        const auto rows = must(db.query_one("SELECT (SELECT COUNT(*) FROM ruvek_search_message_words_docsize)"
                                            " + (SELECT COUNT(*) FROM ruvek_search_title_words_docsize)",
                                            [](const storage::Statement& row) { return row.column_int64(0); }),
                               "count");
        const auto messages = must(db.query_one("SELECT COUNT(*) FROM ruvek_messages",
                                                [](const storage::Statement& row) { return row.column_int64(0); }),
                                   "count");
        std::fprintf(stderr, "seeded %lld messages, %lld indexed documents, %.1f s (the index written with each), database %.1f MB\n",
                     static_cast<long long>(messages.value_or(0)), static_cast<long long>(rows.value_or(0)),
                     ms(Clock::now() - start) / 1000.0,
                     static_cast<double>(std::filesystem::file_size(workspace::database_path(root))) / 1e6);
    }

    double timed_search(ruvek::store::RuvekStore& s, const char* query) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(must(s.search_conversations(query), "search"));
        return ms(Clock::now() - begin);
    }

    // A start: the command state made anew (its cipher reads the account's
    // data key from the keyring again), no search key opened, a new store
    // on a new connection.
    struct Started {
        std::shared_ptr<ruvek::integration::RuvekCommandState> state;
        std::optional<ruvek::store::RuvekStore> store;
    };
    Started start() {
        ruvek::store::forget_opened_search_keys();
        Started out;
        out.state = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        out.store.emplace(must(out.state->open_store_for_authority({"account.7", 7, 1}), "open store"));
        return out;
    }

    // The first search after a start beside the first read by id of the
    // rows it answers with after another start (what any first read of
    // those rows pays: the keyring's data key, the connection's first
    // pages), and both again later on the same store. What the first search
    // costs above a later one beyond that cache fill is its own start-up
    // cost.
    void first_search() {
        const char* query = "nebula";
        const auto results = must(store->search_conversations(query), "search");
        std::vector<double> first, first_floor, later, later_floor;
        for (int i = 0; i < 7; ++i) {
            {
                Started a = start();
                first.push_back(timed_search(*a.store, query));
                later.push_back(timed_search(*a.store, query));
            }
            {
                Started b = start();
                auto begin = Clock::now();
                benchmark::DoNotOptimize(read_by_id(*b.store, results));
                first_floor.push_back(ms(Clock::now() - begin));
                begin = Clock::now();
                benchmark::DoNotOptimize(read_by_id(*b.store, results));
                later_floor.push_back(ms(Clock::now() - begin));
            }
        }
        const double fill = median(first_floor) - median(later_floor);
        const double own = (median(first) - median(later)) - fill;
        std::fprintf(stderr,
                     "after a start (medians of 7): first search %.2f ms, later %.2f ms; first read by id of its %zu"
                     " results %.2f ms, later %.2f ms (cache fill %.2f ms); the first search's cost beyond the"
                     " cache fill %.2f ms\n",
                     median(first), median(later), results.size(), median(first_floor), median(later_floor), fill, own);
    }

    // The indexing of rows written before the index existed, over every
    // seeded message: the index emptied as a database from before it, then
    // the background slices as the scheduler's worker takes them (each of
    // 250 ms, the tokens it computed forgotten after it), each timed, with
    // a search timed after every slice; then the same rows read and opened
    // alone. Leaves the index whole.
    void older_rows() {
        auto& db = store->connection();
        must(db.exec("BEGIN IMMEDIATE;"
                     " INSERT INTO ruvek_search_message_words (ruvek_search_message_words) VALUES ('delete-all');"
                     " INSERT INTO ruvek_search_title_words (ruvek_search_title_words) VALUES ('delete-all');"
                     " DELETE FROM ruvek_search_accounts; COMMIT"),
             "empty the index");
        std::vector<double> steps, searches;
        double searches_cpu = 0;
        bool still = true;
        const auto begin = Clock::now();
        const double begin_cpu = cpu_ms();
        for (bool done = false; !done;) {
            const auto step = Clock::now();
            done = must(store->search_index_slice(std::chrono::milliseconds(250)), "index slice");
            steps.push_back(ms(Clock::now() - step));
            if (!done) {
                const auto asked = Clock::now();
                const double asked_cpu = cpu_ms();
                benchmark::DoNotOptimize(must(store->search_conversations("nebula"), "search"));
                searches.push_back(ms(Clock::now() - asked));
                searches_cpu += cpu_ms() - asked_cpu;
                still = still && !must(store->search_index_complete(), "complete");
            }
        }
        double total = ms(Clock::now() - begin);
        for (const double s : searches) total -= s;
        index_build_cpu_ms = cpu_ms() - begin_cpu - searches_cpu;
        // The opening alone: every message read and opened in the order the
        // steps take them (their rowids), in steps of as many rows.
        const auto open_begin = Clock::now();
        const double open_begin_cpu = cpu_ms();
        {
            const auto cipher = store->field_cipher().operation_scope();
            std::int64_t after = 0;
            std::size_t bytes = 0;
            for (bool more = true; more;) {
                auto rows = must(db.query_all("SELECT " + std::string(ruvek::store::MESSAGE_COLUMNS) +
                                                  ", rowid FROM ruvek_messages WHERE rowid > ?2 AND +owner_account_ref = ?1"
                                                  " ORDER BY rowid LIMIT ?3",
                                              [&](const storage::Statement& row)
                                                  -> Result<std::pair<std::size_t, std::int64_t>> {
                                                  const auto m = TRY(ruvek::store::row_to_message(
                                                      row, *cipher, store->owner_account_ref()));
                                                  return std::pair(m.content.size(), row.column_int64(8));
                                              },
                                              store->owner_account_ref(), after,
                                              static_cast<std::int64_t>(ruvek::store::SEARCH_INDEX_STEP)),
                                 "open rows");
                more = rows.size() == ruvek::store::SEARCH_INDEX_STEP;
                for (const auto& [size, rowid] : rows) {
                    bytes += size;
                    after = rowid;
                }
            }
            benchmark::DoNotOptimize(bytes);
        }
        opening_all_ms = ms(Clock::now() - open_begin);
        opening_all_cpu_ms = cpu_ms() - open_begin_cpu;
        index_build_ms = total;
        std::fprintf(stderr,
                     "indexing older rows: %zu slices of steps of %zu rows, %.1f s in all (reading and opening the same"
                     " rows alone %.1f s); a slice %.1f ms (median), %.1f ms at most; %zu searches between slices: %.1f ms"
                     " (median), %.1f ms at most, %s\n",
                     steps.size(), ruvek::store::SEARCH_INDEX_STEP, total / 1000.0, opening_all_ms / 1000.0,
                     median(steps), *std::max_element(steps.begin(), steps.end()), searches.size(), median(searches),
                     searches.empty() ? 0.0 : *std::max_element(searches.begin(), searches.end()),
                     still ? "each answered stillIndexing" : "some answered as whole");
    }
    double opening_all_ms = 0;
    double index_build_ms = 0;
    double opening_all_cpu_ms = 0;
    double index_build_cpu_ms = 0;

    // Bytes of the named tables and indexes in a database (dbstat).
    static double megabytes(storage::Connection& db, const std::string& where) {
        const auto bytes = must(db.query_one("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE " + where,
                                             [](const storage::Statement& row) { return row.column_int64(0); }),
                                "dbstat");
        return static_cast<double>(bytes.value_or(0)) / 1e6;
    }

    // The floor: a plain FTS5 table (default options) over the same text, in
    // a database of its own with the program's recipe, built in
    // transactions of the indexing step's rows.
    void plain_index() {
        // Built three times (each in a database of its own), the median
        // taken, so one moment of the machine's other work weighs less on
        // the short build; the last one is kept for the searches.
        std::vector<double> builds, builds_cpu;
        for (int round = 0; round < 3; ++round) {
            const std::string path = (dir->path() / ("plain" + std::to_string(round) + ".db")).string();
            plain.emplace(must(storage::Connection::open(path), "open plain"));
            must(plain->apply_recipe(), "plain recipe");
            must(plain->exec("CREATE VIRTUAL TABLE plain USING fts5(text)"), "plain table");
            const auto begin = Clock::now();
            const double begin_cpu = cpu_ms();
            for (std::size_t at = 0; at < plain_texts.size(); at += ruvek::store::SEARCH_INDEX_STEP) {
                auto transaction = must(storage::Transaction::begin(*plain), "begin plain");
                const std::size_t end = std::min(plain_texts.size(), at + ruvek::store::SEARCH_INDEX_STEP);
                for (std::size_t i = at; i < end; ++i)
                    must(plain->execute_cached("INSERT INTO plain (rowid, text) VALUES (?1, ?2)",
                                               static_cast<std::int64_t>(i + 1), plain_texts[i]),
                         "plain insert");
                must(transaction.commit(), "commit plain");
            }
            builds.push_back(ms(Clock::now() - begin));
            builds_cpu.push_back(cpu_ms() - begin_cpu);
        }
        const double build = median(builds);
        const double build_cpu = median(builds_cpu);
        const double plain_mb = megabytes(*plain, "name LIKE 'plain%'");
        const double text_mb = [&] {
            std::size_t n = 0;
            for (const auto& t : plain_texts) n += t.size();
            return static_cast<double>(n) / 1e6;
        }();
        auto& db = store->connection();
        // Everything the search keeps: both full-text tables with their
        // shadow tables, the keys and progress, imports to index, and what
        // is left of the earlier forms (empty once moved).
        const double words_mb = megabytes(db, "name LIKE 'ruvek_search_message_words%' OR name LIKE"
                                              " 'ruvek_search_title_words%'");
        const double docsize_mb = megabytes(db, "name LIKE 'ruvek_search_%_words_docsize'");
        const double rest_mb = megabytes(db, "name IN ('ruvek_search_accounts', 'ruvek_search_pending',"
                                             " 'ruvek_search_conversion', 'ruvek_search_docs', 'ruvek_search_terms',"
                                             " 'ruvek_search_terms_by_doc') OR name LIKE 'ruvek_search_index%'"
                                             " OR name LIKE 'sqlite_autoindex_ruvek_search_%'");
        const double index_mb = words_mb + rest_mb;
        std::fprintf(stderr,
                     "index size: %.1f MB (full-text %.1f MB of which row sizes %.1f MB; keys, progress and earlier"
                     " forms %.2f MB) beside plain FTS5 %.1f MB (%.2fx) for %.1f MB of text; build: %.1f s beside"
                     " plain FTS5 %.1f s (%.2fx; without the reading and opening of the sealed rows %.1f s, %.2fx)\n",
                     index_mb, words_mb, docsize_mb, rest_mb, plain_mb, index_mb / plain_mb, text_mb,
                     index_build_ms / 1000.0, build / 1000.0, index_build_ms / build,
                     (index_build_ms - opening_all_ms) / 1000.0, (index_build_ms - opening_all_ms) / build);
        std::fprintf(stderr,
                     "build CPU time: %.1f s beside plain FTS5 %.1f s (%.2fx; without the reading and opening of the"
                     " sealed rows %.1f s, %.2fx)\n",
                     index_build_cpu_ms / 1000.0, build_cpu / 1000.0, index_build_cpu_ms / build_cpu,
                     (index_build_cpu_ms - opening_all_cpu_ms) / 1000.0,
                     (index_build_cpu_ms - opening_all_cpu_ms) / build_cpu);
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_Search(benchmark::State& st) {
    Workspace& w = workspace();
    const char* query = QUERIES[st.range(0)];
    st.SetLabel(query);
    std::vector<double> product, floor;
    std::size_t results = 0;
    for (auto _ : st) {
        auto begin = Clock::now();
        const auto found = must(w.store->search_conversations(query), "search");
        product.push_back(ms(Clock::now() - begin));
        results = found.size();
        begin = Clock::now();
        benchmark::DoNotOptimize(read_by_id(*w.store, found));
        floor.push_back(ms(Clock::now() - begin));
    }
    st.counters["product_ms"] = median(product);
    st.counters["floor_ms"] = median(floor);
    st.counters["ratio"] = median(product) / std::max(median(floor), 1e-6);
    st.counters["results"] = static_cast<double>(results);
}

void BM_OneHit(benchmark::State& st) {
    Workspace& w = workspace();
    std::vector<double> product, floor, opening;
    std::size_t results = 0;
    for (auto _ : st) {
        auto begin = Clock::now();
        const auto found = must(w.store->search_conversations("quasar"), "search");
        product.push_back(ms(Clock::now() - begin));
        results = found.size();
        begin = Clock::now();
        benchmark::DoNotOptimize(read_by_id(*w.store, found));
        opening.push_back(ms(Clock::now() - begin));
        begin = Clock::now();
        auto rows = must(w.plain->query_all("SELECT rowid, text FROM plain WHERE plain MATCH 'quasar'",
                                            [](const storage::Statement& row) { return row.column_text(1); }),
                         "plain search");
        benchmark::DoNotOptimize(rows.size());
        floor.push_back(ms(Clock::now() - begin));
    }
    st.counters["product_ms"] = median(product);
    st.counters["floor_ms"] = median(floor);
    st.counters["opening_ms"] = median(opening);
    st.counters["ratio"] = median(product) / std::max(median(floor), 1e-6);
    st.counters["ratio_without_opening"] = (median(product) - median(opening)) / std::max(median(floor), 1e-6);
    st.counters["results"] = static_cast<double>(results);
}

}  // namespace

BENCHMARK(BM_OneHit)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Search)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_MAIN();
