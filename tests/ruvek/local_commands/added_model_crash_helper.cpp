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
//   after it>" and "answered: <tokens>" of a short answer from that model;
//   "switch-while-answering <first id> <second id> <yes|no>" runs the
//   first, then (with "yes") starts an answer on it that holds at its first
//   piece, switches to the second, lets the answer go on once the switch
//   says it waits, and writes "answered: <tokens of that answer>" (with
//   "yes"), "phases: <the switch's phases>", "held through the wait: <the
//   model offered when the switch said it waits>", "switched: yes" or its
//   error, and "running: <the model offered after the switch>".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatcher/app_handle.h"
#include "ruvek/local_commands/added_model_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_choice.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_engine/model_use.h"
#include "support/build_tree.h"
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

// The phases of the events it is sent, in order; a waiter can wait for one.
class PhaseLog final : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered& payload) override {
        std::lock_guard lock(m_mutex);
        m_phases.push_back(payload.value("phase", std::string("?")));
        m_changed.notify_all();
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows here"); }

    // False when `phase` has not come within the helper's own bound (the
    // test then sees the phases without it).
    bool wait_for(const std::string& phase) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(40), [&] {
            return std::find(m_phases.begin(), m_phases.end(), phase) != m_phases.end();
        });
    }
    std::string joined() const {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const auto& p : m_phases) out += (out.empty() ? "" : " ") + p;
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_phases;
};

// An answer on `model` that holds the engine the way a conversation's run
// does, and stops at its first piece until let go.
class HeldAnswer {
public:
    void start(const std::string& root, const std::string& model) {
        m_thread = std::thread([this, root, model] {
            auto config = ruvek::local_engine::model_config(root, model);
            Result<ruvek::local_engine::ModelUse> use = fail("The model is not in the list.");
            if (config && *config) use = ruvek::local_engine::use_model(**config);
            if (!use) {
                finish(config ? use.error() : config.error());
                return;
            }
            bool first = true;
            auto answer = use->engine().generate(
                {{{"user", "Hello"}}, 0}, 8, std::nullopt, ruvek::local_engine::StopRule::never(), 60,
                [&](std::string_view) {
                    if (!std::exchange(first, false)) return;
                    std::unique_lock lock(m_mutex);
                    m_generating = true;
                    m_changed.notify_all();
                    m_changed.wait(lock, [&] { return m_go_on; });
                });
            finish(answer ? std::to_string(answer->completion_tokens) : answer.error());
        });
    }
    // True once the answer's first piece came; false when it ended first.
    bool generating() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_generating || m_result; });
        return m_generating;
    }
    std::string let_go_and_join() {
        {
            std::lock_guard lock(m_mutex);
            m_go_on = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
        return m_result.value_or("none");
    }

private:
    void finish(std::string result) {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_changed.notify_all();
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_generating = false;
    bool m_go_on = false;
    std::optional<std::string> m_result;
};

std::string offered_model() {
    const auto running = ruvek::local_engine::LocalEngine::shared_config();
    return running ? running->model_id : "none";
}

int switch_while_answering(const std::string& first, const std::string& second, bool answering) {
    QuietApp quiet;
    if (auto chosen = ruvek::local_commands::select_local_model(quiet, {first}); !chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().c_str());
        return 1;
    }
    const char* root = std::getenv("TALIX_OS_WORKSPACE_ROOT");
    HeldAnswer answer;
    if (answering) {
        answer.start(root == nullptr ? "" : root, first);
        if (!answer.generating()) {
            std::fprintf(stderr, "the answer ended before its first piece: %s\n", answer.let_go_and_join().c_str());
            return 1;
        }
    }
    PhaseLog log;
    Result<json::Ordered> switched = fail("not run");
    std::thread switching([&] { switched = ruvek::local_commands::select_local_model(log, {second}); });
    std::string held = "not waited";
    if (answering) {
        if (log.wait_for("waiting")) held = offered_model();
        std::printf("answered: %s\n", answer.let_go_and_join().c_str());
    }
    switching.join();
    std::printf("phases: %s\n", log.joined().c_str());
    std::printf("held through the wait: %s\n", held.c_str());
    std::printf("switched: %s\n", switched ? "yes" : switched.error().c_str());
    std::printf("running: %s\n", offered_model().c_str());
    return 0;
}

int main(int argc, char** argv) {
    ruvek::local_engine::set_model_probe_program(talix::test::in_build_tree("lib/talix-os/talix-model-probe"));
    if (argc == 2 && std::string_view(argv[1]) == "status") {
        const char* root = std::getenv("TALIX_OS_WORKSPACE_ROOT");
        std::printf("%s\n", ruvek::local_model::status_json(ruvek::local_model::status(root == nullptr ? "" : root)).c_str());
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "switch-back") return switch_back(argv[2], argv[3]);
    if (argc == 5 && std::string_view(argv[1]) == "switch-while-answering")
        return switch_while_answering(argv[2], argv[3], std::string_view(argv[4]) == "yes");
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
