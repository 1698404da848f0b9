// Named failpoints for crash tests: TALIX_FAILPOINT("ledger.appended") marks
// a step at which a test may stop the process, to check that a restart loses
// nothing. The macro compiles to nothing unless TALIX_FAILPOINTS is defined,
// which only the failpoint variants of libraries built for tests are (see
// talix_failpoint_library in cmake/TalixTargets.cmake), so the program never
// carries a failpoint. In such a variant a failpoint is armed by the
// environment: TALIX_FAILPOINT=<name>:exit ends the process at once with
// FAILPOINT_EXIT_CODE, TALIX_FAILPOINT=<name>:abort raises SIGABRT; either
// way a line "failpoint <name> reached" goes to standard error first. Any
// thread may pass a failpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#if defined(TALIX_FAILPOINTS)
#define TALIX_FAILPOINT(name) ::talix::failpoint::pass(name)
#else
#define TALIX_FAILPOINT(name) static_cast<void>(0)
#endif

namespace talix::failpoint {

inline constexpr char ENVIRONMENT_VARIABLE[] = "TALIX_FAILPOINT";
// Exit status of a process stopped by an "exit" failpoint.
inline constexpr int EXIT_CODE = 86;

enum class Action {
    exit,   // _exit(EXIT_CODE): no destructors, no buffered output flushed
    abort,  // std::abort(), without a core file
};

struct Setting {
    std::string name;
    Action action = Action::exit;
    friend bool operator==(const Setting&, const Setting&) = default;
};

// Reads "<name>:<action>"; none when the text has no name, no ':' or an
// action other than "exit" and "abort".
std::optional<Setting> parse_setting(std::string_view text);

// The environment value that arms `name` with `action`.
std::string setting_text(std::string_view name, Action action);

// Stops the process as the environment says when it arms `name`, else
// returns. A TALIX_FAILPOINT value that does not parse ends the process with
// status 2 and a message, so a mistyped test setting is never silently
// ignored.
void pass(std::string_view name);

}  // namespace talix::failpoint
