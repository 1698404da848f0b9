#include "e2e/file_dialog.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace talix::e2e {
namespace {

using namespace std::chrono_literals;

// Attempts that find the field short end without the wait for the close.
constexpr int ATTEMPTS = 6;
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

// What the focused field of the dialog holds: Ctrl+A selects all of it, and
// a GTK entry offers its selection as the PRIMARY selection, which xclip reads
// from the dialog's own process, so the answer comes only once the dialog has
// taken in every key sent before it. Empty when nothing offers a selection.
Result<std::string> field_text(const std::vector<std::string>& environment) {
    TRY(xdotool(environment, {"key", "--clearmodifiers", "ctrl+a"}));
    auto read = TRY(test::run_command({"xclip", "-o", "-selection", "primary"}, 30s, environment));
    if (read.exit_code != 0) return std::string();
    return read.output;
}

// Each attempt focuses the dialog, opens the location field where the dialog
// has one to open, types the path over what the field holds, reads the field
// back and presses Return, until the dialog has closed. GTK's chooser drops
// keys while it fills in the completions of a large folder: a field that
// reads back short gets no Return (it would take the short path) and the
// path is typed again. A field that offers no text to read (an open dialog's
// location field, whose completion holds the selection) gets Return as typed.
Result<void> answer_dialog(const std::vector<std::string>& environment, std::string_view title,
                           const std::filesystem::path& path, bool open_location) {
    auto found = TRY(xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", std::string(title)}));
    if (found.exit_code != 0) return fail("the file dialog \"" + std::string(title) + "\" never showed");
    const std::string window = found.output.substr(0, found.output.find('\n'));
    std::vector<std::vector<std::string>> steps = {{"windowfocus", "--sync", window}};
    if (open_location) steps.push_back({"key", "--clearmodifiers", "ctrl+l"});
    steps.push_back({"key", "--clearmodifiers", "ctrl+a"});
    steps.push_back({"type", "--delay", "20", path.string()});
    std::string held;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        for (const auto& step : steps) {
            auto done = TRY(xdotool(environment, step));
            // The dialog may close between two steps of an attempt.
            if (done.exit_code != 0 && TRY(closed_within(environment, title))) return {};
        }
        held = TRY(field_text(environment));
        if (!held.empty() && held != path.string()) continue;
        TRY(xdotool(environment, {"key", "Return"}));
        if (TRY(closed_within(environment, title))) return {};
    }
    return fail("the file dialog \"" + std::string(title) + "\" took no path; its field held \"" + held +
                "\"; windows shown: " + shown_windows(environment));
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
