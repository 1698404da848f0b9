#include "base/failpoint.h"

#include <sys/resource.h>
#include <unistd.h>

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
    return std::nullopt;
}

std::string setting_text(std::string_view name, Action action) {
    std::string text(name);
    text.append(action == Action::exit ? ":exit" : ":abort");
    return text;
}

void pass(std::string_view name) {
    // Read at every pass, not cached: a test may arm a failpoint in its own
    // process (a death test) after others were passed.
    const char* value = std::getenv(ENVIRONMENT_VARIABLE);
    if (value == nullptr || *value == '\0') return;
    const auto setting = parse_setting(value);
    if (!setting) {
        say("failpoint: TALIX_FAILPOINT must be <name>:exit or <name>:abort, not ", value, "\n");
        ::_exit(2);
    }
    if (setting->name != name) return;
    say("failpoint ", name, " reached\n");
    if (setting->action == Action::exit) ::_exit(EXIT_CODE);
    // A crash the test asked for: no core file for it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
}

}  // namespace talix::failpoint
