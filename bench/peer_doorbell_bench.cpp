// The peer sync doorbell against the loopback HTTPS stand-in of the account
// service, with the real OS keyring (a private gnome-keyring) and a real
// signed-in workspace. Side by side in one run: one ring (token read from the
// keyring under the transition lock, one POST, the receipt checked) and its
// floor, a bare libcurl POST of the same body and headers to the same route.
// Then a burst of 100 notify_peer_outbox_enqueued calls: threads started and
// the most alive at once (sampled from /proc/self/task), the time until every
// ring has ended, and the longest wait for the transition lock seen by a
// sign-out-like taker that keeps asking for it during the burst (counters).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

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

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "base/thread.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/outbound.h"
#include "ondova/outbound/production.h"
#include "support/account_service_standin.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using namespace talix::ondova::outbound;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "peer_doorbell_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::unique_ptr<test::AccountServiceStandin> service;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::string device_id;
    std::string access_token;
    std::shared_ptr<AuthenticatedPeerSyncDoorbell> doorbell;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto standin = test::AccountServiceStandin::start("ada@example.com", "correct horse battery", 7);
        if (!standin) die(standin.error());
        service = std::move(*standin);
        auto made = test::TempDir::create("peer-doorbell-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        env.set("TALIX_OS_WORKSPACE_ROOT", dir->path().string());
        env.set("TALIX_ACCOUNT_SERVICE_URL", service->base_url());
        env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", service->ca_file().string());
        if (auto ready = workspace::initialize_workspace_at(dir->path()); !ready) die(ready.error());
        auto db = workspace::open_database(dir->path());
        if (!db) die(db.error());
        if (auto in = test::sign_in_workspace_account(*db, 7); !in) die(in.error());
        const auto issued = service->issue_session(7);
        access_token = issued.access_token;
        if (auto stored = accounts::session::store_account_session(accounts::session::AccountSessionSecret{
                7, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer",
                "2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"});
            !stored)
            die(stored.error());
        ondova::identity::OsOndovaSigningKeyStore store;
        auto identity = ondova::identity::ensure_ondova_installation_identity_with_store(*db, store);
        if (!identity) die(identity.error());
        device_id = identity->device_id;
        if (auto installed = install_production_peer_sync_doorbell(device_id); !installed) die(installed.error());
        doorbell = std::dynamic_pointer_cast<AuthenticatedPeerSyncDoorbell>(installed_peer_sync_doorbell());
        if (!doorbell) die("no doorbell installed");
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_Ring(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto rang = w.doorbell->notify(build_notice(w.device_id, PeerSyncTrigger::SyncNow));
        if (!rang) die(rang.error());
    }
}
BENCHMARK(BM_Ring)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same request as a ring makes, with nothing around it.
void BM_BareDoorbellPost(benchmark::State& state) {
    World& w = world();
    const std::string url = w.service->base_url() + std::string(DOORBELL_PATH);
    const std::string ca = w.service->ca_file().string();
    const std::string authorization = "Authorization: Bearer " + w.access_token;
    for (auto _ : state) {
        const auto notice = build_notice(w.device_id, PeerSyncTrigger::SyncNow);
        auto body = notice_body(notice);
        if (!body) die(body.error());
        const std::string key = "Idempotency-Key: " + notice.client_doorbell_id;
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, authorization.c_str());
        headers = curl_slist_append(headers, key.c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "TALIX-OS/0.1");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(easy) != CURLE_OK) die("bare doorbell post");
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) die("bare doorbell post answered " + std::to_string(status));
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
}
BENCHMARK(BM_BareDoorbellPost)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t outbox_threads_alive() {
    std::size_t alive = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == kernel_thread_name(OUTBOX_DOORBELL_THREAD)) ++alive;
    }
    return alive;
}

void BM_OutboxBurst100(benchmark::State& state) {
    World& w = world();
    constexpr int BURST = 100;
    double peak = 0;
    double longest_lock_wait = 0;
    double rings_ended_ms = 0;
    for (auto _ : state) {
        const std::size_t before = w.service->doorbell_requests().size();
        std::atomic<bool> done{false};
        std::atomic<std::size_t> peak_alive{0};
        std::thread sampler([&] {
            while (!done.load()) {
                peak_alive = std::max(peak_alive.load(), outbox_threads_alive());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::atomic<double> longest{0};
        std::thread sign_out_like([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                auto guard = accounts::authority::transition();
                if (!guard) die(guard.error());
                const double waited =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
                guard->unlock();
                if (waited > longest.load()) longest = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < BURST; ++i) notify_peer_outbox_enqueued("message." + std::to_string(i));
        const auto deadline = started + std::chrono::seconds(120);
        while (w.service->doorbell_requests().size() < before + BURST || outbox_threads_alive() > 0) {
            if (std::chrono::steady_clock::now() > deadline) die("the burst's rings did not end");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rings_ended_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        done = true;
        sampler.join();
        sign_out_like.join();
        peak = std::max(peak, static_cast<double>(peak_alive.load()));
        longest_lock_wait = std::max(longest_lock_wait, longest.load());
    }
    state.counters["threads_started"] = BURST;
    state.counters["peak_threads_alive"] = peak;
    state.counters["all_rings_ended_ms"] = rings_ended_ms;
    state.counters["max_lock_wait_ms"] = longest_lock_wait;
}
BENCHMARK(BM_OutboxBurst100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
