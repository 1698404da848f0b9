// Account transitions against the real OS keyring (a private gnome-keyring on
// a private bus, never the user's), a real workspace database and the
// loopback HTTPS stand-in of the account service. Side by side: a whole
// sign-in against its floor, one bare login request made with plain libcurl
// to the same stand-in; sign-out and reconnect beside them. Then a sign-in
// whose login the stand-in delays by 2 s, with a probe thread that keeps
// taking the account-authority transition lock: its longest wait is the
// longest lock hold during the sign-in, which must stay far below the delay
// (counter max_lock_wait_ms).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/sign_in/account_transitions.h"
#include "dispatcher/state_registry.h"
#include "session_cleanup/cleanup_ref.h"
#include "support/account_service_standin.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using namespace talix::accounts::sign_in;

constexpr const char* EMAIL = "ada@example.com";
constexpr const char* PASSWORD = "correct horse battery";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "account_transitions_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::unique_ptr<test::AccountServiceStandin> service;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    AccountTransitionBindings bindings;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto standin = test::AccountServiceStandin::start(EMAIL, PASSWORD, 7);
        if (!standin) die(standin.error());
        service = std::move(*standin);
        auto made = test::TempDir::create("account-transitions-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        env.unset("LOCALAPPDATA");
        env.set("XDG_STATE_HOME", dir->file("state"));
        env.set("TALIX_OS_WORKSPACE_ROOT", (dir->path() / "workspace").string());
        env.set("TALIX_ACCOUNT_SERVICE_URL", service->base_url());
        env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", service->ca_file().string());
        // The production bindings; no memory, Ruvek or Velmarr state is registered.
        bindings.commands_enabled = [] { return true; };
        bindings.service_settings = [] { return accounts::service::service_settings_from_environment(); };
        bindings.runtimes = production_account_runtimes(states);
        if (auto ready = workspace::initialize_workspace_at(dir->path() / "workspace"); !ready) die(ready.error());
    }
};

World& world() {
    static World instance;
    return instance;
}

// Lets the retry pass a transition requested finish, so it does not run
// beside the next measurement.
void wait_for_retry_worker() {
    for (int i = 0; i < 3000 && (session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.load() ||
                                 session_cleanup::ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load());
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void sign_in() {
    if (auto done = sign_in_account(world().bindings, {EMAIL, PASSWORD}); !done) die(done.error());
}
void sign_out() {
    if (auto done = sign_out_account(world().bindings); !done) die(done.error());
}

void BM_SignIn(benchmark::State& state) {
    world();
    for (auto _ : state) {
        sign_in();
        state.PauseTiming();
        sign_out();
        wait_for_retry_worker();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SignIn)->Iterations(20)->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BareLoginRequest(benchmark::State& state) {
    world();
    const std::string url = world().service->base_url() + "/api/v1/auth/login";
    const std::string ca = world().service->ca_file().string();
    const std::string body = std::string(R"({"device_id":"bench","device_name":"bench","email":")") + EMAIL +
                             R"(","password":")" + PASSWORD + R"("})";
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(easy) != CURLE_OK) die("login");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
}
BENCHMARK(BM_BareLoginRequest)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SignOut(benchmark::State& state) {
    world();
    for (auto _ : state) {
        state.PauseTiming();
        sign_in();
        wait_for_retry_worker();
        state.ResumeTiming();
        sign_out();
        state.PauseTiming();
        wait_for_retry_worker();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SignOut)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Reconnect(benchmark::State& state) {
    world();
    for (auto _ : state) {
        state.PauseTiming();
        sign_in();
        wait_for_retry_worker();
        state.ResumeTiming();
        if (auto done = reconnect_account(world().bindings); !done) die(done.error());
        state.PauseTiming();
        wait_for_retry_worker();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Reconnect)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SignInWithSlowLogin(benchmark::State& state) {
    world();
    double longest = 0;
    for (auto _ : state) {
        world().service->fail_next(test::AccountServiceStandin::Route::login,
                                   test::AccountServiceStandin::Fault::delay_by(std::chrono::seconds(2)));
        std::atomic<bool> done{false};
        std::thread probe([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                auto guard = accounts::authority::transition();
                if (!guard) die(guard.error());
                const double waited =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
                guard->unlock();
                if (waited > longest) longest = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        sign_in();
        done = true;
        probe.join();
        state.PauseTiming();
        sign_out();
        wait_for_retry_worker();
        state.ResumeTiming();
    }
    state.counters["max_lock_wait_ms"] = longest;
}
BENCHMARK(BM_SignInWithSlowLogin)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
