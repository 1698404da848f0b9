// Runs one connect of "codex" in a process of its own, for the crash test:
// the test's tool kills this process once the key is minted and the
// configuration run has started. Arguments: the tool path and the home
// folder; the workspace and keyring come from the environment.
#include <cstdio>

#include "accounts/account_authority.h"
#include "kelda/connect.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 3) return 2;
    auto root = workspace::workspace_root();
    if (!root) return 3;
    auto db = workspace::open_database(*root);
    if (!db) return 3;
    auto authority = accounts::authority::active(*db);
    if (!authority) return 3;
    auto results = vault::connect_kelda_runtimes_at_deadline(*root, argv[1], argv[2], *authority, {"codex"}, false,
                                                             kelda::Clock::now() + std::chrono::seconds(90));
    std::printf("%s\n", results ? "finished" : results.error().c_str());
    return 0;
}
