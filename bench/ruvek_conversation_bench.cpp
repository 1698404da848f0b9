// What reading one long Ruvek conversation costs as it grows, beside its
// floor, in one run: conversations of 5, 50, 500 and 5,000 turns (10 to
// 10,000 messages), each turn stored by
// the store's own operations (the user message, its queued run with its
// receipt, the claim, one iteration, the answer and the run's completion
// with its receipts), on an account signed in with the real keyring (a
// private gnome-keyring on a private D-Bus session, started as the tests
// start it).
//   BM_ReadConversation_Whole   the read command without a page: the whole
//                               conversation, as the chat read it before;
//   BM_ReadConversation_Page    the read command for the newest page of
//                               turns, as the chat reads it now;
//   BM_RunHistory_Whole         the history a new turn's provider request is
//                               built from, read and opened whole, then
//                               windowed (the request's history before);
//   BM_RunHistory_Window        the provider request itself, which reads
//                               and opens only the window it sends;
//   BM_ReadConversation_Earlier the page of turns before a message in the
//                               middle, as "Show earlier messages" reads it.
// Each iteration times the product path and then its floor on a kept
// connection, all columns, nothing opened: for the whole reads every row of
// the conversation's tables (messages, runs, tool calls, receipts and
// iterations); for a page the same rows the page holds, each table's rows
// selected by key; for the provider request the rows of the messages its
// window sends. The counters are the medians of each and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/runtime/runtime.h"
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

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_conversation_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

