#include "e2e/file_dialog.h"

#include <algorithm>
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

// The names of the windows on the screen, for a failure's message: what
// kept the dialog open (a message box over it, a second dialog) shows there.
std::string shown_windows(const std::vector<std::string>& environment) {
    auto shown = xdotool(environment, {"search", "--onlyvisible", "--name", ".", "getwindowname", "%@"});
    if (!shown) return "(unknown: " + shown.error() + ")";
    std::string names;
    std::size_t from = 0;
    while (from < shown->output.size()) {
        const std::size_t end = std::min(shown->output.find('\n', from), shown->output.size());
        if (end > from) names += (names.empty() ? "\"" : ", \"") + shown->output.substr(from, end - from) + "\"";
        from = end + 1;
    }
    return names.empty() ? "(none)" : names;
}

// Each attempt focuses the dialog, opens the location field where the dialog
// has one to open, types the path over what the field holds and presses
// Return, until the dialog has closed.
Result<void> answer_dialog(const std::vector<std::string>& environment, std::string_view title,
                           const std::filesystem::path& path, bool open_location) {
    auto found = TRY(xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", std::string(title)}));
    if (found.exit_code != 0) return fail("the file dialog \"" + std::string(title) + "\" never showed");
    const std::string window = found.output.substr(0, found.output.find('\n'));
    std::vector<std::vector<std::string>> steps = {{"windowfocus", "--sync", window}};
    if (open_location) steps.push_back({"key", "--clearmodifiers", "ctrl+l"});
    steps.push_back({"key", "--clearmodifiers", "ctrl+a"});
    steps.push_back({"type", "--delay", "20", path.string()});
    steps.push_back({"key", "Return"});
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        for (const auto& step : steps) {
            auto done = TRY(xdotool(environment, step));
            // The dialog may close between two steps of an attempt.
            if (done.exit_code != 0 && TRY(closed_within(environment, title))) return {};
        }
        if (TRY(closed_within(environment, title))) return {};
    }
    return fail("the file dialog \"" + std::string(title) + "\" took no path; windows shown: " +
                shown_windows(environment));
}

}  // namespace

Result<void> choose_file_in_dialog(const std::vector<std::string>& environment, std::string_view title,
                                   const std::filesystem::path& path) {
    return answer_dialog(environment, title, path, true);
}

Result<void> name_file_in_save_dialog(const std::vector<std::string>& environment, std::string_view title,
                                      const std::filesystem::path& path) {
    return answer_dialog(environment, title, path, false);
}

}  // namespace talix::e2e
