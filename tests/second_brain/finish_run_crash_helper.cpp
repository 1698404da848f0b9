// Plays the worker for the crash test: in the workspace named by
// TALIX_OS_WORKSPACE_ROOT it records the start of a run of the default audit
// and then its end, with the store's failpoints live, so the test can stop
// it inside finish_run.
#include <cstdio>

#include "second_brain/second_brain.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

int main() {
    using namespace talix;
    auto root = workspace::workspace_root();
    if (!root) return 2;
    auto db = workspace::open_database(*root);
    if (!db || !second_brain::store::initialize_schema(*db)) return 3;
    if (!second_brain::ensure_default_automation(*db, second_brain::clock_now())) return 4;
    auto run = second_brain::store::start_run(*db, second_brain::DEFAULT_AUTOMATION_ID, "scheduled", std::nullopt);
    if (!run) return 5;
    std::fprintf(stderr, "started %s\n", run->c_str());
    auto finished = second_brain::store::finish_run(*db, *run, second_brain::DEFAULT_AUTOMATION_ID,
                                                    second_brain::RunOutcome{"succeeded", "done", {}, {}, {}});
    return finished ? 0 : 6;
}
