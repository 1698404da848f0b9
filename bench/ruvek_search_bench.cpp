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
// Before the benchmarks, the first search after a start (a new store and no
// key opened yet) is timed beside searches on a new store with and without
// the opened key, so the cost of the cache fill shows apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int CONVERSATIONS = 2000;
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

const char* const QUERIES[] = {"quasar", "nebula", "nebula ubiq", "ubiquitous"};

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::optional<ruvek::store::RuvekStore> store;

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
            const auto summary = must(s.create_conversation("Conversation " + words[c % VOCABULARY] + " " +
                                                            std::to_string(c)),
                                      "conversation");
            for (int m = 0; m < MESSAGES_EACH; ++m) {
                std::string text = "ubiquitous";
                for (int w = 0; w < WORDS_EACH; ++w) {
                    const double u = r.unit();
                    text += " " + words[static_cast<std::size_t>(VOCABULARY * u * u * u)];
                }
                if (c % 10 == 3 && m == 17) text += " nebula";
                if (c == 777 && m == 5) text += " quasar";
                must(s.insert_message(summary.conversation_id, std::nullopt, std::nullopt, m % 2 == 0 ? "user" : "assistant",
                                      text, "completed", json::Value::object()),
                     "message");
            }
            must(transaction.commit(), "commit");
        }
        auto& db = s.connection();
        const auto rows = must(db.query_one("SELECT COUNT(*) FROM ruvek_search_terms",
                                            [](const storage::Statement& row) { return row.column_int64(0); }),
                               "count");
        const auto messages = must(db.query_one("SELECT COUNT(*) FROM ruvek_messages",
                                                [](const storage::Statement& row) { return row.column_int64(0); }),
                                   "count");
        std::fprintf(stderr, "seeded %lld messages, %lld index rows, %.1f s, database %.1f MB\n",
                     static_cast<long long>(messages.value_or(0)), static_cast<long long>(rows.value_or(0)),
                     ms(Clock::now() - start) / 1000.0,
                     static_cast<double>(std::filesystem::file_size(workspace::database_path(root))) / 1e6);
    }

    double timed_search(ruvek::store::RuvekStore& s, const char* query) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(must(s.search_conversations(query), "search"));
        return ms(Clock::now() - begin);
    }

    void first_search() {
        ruvek::store::forget_opened_search_keys();
        auto fresh = open();
        const double first = timed_search(fresh, "nebula");
        std::vector<double> cold, warm, later;
        for (int i = 0; i < 7; ++i) {
            ruvek::store::forget_opened_search_keys();
            auto a = open();
            cold.push_back(timed_search(a, "nebula"));
            auto b = open();
            warm.push_back(timed_search(b, "nebula"));
            later.push_back(timed_search(*store, "nebula"));
        }
        std::fprintf(stderr,
                     "first search after a start %.2f ms; new store without the opened key %.2f ms, with it %.2f ms"
                     " (cache fill %.2f ms); later searches %.2f ms (medians of 7)\n",
                     first, median(cold), median(warm), median(cold) - median(warm), median(later));
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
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

}  // namespace

BENCHMARK(BM_Search)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_MAIN();
