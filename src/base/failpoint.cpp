#include "base/failpoint.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace talix::failpoint {

namespace {

// Unbuffered and allocation-free: the process ends right after.
void say(std::string_view first, std::string_view name, std::string_view last) {
    for (std::string_view part : {first, name, last}) {
        while (!part.empty()) {
            const ssize_t written = ::write(STDERR_FILENO, part.data(), part.size());
            if (written <= 0) return;
            part.remove_prefix(static_cast<std::size_t>(written));
        }
    }
}

}  // namespace

std::optional<Setting> parse_setting(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view action = text.substr(colon + 1);
    Setting setting{std::string(text.substr(0, colon)), Action::exit};
    if (action == "exit") return setting;
    if (action == "abort") {
        setting.action = Action::abort;
        return setting;
    }
    if (action == "hold") {
        setting.action = Action::hold;
        return setting;
    }
    if (action == "fail") {
        setting.action = Action::fail;
        return setting;
    }
    return std::nullopt;
}

std::string setting_text(std::string_view name, Action action) {
    std::string text(name);
    switch (action) {
    case Action::exit: text.append(":exit"); break;
    case Action::abort: text.append(":abort"); break;
    case Action::hold: text.append(":hold"); break;
    case Action::fail: text.append(":fail"); break;
    }
    return text;
}

namespace {

// The armed setting, read at every pass, not cached: a test may arm a
// failpoint in its own process (a death test) after others were passed.
std::optional<Setting> armed() {
    const char* value = std::getenv(ENVIRONMENT_VARIABLE);
    if (value == nullptr || *value == '\0') return std::nullopt;
    auto setting = parse_setting(value);
    if (!setting) {
        say("failpoint: TALIX_FAILPOINT must be <name>:exit, <name>:abort, <name>:hold or <name>:fail, not ", value,
            "\n");
        ::_exit(2);
    }
    return setting;
}

}  // namespace

bool fails(std::string_view name) {
    const auto setting = armed();
    if (!setting || setting->name != name || setting->action != Action::fail) return false;
    errno = EIO;
    return true;
}

void pass(std::string_view name) {
    const auto setting = armed();
    if (!setting || setting->name != name || setting->action == Action::fail) return;
    say("failpoint ", name, " reached\n");
    if (setting->action == Action::exit) ::_exit(EXIT_CODE);
    // Killed here by the test, as a program killed at this step would be.
    if (setting->action == Action::hold)
        for (;;) ::pause();
    // A crash the test asked for: no core file for it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
}

}  // namespace talix::failpoint
