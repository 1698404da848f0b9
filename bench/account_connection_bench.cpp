// check_account_connection against the loopback HTTPS stand-in of the account
// service: one probe with a live session, the authority read before and
// re-asserted after it. The figure is dominated by a fresh TLS connection per
// check, as the program makes it.
// BM_SessionRefresh: one renewal of the account session as the refresh
// thread makes it, after a request of the signed-in account's token (the
// probe, as the program's other clients send between two renewals), beside
// its floor: the next renewal at once, on the handle the first one kept.
// Counters: refresh_ms, kept_handle_refresh_ms (medians of wall time, which
// the stand-in's answering dominates), ratio; refresh_cpu_ms,
// kept_handle_refresh_cpu_ms and cpu_ratio (the renewing thread's CPU);
// bundle_reads (how often the system's roots were parsed in the run) and
// bundle_parse_ms (one parse of the system's bundle: what a renewal on a
// handle of its own paid on top when each handle parsed it).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <memory>
#include <optional>

#include "accounts/service/account_connection.h"
#include "accounts/service/corvantis_client.h"
#include "net/kept_connections.h"
#include "support/account_service_standin.h"

namespace {

using namespace talix;
using namespace talix::accounts::service;

struct Peer {
    std::unique_ptr<test::AccountServiceStandin> standin;
    std::string access_token;
};

Peer& peer() {
    static std::optional<Peer> made;
    if (made) return *made;
    auto standin = test::AccountServiceStandin::start();
    if (!standin) {
        std::fprintf(stderr, "cannot start the account service stand-in: %s\n", standin.error().c_str());
        std::abort();
    }
    const auto session = (*standin)->issue_session(7);
    made.emplace(Peer{std::move(*standin), session.access_token});
    return *made;
}

AccountConnectionBindings bindings(Peer& p) {
    const accounts::authority::ActiveAccountAuthority authority{"account.7", 7, 3};
    AccountConnectionBindings b;
    b.commands_enabled = [] { return true; };
    b.service_settings = [&p] {
        ServiceSettings settings;
        settings.base_url = p.standin->base_url();
        settings.ca_file = p.standin->ca_file();
        return settings;
    };
    b.current_authority = [authority]() -> Result<std::optional<accounts::authority::ActiveAccountAuthority>> {
        return std::optional(authority);
    };
    b.assert_unchanged = [](const accounts::authority::ActiveAccountAuthority&) -> Result<void> { return {}; };
    b.bound_access_token = [&p] { return BoundAccessToken{.token = SecretString(p.access_token)}; };
    b.refresh_bound_access_token = [](const SecretString&) { return std::optional<SecretString>(); };
    b.open_database = []() -> Result<storage::Connection> { return fail("not used by the check"); };
    b.load_account_state = [](storage::Connection&) -> Result<SignInHintAccountState> { return SignInHintAccountState{}; };
    return b;
}

void BM_CheckAccountConnection(benchmark::State& state) {
    Peer& p = peer();
    const AccountConnectionBindings b = bindings(p);
    for (auto _ : state) {
        auto answered = check(b);
        if (!answered || answered->status != "connected") {
            state.SkipWithError(answered ? answered->message.c_str() : answered.error().c_str());
            return;
        }
    }
}
BENCHMARK(BM_CheckAccountConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the calling thread, which runs the whole renewal (the stand-in
// answers on threads of its own).
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SessionRefresh(benchmark::State& state) {
    Peer& p = peer();
    const ServiceSettings settings = bindings(p).service_settings();
    const auto issued = p.standin->issue_session(7);
    accounts::session::AccountSessionSecret stored;
    stored.account_id = 7;
    stored.access_token = SecretString(issued.access_token);
    stored.refresh_token = SecretString(issued.refresh_token);
    stored.token_type = "Bearer";
    stored.expires_at = "2026-01-01T00:00:00Z";
    stored.refresh_expires_at = "2026-01-31T00:00:00Z";
    const std::size_t reads_before = net::KeptConnections::shared().roots().bundle_reads();
    using Clock = std::chrono::steady_clock;
    std::vector<double> after_other, kept, after_other_cpu, kept_cpu;
    const auto renew = [&](std::vector<double>& into, std::vector<double>& cpu_into) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        auto renewed = corvantis_refresh_account_session(settings, stored);
        cpu_into.push_back(thread_cpu_ms() - cpu_start);
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!renewed) return Result<void>(fail(renewed.error()));
        stored = std::move(*renewed);
        return Result<void>{};
    };
    for (auto _ : state) {
        auto probed = probe_session(settings, stored.access_token);
        if (!probed) {
            state.SkipWithError(probed.error().c_str());
            return;
        }
        for (auto [into, cpu_into] : {std::pair{&after_other, &after_other_cpu}, std::pair{&kept, &kept_cpu}}) {
            if (auto done = renew(*into, *cpu_into); !done) {
                state.SkipWithError(done.error().c_str());
                return;
            }
        }
    }
    state.counters["refresh_ms"] = median(after_other);
    state.counters["kept_handle_refresh_ms"] = median(kept);
    state.counters["ratio"] = median(after_other) / std::max(median(kept), 1e-6);
    state.counters["refresh_cpu_ms"] = median(after_other_cpu);
    state.counters["kept_handle_refresh_cpu_ms"] = median(kept_cpu);
    state.counters["cpu_ratio"] = median(after_other_cpu) / std::max(median(kept_cpu), 1e-6);
    std::vector<double> parses;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        X509_STORE* store = X509_STORE_new();
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (store == nullptr || info->cainfo == nullptr || X509_STORE_load_file(store, info->cainfo) != 1) {
            X509_STORE_free(store);
            state.SkipWithError("the system's bundle could not be parsed");
            return;
        }
        X509_STORE_free(store);
        parses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["bundle_parse_ms"] = median(parses);
    state.counters["bundle_reads"] =
        static_cast<double>(net::KeptConnections::shared().roots().bundle_reads() - reads_before);
}
BENCHMARK(BM_SessionRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
