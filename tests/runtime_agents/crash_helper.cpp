// Test helper: "<workspace> <owner> <turn id>" ends that turn as "completed"
// with one event, in a child process linked with the failpoint variant of the
// runtime agents, so TALIX_FAILPOINT can stop it inside the termination.
// Exit 0 on success, 1 with the error on stderr.
#include <cstdio>

#include "runtime_agents/store.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 4) return 2;
    auto db = workspace::open_database(argv[1]);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    runtime_agents::store::TerminalUpdate update;
    update.state = "completed";
    update.final_text = "done";
    update.events.push_back(json::Value{{"type", "text"}, {"text", "done"}});
    auto ended = runtime_agents::store::terminate_turn(*db, argv[2], argv[3], update);
    if (!ended) {
        std::fprintf(stderr, "%s\n", ended.error().c_str());
        return 1;
    }
    return *ended ? 0 : 1;
}
