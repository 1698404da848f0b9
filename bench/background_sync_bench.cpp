// The background peer sync pass (what the start-up thread runs every 30
// seconds with a trusted phone paired) on a real signed-in workspace and
// the real OS keyring (a private gnome-keyring), with nothing new to
// publish, as an idle minute runs it twice:
//   BM_IdleBackgroundPass/0        the floor: an empty account
//   BM_IdleBackgroundPass/N        N delivered outbox items, N delivered
//                                  artifact outbox items, N published
//                                  projects and N ledger events the phone
//                                  has acknowledged
//   BM_IdleBackgroundPassRead/N    the same pass made to read all the same
//                                  (the last quiet pass forgotten first), as
//                                  every pass with a phone read before it was
//                                  remembered and as the pass after any
//                                  write still reads
//   BM_FullPublishPass/N           the same account with every domain's
//                                  export run in full, as every background
//                                  pass ran them before the export gate
// (messages_outbox_bench's BM_OutboxLoad is the whole outbox read the
// pending check made on every pass before it asked the index.)
// Each size has its own workspace, built once and switched to by its root;
// one untimed pass first, since a process remembers the export marks of one
// workspace at a time, and the phone then catches up with what it
// published. Run with --benchmark_enable_random_interleaving to interleave
// the sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "must.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/outbound/trigger.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/projects.h"

