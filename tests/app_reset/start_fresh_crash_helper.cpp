// Test helper: Start fresh with "RESET" on the workspace TALIX_OS_WORKSPACE_ROOT
// names, with the reset's failpoints live so TALIX_FAILPOINT can stop it
// midway (or fail its memory commit). Exit 0 when the run succeeded, 1 with
// its error on stderr.
// With "--finish" it does what a start does instead: finishes an
// interrupted run, printing the start-up note ("none" when there was no
// run). With a memory database path after either, it then writes one row
// into that database's memory_records in the same process, as the program
// would go on doing, and prints "written" or "refused: " and the sentence.
// "--then-retry" after the path disarms the failpoint (space again), runs
// the scheduler tick's retry of held steps and writes a second row.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app_reset/start_fresh.h"
#include "storage/commit_hold.h"
#include "storage/sqlite.h"
#include "workspace/workspace_root.h"

namespace {

void write_memory(const char* path, const char* id) {
    auto memory = talix::storage::Connection::open(path);
    auto written = memory ? memory->execute("INSERT INTO memory_records VALUES (?1, 'written after the reset')", id)
                          : talix::Result<void>(talix::fail(memory.error()));
    if (written) std::printf("written\n");
    else std::printf("refused: %s\n", written.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bool finish = argc > 1 && std::string_view(argv[1]) == "--finish";
    const char* memory_path = argc > (finish ? 2 : 1) ? argv[finish ? 2 : 1] : nullptr;
    int rc = 0;
    if (finish) {
        const auto root = talix::workspace::workspace_root();
        if (!root) {
            std::fprintf(stderr, "%s\n", root.error().c_str());
            return 1;
        }
        const auto note = talix::app_reset::finish_interrupted_start_fresh(*root);
        std::printf("note: %s\n", note ? note->c_str() : "none");
    } else if (auto receipt = talix::app_reset::start_fresh_app({"RESET", true, true}); !receipt) {
        std::fprintf(stderr, "%s\n", receipt.error().c_str());
        std::printf("error: %s\n", receipt.error().c_str());
        rc = 1;
    }
    if (memory_path != nullptr) write_memory(memory_path, "late");
    const int retry_at = finish ? 3 : 2;
    if (memory_path != nullptr && argc > retry_at && std::string_view(argv[retry_at]) == "--then-retry") {
        ::unsetenv("TALIX_FAILPOINT");
        talix::storage::retry_held_steps();
        write_memory(memory_path, "later");
    }
    std::fflush(stdout);
    return rc;
}
