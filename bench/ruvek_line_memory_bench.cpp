// The memory following the line a conversation shows, at 10 and at 2,000
// conversations of 50 messages each (500 and 100,000 messages), each
// conversation with a profile fact the memory took from its first message
// and 50 other memory records beside it: a line change's follow (another
// version of the first conversation's first message shown, then the follow
// that retires or brings back its fact) and a start's follow with that one
// conversation marked, each beside the floor both run inside, the account's
// store opened under its fence with nothing done in it. The production
// memory and assistant states over a private gnome-keyring on a private
// D-Bus session; every message sealed as the store seals it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "keyring_bench.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "memory/ledger/reads.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/commands/run_memory.h"
#include "ruvek/integration.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using accounts::authority::ActiveAccountAuthority;
using bench::die;
using bench::must;

constexpr int MESSAGES_PER_CONVERSATION = 50;
constexpr int OTHER_RECORDS_PER_CONVERSATION = 50;

struct World {
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    std::int64_t account_id = 0;
    std::string account_ref;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek;
    std::string conversation;
    std::string original;  // the first message, whose words the fact was taken from
    std::string edited;    // its other version, which states nothing
    bool original_shown = false;
};

template <class F>
auto in_store(World& world, F&& operation) {
    return world.ruvek->with_active_store(std::forward<F>(operation));
}

std::string queued_question(Result<ruvek::types::RuvekTurnPreparation> prepared, World& world, const char* what) {
    const auto made = must(std::move(prepared), what);
    const ruvek::types::RuvekRun& run = std::get<ruvek::types::QueuedRun>(made).run;
    must(in_store(world, [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
             return store.cancel_run(run.run_id);
         }),
         "end the run");
    world.conversation = run.conversation_id;
    return run.requester_message_id;
}

void capture(World& world, const std::string& conversation, const std::string& message, const std::string& words) {
    const auto captured = must(memory::commands::capture_node_under_authority(
                                   *world.memory, world.account_ref, "ruvek", conversation, message, std::nullopt,
                                   std::string(memory::commands::RUVEK_USER_MESSAGE_SOURCE), words, {}),
                               "capture");
    if (captured.status != memory::node::NodeCaptureStatus::Captured) die("not captured: " + captured.reason);
}

// The other conversations, their messages sealed under the store's own key
// and written in one transaction; the first user message of each states a
// task the memory takes as a fact of that conversation.
void add_conversations(World& world, int conversations) {
    const std::string path = world.ruvek->database_path().string();
    ondova::crypto::OsContinuityKeyStore keys;
    ondova::crypto::OperationKeyCache cache(keys);
    const ruvek::cipher::TalixRuvekFieldCipher plain(path, keys);
    const ruvek::cipher::KeyedRuvekFieldCipher cipher(plain, cache);
    auto db = must(storage::Connection::open(path), "open the store file");
    must(db.apply_recipe(), "recipe");
    must(db.exec("BEGIN IMMEDIATE"), "begin");
    auto insert = must(db.prepare("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                  " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
                                  " VALUES (?1, ?2, ?3, ?4, '', 'completed', '{}', '2027-01-01T00:00:00Z', ?5, ?6)"),
                       "prepare");
    for (int c = 1; c < conversations; ++c) {
        const std::string id = fmt::format("ruvek.conversation.bench.{}", c);
        must(db.execute("INSERT INTO ruvek_conversations (owner_account_ref, conversation_id, title, status,"
                        " created_at, updated_at, title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open',"
                        " '2027-01-01T00:00:00Z', '2027-01-01T00:00:00Z', ?3)",
                        world.account_ref, id,
                        must(ruvek::store::seal_json(cipher, world.account_ref, "conversation", id, "title",
                                                     ruvek::store::ConversationPayload{.title = "Chores"}),
                             "seal title")),
             "conversation");
        for (int m = 0; m < MESSAGES_PER_CONVERSATION; ++m) {
            const std::string message = fmt::format("ruvek.message.bench.{}.{}", c, m);
            const bool user = m % 2 == 0;
            const std::string words =
                m == 0 ? fmt::format("My task is to water plant number {}.", c)
                       : fmt::format("Message {} of conversation {} with a few words of ordinary text", m, c);
            const std::string sealed = must(
                ruvek::store::seal_json(cipher, world.account_ref, "message", message, "payload",
                                        ruvek::store::MessagePayload{.content = words, .metadata = json::Value::object()}),
                "seal message");
            insert.reset();
            must(insert.bind_all(world.account_ref, message, id, user ? "user" : "assistant", sealed, 10 * (m + 1)),
                 "bind");
            must(insert.run(), "insert");
        }
    }
    must(db.exec("COMMIT"), "commit");
    for (int c = 1; c < conversations; ++c)
        capture(world, fmt::format("ruvek.conversation.bench.{}", c), fmt::format("ruvek.message.bench.{}.0", c),
                fmt::format("My task is to water plant number {}.", c));
}

