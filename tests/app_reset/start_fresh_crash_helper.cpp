// Test helper: Start fresh with "RESET" on the workspace TALIX_OS_WORKSPACE_ROOT
// names, with the reset's failpoints live so TALIX_FAILPOINT can stop it
// midway. Exit 0 when the run succeeded, 1 with its error on stderr.
#include <cstdio>

#include "app_reset/start_fresh.h"

int main() {
    auto receipt = talix::app_reset::start_fresh_app({"RESET", true, true});
    if (!receipt) {
        std::fprintf(stderr, "%s\n", receipt.error().c_str());
        return 1;
    }
    return 0;
}
