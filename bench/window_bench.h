// What the benchmarks that drive the real window share: a bounded wait for
// what the page shows, and the program opened with account 7 signed in (it
// is started once to make its workspace, signed in behind its back, and
// started again so it binds the account at start-up). Header only; the
// benchmark's main thread, which the harness moved into its network.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "e2e/driver_harness.h"
#include "e2e/signed_in_account.h"
#include "support/scoped_env.h"

namespace talix::bench {

// Asks `check` every `poll` until it answers true, for at most `wait`.
template <typename Check>
Result<void> wait_for(std::string_view what, Check&& check, std::chrono::seconds wait = std::chrono::seconds(60),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (TRY(check())) return {};
        std::this_thread::sleep_for(poll);
    }
    return fail(fmt::format("{} did not happen within {} s", what, wait.count()));
}

// Opens the session and waits until the page has its bridge.
inline Result<void> open_window(e2e::DriverHarness& harness, const e2e::BrowserLaunch& launch,
                                std::chrono::seconds wait) {
    TRY(harness.open_session(launch, wait));
    return wait_for(
        "the interface",
        [&]() -> Result<bool> {
            const nlohmann::json state = TRY(harness.client().execute(
                "return {ready: document.readyState, bridge: typeof window.talix};", nlohmann::json::array()));
            return state.value("ready", "") == "complete" && state.value("bridge", "") == "object";
        },
        wait);
}

// The window of the program with account 7 signed in; `env` points this
// process at the harness's bus and workspace until it is dropped.
inline Result<void> open_signed_in_window(e2e::DriverHarness& harness, const e2e::BrowserLaunch& launch,
                                          test::ScopedEnv& env, std::chrono::seconds wait) {
    TRY(open_window(harness, launch, wait));
    TRY(e2e::sign_in_test_account(harness, env));
    TRY(harness.close_session(launch.binary, wait));
    return open_window(harness, launch, wait);
}

}  // namespace talix::bench