// The memory's other records: copies of one plain record under other ids.
void add_other_records(World& world, int count) {
    auto ledger = must(storage::Connection::open(
                           (world.root / "system" / "memory" / "accounts" / world.account_ref / "talix.db").string()),
                       "open the ledger");
    must(ledger.apply_recipe(), "recipe");
    const std::string seed = must(ledger.query_one("SELECT memory_id FROM memory_records LIMIT 1",
                                                   [](const storage::Statement& s) { return s.column_text(0); }),
                                  "seed record")
                                 .value_or("");
    if (seed.empty()) die("no record to copy");
    std::string columns(memory::ledger::RECORD_COLUMNS);
    columns = columns.substr(columns.find(',') + 1);  // all but memory_id
    std::string copied = columns;
    copied.replace(copied.find(" thread_id"), 10, " NULL");
    copied.replace(copied.find(" event_id"), 9, " 'event.bench.' || n");
    must(ledger.execute("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < ?1) "
                        "INSERT INTO memory_records (memory_id, " + columns + ") SELECT 'bench.copy.' || n, " +
                            copied + " FROM k, memory_records WHERE memory_id = ?2",
                        count, seed),
         "other records");
}

std::unique_ptr<World> make_world(int conversations, std::int64_t account_id) {
    auto world = std::make_unique<World>();
    world->account_id = account_id;
    world->account_ref = fmt::format("account.{}", account_id);
    world->dir.emplace(must(test::TempDir::create("talix-ruvek-line-memory-bench"), "temp dir"));
    world->root = world->dir->path() / "workspace";
    ::setenv("TALIX_OS_WORKSPACE_ROOT", world->root.c_str(), 1);
    must(workspace::initialize_workspace_at(world->root), "workspace");
    {
        auto database = must(workspace::open_database(world->root), "database");
        must(test::sign_in_workspace_account(database, account_id, std::chrono::hours(24)), "sign-in");
    }
    world->memory = must(memory::commands::MemoryCommandState::production({
                             .memory_root = world->root / "system" / "memory",
                             .database_path = world->root / "system" / "talix.db",
                             .device_id = "device.desk",
                             .runtime_id = "runtime.desk",
                             .session_validator = accounts::validate_memory_account_session_during_transition,
                             .transition_lock = &accounts::authority::transition_lock(),
                             .field_cipher_source = {},
                         }),
                         "memory state");
    must(world->memory->activate_account(account_id), "memory account");
    world->ruvek = must(ruvek::integration::RuvekCommandState::production(world->root, world->memory), "ruvek state");

    // The measured conversation, through the store: its first message
    // states the fact, the others are ordinary, and the first message has
    // an edited version.
    World& w = *world;
    w.original = queued_question(in_store(w, [](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                                     return store.prepare_turn({.content = "My task is to repair the garden fence.",
                                                                .conversation_id = std::nullopt,
                                                                .request_id = "req-first",
                                                                .allow_memory_read = std::nullopt});
                                 }),
                                 w, "first turn");
    capture(w, w.conversation, w.original, "My task is to repair the garden fence.");
    for (int m = 1; m < MESSAGES_PER_CONVERSATION / 2; ++m) {
        (void)queued_question(in_store(w, [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                                  return store.prepare_turn({.content = fmt::format("Ordinary message {}", m),
                                                             .conversation_id = w.conversation,
                                                             .request_id = fmt::format("req-{}", m),
                                                             .allow_memory_read = std::nullopt});
                              }),
                              w, "turn");
    }
    w.edited = queued_question(in_store(w, [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                                   return store.prepare_edit(w.conversation, w.original, "Thanks for the help.",
                                                             "req-edit");
                               }),
                               w, "edit");
    add_conversations(w, conversations);
    add_other_records(w, conversations * OTHER_RECORDS_PER_CONVERSATION);
    {
        auto ledger = must(storage::Connection::open(
                               (w.root / "system" / "memory" / "accounts" / w.account_ref / "talix.db").string()),
                           "open the ledger");
        const auto facts = must(ledger.query_one("SELECT COUNT(*) FROM memory_records WHERE memory_id LIKE"
                                                 " 'profile_fact:%' AND tombstone = 0",
                                                 [](const storage::Statement& row) { return row.column_int64(0); }),
                                "count facts")
                               .value_or(0);
        if (facts != conversations) die(fmt::format("{} facts for {} conversations", facts, conversations));
    }
    // Settled: the edit followed, the first opening's checks of the new
    // rows done.
    must(in_store(w,
                  [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority& authority) {
                      return ruvek::commands::follow_shown_line(w.memory, store, authority.owner_account_ref,
                                                                std::nullopt);
                  }),
         "settle");
    return world;
}

