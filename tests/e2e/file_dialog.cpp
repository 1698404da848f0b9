#include "e2e/file_dialog.h"

#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace talix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int ATTEMPTS = 5;
constexpr auto CLOSE_WAIT = 10s;

Result<test::CommandOutput> xdotool(const std::vector<std::string>& environment, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return test::run_command(args, 30s, environment);
}

// Whether the dialog is gone from the screen within the wait.
Result<bool> closed_within(const std::vector<std::string>& environment, std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_WAIT;
    for (;;) {
        auto shown = TRY(xdotool(environment, {"search", "--onlyvisible", "--name", std::string(title)}));
        if (shown.exit_code != 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

Result<void> choose_file_in_dialog(const std::vector<std::string>& environment, std::string_view title,
                                   const std::filesystem::path& path) {
    auto found = TRY(xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", std::string(title)}));
    if (found.exit_code != 0) return fail("the file dialog \"" + std::string(title) + "\" never showed");
    const std::string window = found.output.substr(0, found.output.find('\n'));
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        for (const std::vector<std::string>& step : {
                 std::vector<std::string>{"windowfocus", "--sync", window},
                 std::vector<std::string>{"key", "--clearmodifiers", "ctrl+l"},
                 std::vector<std::string>{"key", "--clearmodifiers", "ctrl+a"},
                 std::vector<std::string>{"type", "--delay", "20", path.string()},
                 std::vector<std::string>{"key", "Return"},
             }) {
            auto done = TRY(xdotool(environment, step));
            // The dialog may close between two steps of an attempt.
            if (done.exit_code != 0 && TRY(closed_within(environment, title))) return {};
        }
        if (TRY(closed_within(environment, title))) return {};
    }
    return fail("the file dialog \"" + std::string(title) + "\" took no path");
}

}  // namespace talix::e2e
