// Crash-test helper: starts a Velmarr runtime over the workspace given as
// the first argument and, as the second says, starts the queued turn of
// session s-1 ("turn"), scans its background-job requests ("job") or
// switches it from claude-fable-5 to gpt-5.6-ziz ("switch"), then waits for
// the armed failpoint (or the test's SIGKILL) to end the process. Reaching
// the end is a failure (exit 1). A third argument names the scope program its tools run
// through, as the program's own lies beside it.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "process/scope.h"
#include "velmarr/jobs.h"
#include "velmarr/model_switch.h"
#include "velmarr/runtime.h"
#include "velmarr/turn.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4) talix::process::set_scope_program(argv[3]);
    talix::velmarr::RuntimeOptions options;
    options.consent = []() -> talix::Result<bool> { return true; };
    auto runtime = talix::velmarr::VelmarrRuntime::create(argv[1], nullptr, std::move(options));
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        return 1;
    }
    const std::string_view mode = argv[2];
    if (mode == "turn") {
        auto started = talix::velmarr::start_queued_batch(**runtime, "acct-1", "s-1");
        if (!started) std::fprintf(stderr, "%s\n", started.error().c_str());
    } else if (mode == "job") {
        auto scanned = talix::velmarr::scan_job_requests(**runtime, "acct-1", "s-1");
        if (!scanned) std::fprintf(stderr, "%s\n", scanned.error().c_str());
    } else if (mode == "switch") {
        auto started = talix::velmarr::start_model_switch(
            **runtime, {"acct-1", "s-1", "claude-fable-5", "gpt-5.6-ziz", "[switch] say you are seated"});
        if (!started) std::fprintf(stderr, "%s\n", started.error().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 1;
}
