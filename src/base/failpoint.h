// Named failpoints for crash tests: TALIX_FAILPOINT("ledger.appended") marks
// a step at which a test may stop the process, to check that a restart loses
// nothing. The macro compiles to nothing unless TALIX_FAILPOINTS is defined,
// which only the failpoint variants of libraries built for tests are (see
// talix_failpoint_library in cmake/TalixTargets.cmake), so the program never
// carries a failpoint. In such a variant a failpoint is armed by the
// environment: TALIX_FAILPOINT=<name>:exit ends the process at once with
// FAILPOINT_EXIT_CODE, TALIX_FAILPOINT=<name>:abort raises SIGABRT, and
// TALIX_FAILPOINT=<name>:hold stops the thread there for good, so that the
// test kills the process (SIGKILL) at that step; each way a line
// "failpoint <name> reached" goes to standard error first.
// TALIX_FAILPOINT=<name>:fail instead makes TALIX_FAILPOINT_FAILS(name)
// true. Any thread may pass a failpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#if defined(TALIX_FAILPOINTS)
#define TALIX_FAILPOINT(name) ::talix::failpoint::pass(name)
#define TALIX_FAILPOINT_FAILS(name) ::talix::failpoint::fails(name)
#else
#define TALIX_FAILPOINT(name) static_cast<void>(0)
#define TALIX_FAILPOINT_FAILS(name) false
#endif

namespace talix::failpoint {

inline constexpr char ENVIRONMENT_VARIABLE[] = "TALIX_FAILPOINT";
// Exit status of a process stopped by an "exit" failpoint.
inline constexpr int EXIT_CODE = 86;

enum class Action {
    exit,   // _exit(EXIT_CODE): no destructors, no buffered output flushed
    abort,  // std::abort(), without a core file
    hold,   // waits there until the process is killed; other threads go on
    fail,   // TALIX_FAILPOINT_FAILS(name) is true (errno EIO): a system call that fails there
};

struct Setting {
    std::string name;
    Action action = Action::exit;
    friend bool operator==(const Setting&, const Setting&) = default;
};

// Reads "<name>:<action>"; none when the text has no name, no ':' or an
// action other than "exit", "abort" and "fail".
std::optional<Setting> parse_setting(std::string_view text);

// The environment value that arms `name` with `action`.
std::string setting_text(std::string_view name, Action action);

// Stops the process as the environment says when it arms `name`, else
// returns. A TALIX_FAILPOINT value that does not parse ends the process with
// status 2 and a message, so a mistyped test setting is never silently
// ignored.
void pass(std::string_view name);

// For a step marked TALIX_FAILPOINT_FAILS(name) in front of a system call:
// true, with errno set to EIO, every time the environment arms `name` with
// "fail", so that a test sees the call fail there (a disk that fails an
// fsync); false otherwise. A value that does not parse ends the process as
// in pass.
bool fails(std::string_view name);

}  // namespace talix::failpoint
