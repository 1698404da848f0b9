// Test helper: runs one add_local_model_file (argv[1] "add", argv[2] the
// file) or select_local_model (argv[1] "select", argv[2] the model id) on the
// workspace named by TALIX_OS_WORKSPACE_ROOT. Each progress event is written
// to stdout as "<phase>\n", and then the helper waits for one byte on stdin
// before it goes on, so a test can kill it with SIGKILL at any phase
// boundary. Exit 0 when the command answered, 1 with its error on stderr.
// Linked with the failpoint variants of the local-model libraries, so
// TALIX_FAILPOINT=<name>:fail in its environment makes a step fail there;
// two more steps run without waiting:
//   "status" writes local_model_status's answer to stdout;
//   "switch-back <first id> <second id>" runs the first, then tries the
//   second, and writes "refused: <its error>", "running: <the model loaded
//   after it>" and "answered: <tokens>" of a short answer from that model.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <string>

#include "dispatcher/app_handle.h"
#include "ruvek/local_commands/added_model_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_model/local_model.h"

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

class QuietApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered&) override {}
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows here"); }
};

int switch_back(const std::string& first, const std::string& second) {
    QuietApp app;
    if (auto chosen = ruvek::local_commands::select_local_model(app, {first}); !chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().c_str());
        return 1;
    }
    auto refused = ruvek::local_commands::select_local_model(app, {second});
    std::printf("refused: %s\n", refused ? "no" : refused.error().c_str());
    const auto running = ruvek::local_engine::LocalEngine::shared_config();
    std::printf("running: %s\n", running ? running->model_id.c_str() : "none");
    const char* root = std::getenv("TALIX_OS_WORKSPACE_ROOT");
    auto engine = ruvek::local_engine::shared(root == nullptr ? "" : root);
    if (!engine) {
        std::printf("answered: %s\n", engine.error().c_str());
        return 0;
    }
    auto answer = (*engine)->generate({{{"user", "Hello"}}, 0}, 4, std::nullopt,
                                      ruvek::local_engine::StopRule::never(), 60, [](std::string_view) {});
    std::printf("answered: %s\n", answer ? std::to_string(answer->completion_tokens).c_str() : answer.error().c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "status") {
        const char* root = std::getenv("TALIX_OS_WORKSPACE_ROOT");
        std::printf("%s\n", ruvek::local_model::status_json(ruvek::local_model::status(root == nullptr ? "" : root)).c_str());
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "switch-back") return switch_back(argv[2], argv[3]);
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
