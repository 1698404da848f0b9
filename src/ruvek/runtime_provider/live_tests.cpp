#include "ruvek/runtime_provider/live_tests.h"

#include <mutex>
#include <utility>

namespace talix::ruvek::runtime_provider {
namespace {

struct Remembered {
    std::string account_ref;
    CoreRuntimeLiveTest test;
};

// A leaf lock: nothing is called while it is held.
std::mutex& tests_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Remembered>& remembered() {
    static std::vector<Remembered> tests;
    return tests;
}

}  // namespace

void remember_live_test(std::string_view account_ref, CoreRuntimeLiveTest test) {
    std::lock_guard lock(tests_mutex());
    for (Remembered& r : remembered()) {
        if (r.account_ref == account_ref && r.test.runtime_id == test.runtime_id) {
            r.test = std::move(test);
            return;
        }
    }
    remembered().push_back(Remembered{std::string(account_ref), std::move(test)});
}

std::vector<CoreRuntimeLiveTest> last_live_tests(std::string_view account_ref) {
    std::lock_guard lock(tests_mutex());
    std::vector<CoreRuntimeLiveTest> out;
    for (const Remembered& r : remembered())
        if (r.account_ref == account_ref) out.push_back(r.test);
    return out;
}

void forget_live_tests() {
    std::lock_guard lock(tests_mutex());
    remembered().clear();
}

json::Ordered to_json(const CoreRuntimeLiveTest& test) {
    json::Ordered out = json::Ordered::object();
    out["runtimeId"] = test.runtime_id;
    out["modelId"] = test.model_id;
    out["passed"] = test.passed;
    out["message"] = test.passed ? json::Ordered(nullptr) : json::Ordered(test.message);
    out["testedAt"] = test.tested_at;
    return out;
}

}  // namespace talix::ruvek::runtime_provider