namespace {

using namespace talix;
using talix::bench::give_up;
using talix::bench::must;
using ondova::outbound::PeerSyncTrigger;

constexpr std::int64_t ACCOUNT = 7;
constexpr std::string_view OWNER = "account.7";

// Inserts a row into `table` with `values`; every other NOT NULL column
// without a default gets a filler of its type.
void insert_row(storage::Connection& db, const std::string& table, const std::map<std::string, std::string>& values) {
    struct Column {
        std::string name;
        std::string type;
        bool required;
    };
    const auto columns = must(db.query_all(
        "SELECT name, type, \"notnull\" = 1 AND dflt_value IS NULL FROM pragma_table_info(?1)",
        [](const storage::Statement& row) {
            return Column{row.column_text(0), row.column_text(1), row.column_int64(2) != 0};
        },
        table));
    std::string names;
    std::string literals;
    for (const auto& column : columns) {
        std::string literal;
        if (auto given = values.find(column.name); given != values.end())
            literal = given->second;
        else if (column.required)
            literal = column.type.find("INT") != std::string::npos ? "1" : "'filler'";
        else
            continue;
        names += (names.empty() ? "" : ", ") + column.name;
        literals += (literals.empty() ? "" : ", ") + literal;
    }
    must(db.exec("INSERT INTO " + table + " (" + names + ") VALUES (" + literals + ")"));
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct Keyring {
    std::unique_ptr<test::KeyringSession> session;
    Keyring() {
        auto started = test::KeyringSession::start();
        if (!started) give_up(started.error());
        session = std::move(*started);
    }
};

// One signed-in workspace with `size` items of each kind and a trusted phone.
struct Workspace {
    std::optional<test::TempDir> dir;

    explicit Workspace(std::int64_t size) {
        static Keyring keyring;
        auto made = test::TempDir::create("background-sync-bench");
        if (!made) give_up(made.error());
        dir.emplace(std::move(*made));
        must(workspace::initialize_workspace_at(dir->path()));
        auto db = must(workspace::open_database(dir->path()));
        must(test::sign_in_workspace_account(db, ACCOUNT));
        ondova::identity::OsOndovaSigningKeyStore store;
        const auto identity = must(ondova::identity::ensure_ondova_installation_identity_with_store(db, store));
        insert_row(db, "ondova_trusted_devices",
                   {{"owner_account_ref", quoted(std::string(OWNER))}, {"trust_id", "'trust.phone'"},
                    {"device_id", "'device.ondova.phone'"}, {"public_key_id", "'key.phone'"},
                    {"public_key_thumbprint", "'thumbprint.phone'"}, {"state", "'trusted'"}});
        must(db.exec("BEGIN IMMEDIATE"));
        for (std::int64_t n = 0; n < size; ++n) {
            const std::string i = std::to_string(n);
            for (const std::string_view kind : {"desktop-outbox", "desktop-artifact-outbox"})
                insert_row(db, "ondova_continuity_receipts",
                           {{"owner_account_ref", quoted(std::string(OWNER))},
                            {"receipt_id", quoted("receipt." + std::string(kind) + "." + i)},
                            {"kind", quoted(std::string(kind))}, {"status", "'delivered'"},
                            {"device_id", quoted(identity.device_id)}});
            insert_row(db, "ondova_continuity_ledger",
                       {{"owner_account_ref", quoted(std::string(OWNER))}, {"event_id", quoted("event.bench." + i)},
                        {"origin_product", "'talix'"}, {"stream_id", "'stream.artifacts.account.7'"},
                        {"stream_sequence", std::to_string(n + 1)}});
            workspace::ProjectProfile project;
            project.id = "project.bench." + i;
            project.name = "Project " + i;
            project.kind = "local";
            project.status = "active";
            project.owner_account_ref = std::string(OWNER);
            project.origin_device_id = project.source_device_id = identity.device_id;
            project.updated_at = "2026-01-01T00:00:00Z";
            must(workspace::upsert_project(db, project));
        }
        if (size > 0)
            insert_row(db, "ondova_continuity_cursors",
                       {{"owner_account_ref", quoted(std::string(OWNER))}, {"device_id", "'device.ondova.phone'"},
                        {"stream_id", "'stream.artifacts.account.7'"}, {"last_sequence", std::to_string(size)}});
        must(db.exec("COMMIT"));
    }
};

Workspace& workspace_of(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Workspace>> made;
    auto& slot = made[size];
    if (!slot) slot = std::make_unique<Workspace>(size);
    return *slot;
}

ondova::outbound::PeerSyncSteps quiet_steps() {
    auto steps = ondova::outbound::production_peer_sync_steps();
    steps.doorbell = nullptr;
    // No Velmarr runtime is installed here, so the message drain returns
    // before it looks and notes nothing; these workspaces hold no dispatch,
    // and the program's drain notes that it found none at their marks.
    steps.drain_found_nothing_at = [](const std::string&, const storage::CommitMark&) { return true; };
    return steps;
}

void pass(PeerSyncTrigger trigger, const ondova::outbound::PeerSyncSteps& steps) {
    auto rang = ondova::outbound::run_peer_sync(trigger, std::nullopt, steps);
    if (!rang) give_up(rang.error());
    if (*rang) give_up("nothing should ring");
}

// The phone has pulled what the first pass published: its cursors stand at
// the head of every desktop stream, as a phone that keeps up leaves them
// (one that stays behind is rung on every pass by design).
void phone_caught_up(std::int64_t size) {
    auto db = must(workspace::open_database(workspace_of(size).dir->path()));
    must(db.exec(
        "INSERT OR REPLACE INTO ondova_continuity_cursors (owner_account_ref, device_id, stream_id, last_sequence, "
        "updated_at) SELECT owner_account_ref, 'device.ondova.phone', stream_id, MAX(stream_sequence), "
        "'2026-01-01T00:00:00Z' FROM ondova_continuity_ledger WHERE origin_product = 'talix' GROUP BY "
        "owner_account_ref, stream_id"));
}

void use(test::ScopedEnv& env, std::int64_t size) {
    env.set("TALIX_OS_WORKSPACE_ROOT", workspace_of(size).dir->path().string());
}

// Background passes on a caught-up phone; `forget` forgets the last quiet
// pass before each, so that each reads.
void idle_passes(benchmark::State& state, bool forget) {
    test::ScopedEnv env;
    use(env, state.range(0));
    const auto steps = quiet_steps();
    // The first pass publishes the projects and takes the marks.
    pass(PeerSyncTrigger::Background, steps);
    phone_caught_up(state.range(0));
    for (auto _ : state) {
        if (forget) ondova::outbound::forget_quiet_background_pass();
        pass(PeerSyncTrigger::Background, steps);
    }
    state.counters["items"] = static_cast<double>(state.range(0));
}

void BM_IdleBackgroundPass(benchmark::State& state) { idle_passes(state, false); }
void BM_IdleBackgroundPassRead(benchmark::State& state) { idle_passes(state, true); }

void BM_FullPublishPass(benchmark::State& state) {
    test::ScopedEnv env;
    use(env, state.range(0));
    const auto steps = quiet_steps();
    pass(PeerSyncTrigger::Background, steps);
    for (auto _ : state) pass(PeerSyncTrigger::SyncNow, steps);
    state.counters["items"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_IdleBackgroundPass)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleBackgroundPassRead)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullPublishPass)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
