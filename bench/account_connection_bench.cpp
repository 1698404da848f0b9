// check_account_connection against the loopback HTTPS stand-in of the account
// service: one probe with a live session, the authority read before and
// re-asserted after it. The figure is dominated by a fresh TLS connection per
// check, as the program makes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "accounts/service/account_connection.h"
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
    b.bound_access_token = [&p] { return std::optional<SecretString>(SecretString(p.access_token)); };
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

}  // namespace
