// Test helper: runs one add_local_model_file (argv[1] "add", argv[2] the
// file) or select_local_model (argv[1] "select", argv[2] the model id) on the
// workspace named by TALIX_OS_WORKSPACE_ROOT. Each progress event is written
// to stdout as "<phase>\n", and then the helper waits for one byte on stdin
// before it goes on, so a test can kill it with SIGKILL at any phase
// boundary. Exit 0 when the command answered, 1 with its error on stderr.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dispatcher/app_handle.h"
#include "ruvek/local_commands/added_model_commands.h"

namespace {

using namespace talix;

class SteppedApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered& payload) override {
        const std::string line = payload.value("phase", std::string("?")) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return;
        char go = 0;
        (void)::read(STDIN_FILENO, &go, 1);
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows here"); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    SteppedApp app;
    const std::string what = argv[1];
    Result<json::Ordered> answer = fail("unknown step");
    if (what == "add") answer = ruvek::local_commands::add_local_model_file(app, {argv[2]});
    if (what == "select") answer = ruvek::local_commands::select_local_model(app, {argv[2]});
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return 1;
    }
    return 0;
}
