// Test helper: publishes the signed-in account's projects of this
// installation (or, given "agents" after the database, its agent profiles)
// from the workspace database named by argv[1], with the keys of the OS
// keyring of its environment. It links the failpoint variant of the
// bridges, so TALIX_FAILPOINT can stop it inside the materialization's
// transaction. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <string_view>

#include "accounts/account_authority.h"
#include "ondova/agents_bridge.h"
#include "ondova/projects_bridge.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 2 && argc != 3) return 2;
    const bool agents = argc == 3 && std::string_view(argv[2]) == "agents";
    if (argc == 3 && !agents) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    auto authority = accounts::authority::active(*db);
    if (!authority) {
        std::fprintf(stderr, "%s\n", authority.error().c_str());
        return 1;
    }
    auto published = agents ? ondova::agents_bridge::materialize_agent_continuity_events_for_authority(*db, *authority)
                            : ondova::projects_bridge::materialize_project_continuity_events_for_authority(*db, *authority);
    if (!published) {
        std::fprintf(stderr, "%s\n", published.error().c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(*published));
    return 0;
}
