// Stands in for the program while a phone turn runs: schedules the queued
// turns of the workspace at argv[1] with the tool at argv[2] as Codex (or,
// with a fifth argument "claude", as Claude Code), then waits to be killed.
// The crash tests kill it mid-turn, as a crash would.
#include <chrono>
#include <string_view>
#include <thread>

#include "runtime_agents/environment.h"
#include "runtime_agents/schedule.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 4 && argc != 5) return 2;
    const std::filesystem::path root = argv[1];
    auto env = runtime_agents::RuntimeAgentsEnv::make(argv[3], "desk");
    env->open_db = [root]() { return workspace::open_database(root); };
    const std::string tool = argv[2];
    if (argc == 5 && std::string_view(argv[4]) == "claude")
        env->resolve_claude = [tool] { return std::optional<std::string>(tool); };
    else
        env->resolve_codex = [tool] { return std::optional<std::string>(tool); };
    env->ring_doorbell = [](std::string) {};
    runtime_agents::runner::kick(env);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
