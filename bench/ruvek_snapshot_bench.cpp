// What the fenced snapshot command costs against its floor, in one run, on
// an account with 1,000 conversations and 10,000 sealed messages: the
// command (transition lock, authority read, session check against the
// keyring, a whole store opening with its verification of every sealed
// value, the snapshot, the closing authority check) and the floor, the
// store's own snapshot on a store opened once. The keyring is a private
// gnome-keyring on a private D-Bus session, started as the tests start it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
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

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_snapshot_bench: %s\n", what.c_str());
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

constexpr int CONVERSATIONS = 1'000;
constexpr int MESSAGES_PER_CONVERSATION = 10;

// One workspace for the whole run, signed in to account 7 and filled once.
struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::optional<ruvek::store::RuvekStore> open_store;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        dir.emplace(must(test::TempDir::create("talix-ruvek-snapshot-bench"), "temp dir"));
        const auto root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "initialise workspace");
        {
            auto db = must(workspace::open_database(root), "open database");
            must(test::sign_in_workspace_account(db, 7, std::chrono::hours(24)), "sign-in");
        }
        state = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        open_store.emplace(must(state->open_store_for_authority({"account.7", 7, 1}), "open store"));
        fill();
    }

    void fill() {
        ruvek::store::RuvekStore& store = *open_store;
        auto tx = must(storage::Transaction::begin(store.connection()), "begin");
        for (int c = 0; c < CONVERSATIONS; ++c) {
            auto summary = must(store.create_conversation("Conversation " + std::to_string(c)), "conversation");
            for (int m = 0; m < MESSAGES_PER_CONVERSATION; ++m) {
                must(store.insert_message(summary.conversation_id, std::nullopt, std::nullopt,
                                          m % 2 == 0 ? "user" : "assistant",
                                          "Message " + std::to_string(m) + " of conversation " + std::to_string(c),
                                          "completed", json::Value::object()),
                     "message");
            }
        }
        must(tx.commit(), "commit");
    }
};

Workspace& workspace_once() {
    static Workspace w;
    return w;
}

void BM_ReadRuvekRuntimeSnapshotCommand_RealKeyring(benchmark::State& st) {
    Workspace& w = workspace_once();
    for (auto _ : st) {
        auto snapshot = ruvek::commands::read_ruvek_runtime_snapshot(*w.state);
        if (!snapshot) die("command: " + snapshot.error());
        benchmark::DoNotOptimize(snapshot);
    }
}

void BM_StoreSnapshotOnOpenStore_Floor(benchmark::State& st) {
    Workspace& w = workspace_once();
    for (auto _ : st) {
        auto snapshot = w.open_store->snapshot();
        if (!snapshot) die("snapshot: " + snapshot.error());
        benchmark::DoNotOptimize(snapshot);
    }
}

}  // namespace

BENCHMARK(BM_ReadRuvekRuntimeSnapshotCommand_RealKeyring)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoreSnapshotOnOpenStore_Floor)->Unit(benchmark::kMillisecond)->Iterations(5);