void must(Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The page the chat reads when a conversation opens.
constexpr std::int64_t PAGE_TURNS = 25;

ruvek::types::ProviderChatResponse answer(const std::string& content) {
    return {.provider = "openai", .model = "gpt-4.1-mini", .content = content, .tool_calls = {},
            .response_id = std::string("resp-bench"), .reported_model = std::nullopt,
            .usage = json::Value{{"total_tokens", 120}}};
}

// One workspace for the whole run, signed in to account 7, with one
// conversation of each measured length.
struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::optional<ruvek::store::RuvekStore> store;
    std::optional<storage::Connection> plain;
    std::map<int, std::string> conversations;  // by turns
    int requests = 0;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        dir.emplace(must(test::TempDir::create("talix-ruvek-conversation-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "initialise workspace");
        {
            auto db = must(workspace::open_database(root), "open database");
            must(test::sign_in_workspace_account(db, 7, std::chrono::hours(24)), "sign-in");
        }
        state = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        store.emplace(must(state->open_store_for_authority({"account.7", 7, 1}), "open store"));
        plain.emplace(must(workspace::open_database(root), "plain connection"));
    }

    std::string request_id() { return "req-conversation-bench-" + std::to_string(++requests); }

    // A conversation of `turns` answered turns, made once.
    const std::string& conversation(int turns) {
        auto found = conversations.find(turns);
        if (found != conversations.end()) return found->second;
        ruvek::store::RuvekStore& s = *store;
        const auto summary = must(s.create_conversation("Conversation of " + std::to_string(turns) + " turns"),
                                  "conversation");
        for (int t = 0; t < turns; ++t) {
            const auto prepared = must(
                s.prepare_turn({.content = "Question " + std::to_string(t) + ": what should I look at next, and why?",
                                .conversation_id = summary.conversation_id,
                                .request_id = request_id(),
                                .allow_memory_read = std::nullopt}),
                "turn");
            const auto& run = std::get<ruvek::types::QueuedRun>(prepared).run;
            must(s.claim_run(run.run_id), "claim");
            must(s.begin_iteration(run.run_id, 1), "iteration");
            const std::string text = "Answer " + std::to_string(t) +
                                     ": the receipts of the last run, then the open approvals, in that order.";
            must(s.finish_iteration(run.run_id, 1, answer(text), 0, 0), "finish iteration");
            must(s.complete_assistant_run(run.run_id, answer(text), text), "complete");
        }
        return conversations.emplace(turns, summary.conversation_id).first->second;
    }

    // A new turn queued in the conversation, as a send leaves it for the run
    // thread (its run is cancelled after the benchmark; its message stays).
    ruvek::types::RuvekRun queued_turn(const std::string& conversation_id) {
        const auto prepared = must(store->prepare_turn({.content = "One more question.",
                                                        .conversation_id = conversation_id,
                                                        .request_id = request_id(),
                                                        .allow_memory_read = std::nullopt}),
                                   "turn");
        return std::get<ruvek::types::QueuedRun>(prepared).run;
    }

    // The floor: every row of the conversation's five tables, all columns,
    // stepped through on a kept connection, nothing opened.
    std::size_t select_tables(const std::string& conversation_id) {
        static const char* const SELECTS[] = {
            "SELECT * FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " ORDER BY provider_order, rowid",
            "SELECT * FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2 ORDER BY created_at, run_id",
            "SELECT c.* FROM ruvek_tool_calls c JOIN ruvek_runs r ON r.owner_account_ref = c.owner_account_ref"
            " AND r.run_id = c.run_id WHERE c.owner_account_ref = ?1 AND r.conversation_id = ?2",
            "SELECT e.* FROM ruvek_receipts e JOIN ruvek_runs r ON r.owner_account_ref = e.owner_account_ref"
            " AND r.run_id = e.run_id WHERE e.owner_account_ref = ?1 AND r.conversation_id = ?2"
            " ORDER BY e.created_at, e.receipt_id",
            "SELECT i.* FROM ruvek_run_iterations i JOIN ruvek_runs r ON r.owner_account_ref = i.owner_account_ref"
            " AND r.run_id = i.run_id WHERE i.owner_account_ref = ?1 AND r.conversation_id = ?2",
        };
        std::size_t bytes = 0;
        for (const char* sql : SELECTS) {
            auto stmt = must(plain->prepare(sql), "prepare floor");
            must(stmt.bind_all(std::string("account.7"), conversation_id), "bind floor");
            while (must(stmt.step(), "step floor") == storage::Step::Row) {
                for (int c = 0; c < stmt.column_count(); ++c) bytes += stmt.column_text(c).size();
            }
        }
        return bytes;
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// The page's own rows, selected by key: what a page read cannot do without.
struct PageRows {
    std::vector<std::string> messages;
    std::vector<std::string> runs;
};

PageRows rows_of(const json::Ordered& page) {
    PageRows out;
    for (const auto& m : page.at("messages")) out.messages.push_back(m.at("messageId").get<std::string>());
    for (const auto& r : page.at("runs")) out.runs.push_back(r.at("runId").get<std::string>());
    return out;
}

std::size_t step_all(storage::Statement& stmt) {
    std::size_t bytes = 0;
    while (must(stmt.step(), "step floor") == storage::Step::Row) {
        for (int c = 0; c < stmt.column_count(); ++c) bytes += stmt.column_text(c).size();
    }
    return bytes;
}

std::size_t select_rows(Workspace& w, const PageRows& rows) {
    std::size_t bytes = 0;
    auto message = must(w.plain->prepare("SELECT * FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2"),
                        "prepare floor");
    for (const std::string& id : rows.messages) {
        message.reset();
        must(message.bind_all(std::string("account.7"), id), "bind floor");
        bytes += step_all(message);
    }
    static const char* const BY_RUN[] = {
        "SELECT * FROM ruvek_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        "SELECT * FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND run_id = ?2",
        "SELECT * FROM ruvek_receipts WHERE owner_account_ref = ?1 AND run_id = ?2",
        "SELECT * FROM ruvek_run_iterations WHERE owner_account_ref = ?1 AND run_id = ?2",
    };
    for (const char* sql : BY_RUN) {
        auto stmt = must(w.plain->prepare(sql), "prepare floor");
        for (const std::string& id : rows.runs) {
            stmt.reset();
            must(stmt.bind_all(std::string("account.7"), id), "bind floor");
            bytes += step_all(stmt);
        }
    }
    return bytes;
}

// Times `product` and then `floor` in each iteration; the medians and
// their ratio as counters.
template <class Product, class Floor>
void beside_floor(benchmark::State& st, Product product, Floor floor_read) {
    std::vector<double> product_ms, floor_ms;
    for (auto _ : st) {
        const auto start = Clock::now();
        product();
        const auto between = Clock::now();
        benchmark::DoNotOptimize(floor_read());
        const auto end = Clock::now();
        product_ms.push_back(ms(between - start));
        floor_ms.push_back(ms(end - between));
    }
    const double floor = median(floor_ms);
    if (floor <= 0) {
        st.SkipWithError("the floor took no measurable time");
        return;
    }
    st.counters["product_ms"] = median(product_ms);
    st.counters["floor_ms"] = floor;
    st.counters["ratio"] = median(product_ms) / floor;
    st.counters["turns"] = static_cast<double>(st.range(0));
    st.counters["product_ms_per_turn"] = median(product_ms) / static_cast<double>(st.range(0));
}

void BM_ReadConversation_Whole(benchmark::State& st) {
    Workspace& w = workspace();
    const std::string id = w.conversation(static_cast<int>(st.range(0)));
    beside_floor(
        st,
        [&] {
            auto read = ruvek::commands::read_ruvek_conversation(*w.state, id, std::nullopt);
            if (!read) die("read: " + read.error());
            benchmark::DoNotOptimize(read->dump().size());
        },
        [&] { return w.select_tables(id); });
}

void BM_ReadConversation_Page(benchmark::State& st) {
    Workspace& w = workspace();
    const std::string id = w.conversation(static_cast<int>(st.range(0)));
    const PageRows rows = rows_of(must(ruvek::commands::read_ruvek_conversation(*w.state, id, PAGE_TURNS), "read"));
    beside_floor(
        st,
        [&] {
            auto read = ruvek::commands::read_ruvek_conversation(*w.state, id, PAGE_TURNS);
            if (!read) die("read: " + read.error());
            benchmark::DoNotOptimize(read->dump().size());
        },
        [&] { return select_rows(w, rows); });
    st.counters["page_messages"] = static_cast<double>(rows.messages.size());
}

// The page before the user message of the middle turn.
void BM_ReadConversation_Earlier(benchmark::State& st) {
    Workspace& w = workspace();
    const std::string id = w.conversation(static_cast<int>(st.range(0)));
    const auto all = must(w.store->messages(id), "messages");
    std::string cursor;
    for (std::size_t at = all.size() / 2; at < all.size() && cursor.empty(); ++at)
        if (all[at].role == "user") cursor = all[at].message_id;
    const PageRows rows =
        rows_of(must(ruvek::commands::read_ruvek_conversation(*w.state, id, PAGE_TURNS, cursor), "read"));
    beside_floor(
        st,
        [&] {
            auto read = ruvek::commands::read_ruvek_conversation(*w.state, id, PAGE_TURNS, cursor);
            if (!read) die("read: " + read.error());
            benchmark::DoNotOptimize(read->dump().size());
        },
        [&] { return select_rows(w, rows); });
    st.counters["page_messages"] = static_cast<double>(rows.messages.size());
}

void BM_RunHistory_Whole(benchmark::State& st) {
    Workspace& w = workspace();
    const std::string id = w.conversation(static_cast<int>(st.range(0)));
    const ruvek::types::RuvekRun run = w.queued_turn(id);
    const auto settings = must(w.store->settings_for_run(run.run_id), "settings");
    beside_floor(
        st,
        [&] {
            auto history = must(w.store->messages_for_run_history(run), "history");
            auto window = must(ruvek::runtime::provider_history(history, settings.context_recent_iterations,
                                                                settings.context_tool_output_chars),
                               "window");
            benchmark::DoNotOptimize(window.messages.size());
        },
        [&] { return w.select_tables(id); });
    must(w.store->cancel_run(run.run_id), "cancel");
}

void BM_RunHistory_Window(benchmark::State& st) {
    Workspace& w = workspace();
    const std::string id = w.conversation(static_cast<int>(st.range(0)));
    const ruvek::types::RuvekRun run = w.queued_turn(id);
    ruvek::runtime::RuvekRuntime runtime(*w.store);
    std::uint64_t elided = 0;
    // The floor: the rows of the messages the window sends.
    const auto settings = must(w.store->settings_for_run(run.run_id), "settings");
    PageRows window;
    for (const auto& m : must(w.store->run_history(run, settings.context_recent_iterations), "window").recent)
        window.messages.push_back(m.message_id);
    beside_floor(
        st,
        [&] {
            auto request = must(runtime.provider_request(run, true, std::nullopt, std::nullopt), "request");
            elided = request.elided_messages;
            benchmark::DoNotOptimize(request.request.messages.size());
        },
        [&] { return select_rows(w, window); });
    st.counters["elided_messages"] = static_cast<double>(elided);
    must(w.store->cancel_run(run.run_id), "cancel");
}

}  // namespace

// 5 turns are 10 messages and 5,000 turns 10,000: a page at both, beside
// each other, must cost alike; the whole read at each length must grow as
// the length does (its cost a message flat from 100 to 10,000 messages).
BENCHMARK(BM_ReadConversation_Whole)->Arg(5)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadConversation_Page)->Arg(5)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ReadConversation_Earlier)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_RunHistory_Whole)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_RunHistory_Window)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(7);
