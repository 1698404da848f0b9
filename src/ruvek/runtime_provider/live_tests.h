// The last live test of each tool for each account in this process: the
// model it asked, whether it passed, and the refusal when it did not. A
// choice that fails stores nothing in the runtime tables, so this is where
// the catalog (the window's card, `talix core status`) finds that the tool
// answered "installed and signed in" but did not answer the test. Kept for
// the process only; a passed test replaces a failed one. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::ruvek::runtime_provider {

struct CoreRuntimeLiveTest {
    std::string runtime_id;
    std::string model_id;
    bool passed = false;
    std::string message;  // the refusal of a test that did not pass; empty when it passed
    std::string tested_at;

    friend bool operator==(const CoreRuntimeLiveTest&, const CoreRuntimeLiveTest&) = default;
};

// Records the outcome of a live test of `test.runtime_id` for the account.
void remember_live_test(std::string_view account_ref, CoreRuntimeLiveTest test);

// The account's last live test of each tool, in the order the tools were
// first tested.
[[nodiscard]] std::vector<CoreRuntimeLiveTest> last_live_tests(std::string_view account_ref);

// Forgets every account's tests (tests of the catalog use it between cases).
void forget_live_tests();

// "runtimeId", "modelId", "passed", "message" (null when it passed), "testedAt".
[[nodiscard]] json::Ordered to_json(const CoreRuntimeLiveTest& test);

}  // namespace talix::ruvek::runtime_provider
