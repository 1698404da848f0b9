// What a long conversation file's import costs the rest of the chat, in one
// run: a 60 MB file (600 messages of 100,000 characters, distinct words)
// imported through the import command, while another thread reads the
// newest page of another conversation (25 turns) through the read command
// again and again until the import ends; beside its floor, the same reads
// with no import under way. The account is signed in with the real keyring
// (a private gnome-keyring on a private D-Bus session, started as the tests
// start it).
// Counters: import_s, the import's time; reads, read_max_ms and
// read_median_ms, the reads during the import and their longest and median
// wait, and reads_over_100ms; floor_max_ms and floor_median_ms, the same
// number of reads alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "must.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

using bench::give_up;

// The value of `result`, or the benchmark stops saying what failed.
template <class T>
T must(Result<T> result, const char* what) {
    if (!result) give_up(std::string(what) + ": " + result.error());
    return std::move(*result);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int FILE_MESSAGES = 600;
constexpr std::size_t MESSAGE_CHARACTERS = 100000;
constexpr int OTHER_TURNS = 25;

ruvek::types::ProviderChatResponse answer(const std::string& content) {
    return {.provider = "openai", .model = "gpt-4.1-mini", .content = content, .tool_calls = {},
            .response_id = std::string("resp-bench"), .reported_model = std::nullopt,
            .usage = json::Value{{"total_tokens", 120}}};
}

// A message of MESSAGE_CHARACTERS characters of words no other message has.
std::string distinct_words(int message) {
    std::string out;
    out.reserve(MESSAGE_CHARACTERS + 16);
    for (int word = 0; out.size() < MESSAGE_CHARACTERS; ++word)
        out += "w" + std::to_string(message) + "x" + std::to_string(word) + " ";
    out.resize(MESSAGE_CHARACTERS);
    return out;
}

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::string other;
    std::filesystem::path file;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        dir.emplace(must(test::TempDir::create("talix-ruvek-import-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        if (auto made = workspace::initialize_workspace_at(root); !made) give_up("initialise workspace: " + made.error());
        {
            auto db = must(workspace::open_database(root), "open database");
            if (auto in = test::sign_in_workspace_account(db, 7, std::chrono::hours(24)); !in) give_up("sign-in");
        }
        state = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        auto store = must(state->open_store_for_authority({"account.7", 7, 1}), "open store");
        other = must(store.create_conversation("The other conversation"), "conversation").conversation_id;
        for (int t = 0; t < OTHER_TURNS; ++t) {
            const auto prepared = must(store.prepare_turn({.content = "Question " + std::to_string(t) + "?",
                                                           .conversation_id = other,
                                                           .request_id = "req-import-bench-" + std::to_string(t),
                                                           .allow_memory_read = std::nullopt}),
                                       "turn");
            const auto& run = std::get<ruvek::types::QueuedRun>(prepared).run;
            if (!store.claim_run(run.run_id)) give_up("claim");
            const std::string text = "Answer " + std::to_string(t) + ": the tide turns at six.";
            if (!store.complete_assistant_run(run.run_id, answer(text), text)) give_up("complete");
        }
        file = dir->path() / "long.json";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << R"({"format":"talix-os.ruvek-conversation","version":1,"conversation":{"conversationId":"c-long",)"
            << R"("title":"A long file","createdAt":"2026-03-01T09:00:00.000Z"},"messageCount":)" << FILE_MESSAGES
            << R"(,"runs":[],"toolCalls":[],"messages":[)";
        for (int i = 0; i < FILE_MESSAGES; ++i) {
            out << (i ? "," : "") << R"({"messageId":"m)" << i << R"(","runId":null,"role":")"
                << (i % 2 ? "assistant" : "user") << R"(","content":")" << distinct_words(i)
                << R"(","status":"completed","metadata":{},"createdAt":"2026-03-01T09:00:00.000Z"})";
        }
        out << "]}";
    }

    double read_other() {
        const auto start = Clock::now();
        auto read = ruvek::commands::read_ruvek_conversation(*state, other, OTHER_TURNS);
        if (!read) give_up("read: " + read.error());
        benchmark::DoNotOptimize(read->dump().size());
        return ms(Clock::now() - start);
    }
};

void BM_Import60MB_ReadBeside(benchmark::State& st) {
    Workspace w;
    for (auto _ : st) {
        std::atomic<bool> done{false};
        std::optional<Result<json::Ordered>> imported;
        const auto start = Clock::now();
        Clock::time_point ended;
        std::jthread importer([&] {
            imported.emplace(ruvek::commands::import_ruvek_conversation(
                *w.state, nullptr, {.path = w.file.string(), .import_id = std::nullopt}));
            ended = Clock::now();
            done = true;
        });
        std::vector<double> during;
        while (!done) during.push_back(w.read_other());
        importer.join();
        if (std::getenv("TALIX_BENCH_PRINT_READS"))
            for (std::size_t i = 0; i < during.size(); ++i) std::fprintf(stderr, "read %zu: %.1f ms\n", i, during[i]);
        if (!*imported) give_up("import: " + imported->error());
        std::vector<double> floor;
        for (std::size_t i = 0; i < std::max<std::size_t>(during.size(), 20); ++i) floor.push_back(w.read_other());
        st.counters["import_s"] = ms(ended - start) / 1000.0;
        st.counters["reads"] = static_cast<double>(during.size());
        st.counters["read_max_ms"] = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
        st.counters["read_median_ms"] = median(during);
        // The longest waits are a read's own opening checking every sealed
        // value after another connection committed: how many reads paid it.
        st.counters["reads_over_100ms"] =
            static_cast<double>(std::count_if(during.begin(), during.end(), [](double d) { return d > 100; }));
        st.counters["floor_max_ms"] = *std::max_element(floor.begin(), floor.end());
        st.counters["floor_median_ms"] = median(floor);
    }
}

}  // namespace

BENCHMARK(BM_Import60MB_ReadBeside)->Unit(benchmark::kSecond)->Iterations(1);
