#include "e2e/file_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Offers `text` on the display's clipboard for as long as the returned
// process lives (xclip in the foreground; dropping it stops it). Returns once
// the clipboard gives the text back.
Result<test::ChildProcess> offer_on_clipboard(const std::vector<std::string>& environment, const std::string& text) {
    test::Pipe input = TRY(test::Pipe::create());
    test::SpawnOptions options;
    options.argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    options.env = environment;
    options.stdin_fd = input.read;
    test::ChildProcess server = TRY(test::ChildProcess::spawn(options));
    input.close_read();
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(input.write, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("xclip took no text to offer on the clipboard");
        done += static_cast<std::size_t>(n);
    }
    input.close_write();
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_WAIT;
    for (;;) {
        auto offered = TRY(test::run_command({"xclip", "-o", "-selection", "clipboard"}, 30s, environment));
        if (offered.exit_code == 0 && offered.output == text) return server;
        if (std::chrono::steady_clock::now() >= deadline) return fail("the clipboard never offered the path");
        std::this_thread::sleep_for(100ms);
    }
}

// Each attempt focuses the dialog and reads its field; unless the field holds
// the path already, it pastes the path over what the field holds (an open
// dialog shows its location field with the pasted text) and reads it again.
// Only a field that holds exactly the path gets Return, until the dialog has
// closed. The path is pasted, not typed: typed key by key, a prefix that
// many names share (the "/tmp/talix-e2e-" of every test's folder) pops up
// the field's completion list, and the keys sent while it shows never reach
// the field, Return among them. An open dialog also ignores a Return that
// comes while it still takes in the path: the next attempt finds the path in
// the field and presses Return again.
Result<void> answer_dialog(const std::vector<std::string>& environment, std::string_view title,
                           const std::filesystem::path& path) {
    auto found = TRY(xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", std::string(title)}));
    if (found.exit_code != 0) return fail("the file dialog \"" + std::string(title) + "\" never showed");
    const std::string window = found.output.substr(0, found.output.find('\n'));
    std::string held;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto focused = TRY(xdotool(environment, {"windowfocus", "--sync", window}));
        if (focused.exit_code != 0 && TRY(closed_within(environment, title))) return {};
        held = TRY(field_text(environment));
        if (held != path.string()) {
            auto offered = TRY(offer_on_clipboard(environment, path.string()));
            TRY(xdotool(environment, {"key", "--clearmodifiers", "ctrl+v"}));
            held = TRY(field_text(environment));
            if (held != path.string()) continue;
        }
        TRY(xdotool(environment, {"key", "Return"}));
        if (TRY(closed_within(environment, title))) return {};
    }
    return fail("the file dialog \"" + std::string(title) + "\" took no path; its field held \"" + held +
                "\"; windows shown: " + shown_windows(environment));
}

}  // namespace

Result<void> choose_file_in_dialog(const std::vector<std::string>& environment, std::string_view title,
                                   const std::filesystem::path& path) {
    return answer_dialog(environment, title, path);
}

Result<void> name_file_in_save_dialog(const std::vector<std::string>& environment, std::string_view title,
                                      const std::filesystem::path& path) {
    return answer_dialog(environment, title, path);
}

}  // namespace talix::e2e