World& world(int conversations) {
    static std::map<int, std::unique_ptr<World>> worlds;
    static const bool keyring = (bench::start_private_keyring(), true);
    (void)keyring;
    auto& slot = worlds[conversations];
    if (!slot) slot = make_world(conversations, 7 + static_cast<std::int64_t>(worlds.size()));
    ::setenv("TALIX_OS_WORKSPACE_ROOT", slot->root.c_str(), 1);
    return *slot;
}

// The line changes while the clock is stopped: the other version of the
// first message is shown, which marks the conversation.
void change_line(benchmark::State& state, World& w) {
    state.PauseTiming();
    const std::string shown = w.original_shown ? w.edited : w.original;
    must(in_store(w,
                  [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                      return store.show_message_version(w.conversation, shown);
                  }),
         "show a version");
    w.original_shown = !w.original_shown;
    state.ResumeTiming();
}

void count_facts(benchmark::State& state, World& w, std::int64_t changed, std::int64_t iterations) {
    state.counters["conversations"] = static_cast<double>(state.range(0));
    state.counters["messages"] = static_cast<double>(state.range(0) * MESSAGES_PER_CONVERSATION);
    state.counters["facts_changed_per_follow"] =
        iterations > 0 ? static_cast<double>(changed) / static_cast<double>(iterations) : 0.0;
    const auto marked = must(in_store(w,
                                      [](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                                          return store.memory_follow_marks();
                                      }),
                             "marks");
    if (!marked.empty()) die("a follow left a mark");
}

// Each iteration changes the line, then times the follow: of that
// conversation (`conversation`), or of the marked ones (none).
void follow_each_change(benchmark::State& state, const std::optional<std::string>& conversation) {
    World& w = world(static_cast<int>(state.range(0)));
    std::int64_t changed = 0;
    std::int64_t iterations = 0;
    for (auto _ : state) {
        change_line(state, w);
        changed += must(in_store(w,
                                 [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority& authority) {
                                     return ruvek::commands::follow_shown_line(
                                         w.memory, store, authority.owner_account_ref,
                                         conversation);
                                 }),
                        "follow");
        ++iterations;
    }
    if (changed != iterations) die("a follow changed no fact");
    count_facts(state, w, changed, iterations);
}

// An edit's follow, as the edit command runs it after the line's commit.
void BM_LineChangeFollow(benchmark::State& state) {
    follow_each_change(state, world(static_cast<int>(state.range(0))).conversation);
}

// The start's follow, as the account's binding runs it: the store opened,
// the marked conversation followed.
void BM_StartFollow(benchmark::State& state) { follow_each_change(state, std::nullopt); }

// A start with nothing marked: it looks at no conversation.
void BM_StartNothingMarked(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::int64_t changed =
            must(in_store(w,
                          [&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority& authority) {
                              return ruvek::commands::follow_shown_line(w.memory, store, authority.owner_account_ref,
                                                                        std::nullopt);
                          }),
                 "start follow");
        if (changed != 0) die("a start with nothing marked changed a fact");
    }
    count_facts(state, w, 0, 0);
}

// The floor: the account's store opened under its fence, nothing done.
void BM_FloorStoreOpened(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto marks = must(in_store(w,
                                         [](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                                             return store.memory_follow_marks();
                                         }),
                                "opening");
        benchmark::DoNotOptimize(marks);
    }
    state.counters["conversations"] = static_cast<double>(state.range(0));
}

// Every figure of the small history first, then of the large one: an
// account's states are not taken up again once another account was
// signed in after them.
BENCHMARK(BM_FloorStoreOpened)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LineChangeFollow)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartFollow)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartNothingMarked)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorStoreOpened)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LineChangeFollow)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartFollow)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartNothingMarked)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
