// Test helper: runs one account transition for the workspace, keyring and
// account service of its environment. It links the failpoint variant of the
// transitions, so TALIX_FAILPOINT in its environment stops it at a named
// step. argv[1]: "sign_in" (with the handle argv[2] and password argv[3]),
// "sign_out" or "reconnect". Exit 0 on success, 1 on a failed command.
#include <cstdio>
#include <string>

#include "accounts/service/corvantis_client.h"
#include "accounts/sign_in/account_transitions.h"
#include "session_cleanup/retry_worker.h"

int main(int argc, char** argv) {
    using namespace talix::accounts::sign_in;
    if (argc < 2) return 2;
    // The test runs the retry passes itself after the restart.
    talix::session_cleanup::testing::fail_thread_starts(true);
    AccountTransitionBindings bindings;
    bindings.commands_enabled = [] { return true; };
    bindings.service_settings = [] { return talix::accounts::service::service_settings_from_environment(); };
    auto ok = [](std::string_view) -> talix::Result<void> { return {}; };
    bindings.runtimes.retire_velmarr_account = [](const auto&) -> talix::Result<void> { return {}; };
    bindings.runtimes.cancel_ruvek_runs = [](const auto&) -> talix::Result<void> { return {}; };
    bindings.runtimes.retire_pairing_authority = [](auto&, const auto&) -> talix::Result<void> { return {}; };
    bindings.runtimes.clear_memory_account = []() -> talix::Result<void> { return {}; };
    bindings.runtimes.activate_memory_account = [](std::int64_t) -> talix::Result<void> { return {}; };
    bindings.runtimes.ensure_project_front_door = []() -> talix::Result<void> { return {}; };
    bindings.runtimes.claim_legacy_memory = ok;
    bindings.runtimes.open_ruvek_store = [](const auto&) -> talix::Result<void> { return {}; };
    bindings.runtimes.repair_velmarr_remote_turns = [](auto&) -> talix::Result<void> { return {}; };
    const std::string path = argv[1];
    talix::Result<talix::workspace::AppState> result = talix::fail("unknown path");
    if (path == "sign_in" && argc > 3) {
        result = sign_in_account(bindings, AccountInput{argv[2], argv[3]});
    } else if (path == "sign_out") {
        result = sign_out_account(bindings);
    } else if (path == "reconnect") {
        result = reconnect_account(bindings);
    } else {
        return 2;
    }
    if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
    return result ? 0 : 1;
}
