// Test helper: Start fresh with "RESET" on the workspace TALIX_OS_WORKSPACE_ROOT
// names, with the reset's failpoints live so TALIX_FAILPOINT can stop it
// midway (or fail its memory commit). Exit 0 when the run succeeded, 1 with
// its error on stderr.
// With "--finish" it does what a start does instead: finishes an
// interrupted run, printing the start-up note ("none" when there was no
// run). With a memory database path after either, it then writes one row
// into that database's memory_records in the same process, as the program
// would go on doing, and prints "written" or "refused: " and the sentence.
#include <cstdio>
#include <string>
#include <string_view>

#include "app_reset/start_fresh.h"
#include "storage/sqlite.h"
#include "workspace/workspace_root.h"

namespace {

void write_memory(const char* path) {
    auto memory = talix::storage::Connection::open(path);
    auto written = memory ? memory->exec("INSERT INTO memory_records VALUES ('late', 'written after the reset')")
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
    if (memory_path != nullptr) write_memory(memory_path);
    std::fflush(stdout);
    return rc;
}
