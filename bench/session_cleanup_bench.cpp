// Session cleanup costs against the real OS keyring (a private gnome-keyring
// on a private bus, never the user's) and the loopback HTTPS stand-in of the
// account service. Side by side: a staging slot reservation with 0, 16 and
// 31 slots taken against its floor (32 plain keyring reads of the slots plus
// one empty BEGIN IMMEDIATE/COMMIT on the coordination database), and a
// retry pass over 100 owed rows against 100 sequential plain-libcurl logouts
// to the same stand-in; then the pass against a slow (20 ms per logout) and
// an unreachable service.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_slots.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/issued_session.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using namespace talix::session_cleanup;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "session_cleanup_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::unique_ptr<test::AccountServiceStandin> service;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto standin = test::AccountServiceStandin::start();
        if (!standin) die(standin.error());
        service = std::move(*standin);
        auto made = test::TempDir::create("session-cleanup-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        env.unset("LOCALAPPDATA");
        env.set("XDG_STATE_HOME", dir->file("state"));
        env.set("TALIX_ACCOUNT_SERVICE_URL", service->base_url());
        env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", service->ca_file().string());
        root = dir->path() / "workspace";
        std::filesystem::create_directories(root / "system");
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        if (auto r = workspace::create_core_tables(*db); !r) die(r.error());
    }
};

World& world() {
    static World instance;
    return instance;
}

AccountSessionCleanupStagingRecord record(const std::string& token) {
    return {BoundToken{*account_session_cleanup_ref(7, token), "sign_out", 7, SecretString(std::string_view(token))}};
}

void clear_slots() {
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot)
        (void)account_session_cleanup_staging_entry(slot)->delete_credential();
}

void BM_SlotReservation(benchmark::State& state) {
    world();
    clear_slots();
    const int taken = static_cast<int>(state.range(0));
    for (int i = 0; i < taken; ++i)
        if (!reserve_account_session_cleanup_staging_slot(record("taken" + std::to_string(i)), false)) die("setup");
    const auto probe = record("probe");
    for (auto _ : state) {
        auto slot = reserve_account_session_cleanup_staging_slot(probe, false);
        if (!slot) die(slot.error());
        state.PauseTiming();
        (void)delete_account_session_cleanup_staging_slot(*slot, probe);
        state.ResumeTiming();
    }
    clear_slots();
}
BENCHMARK(BM_SlotReservation)->Arg(0)->Arg(16)->Arg(31)->Unit(benchmark::kMillisecond);

void BM_SlotReservationFloor(benchmark::State& state) {
    world();
    clear_slots();
    auto db = open_account_session_cleanup_staging_coordination();
    if (!db) die(db.error());
    for (auto _ : state) {
        for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
            auto entry = keyring::linux::Entry::create(STAGING_SERVICE, "slot:" + std::to_string(slot));
            if (!entry) die("entry");
            benchmark::DoNotOptimize(entry->get_password());
        }
        if (!db->exec("BEGIN IMMEDIATE") || !db->exec("COMMIT")) die("transaction");
    }
}
BENCHMARK(BM_SlotReservationFloor)->Unit(benchmark::kMillisecond);

// 100 owed rows, each with its escrow and backup.
void owe(int rows) {
    auto db = workspace::open_database(world().root);
    if (!db) die(db.error());
    for (int i = 0; i < rows; ++i) {
        const auto session = test::issued_session_record(world().service->issue_session(7));
        if (auto r = persist_account_session_cleanup_without_revocation(*db, session, "sign_out"); !r) die(r.error());
    }
}

void BM_RetryPass100(benchmark::State& state) {
    const std::string mode = state.range(0) == 0 ? "fast" : state.range(0) == 1 ? "slow" : "unreachable";
    world();
    test::ScopedEnv env;
    if (mode == "unreachable") env.set("TALIX_ACCOUNT_SERVICE_URL", "https://127.0.0.1:9");
    for (auto _ : state) {
        state.PauseTiming();
        owe(100);
        if (mode == "slow")
            for (int i = 0; i < 100; ++i)
                world().service->fail_next(test::AccountServiceStandin::Route::logout,
                                           test::AccountServiceStandin::Fault::delay_by(std::chrono::milliseconds(20)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(retry_pending_account_session_cleanups(world().root));
        state.PauseTiming();
        // Settle what an unreachable service left owed before the next round.
        if (mode == "unreachable") {
            env.restore();
            (void)retry_pending_account_session_cleanups(world().root);
            env.set("TALIX_ACCOUNT_SERVICE_URL", "https://127.0.0.1:9");
        }
        state.ResumeTiming();
    }
    state.SetLabel(mode);
}
BENCHMARK(BM_RetryPass100)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainCurlLogouts100(benchmark::State& state) {
    world();
    const std::string url = world().service->base_url() + "/api/v1/auth/logout";
    const std::string ca = world().service->ca_file().string();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> tokens;
        for (int i = 0; i < 100; ++i) tokens.push_back(world().service->issue_session(7).access_token);
        state.ResumeTiming();
        for (const std::string& token : tokens) {
            CURL* easy = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
            if (curl_easy_perform(easy) != CURLE_OK) die("logout");
            curl_slist_free_all(headers);
            curl_easy_cleanup(easy);
        }
    }
}
BENCHMARK(BM_PlainCurlLogouts100)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
