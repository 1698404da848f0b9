// Failpoints: the setting that arms one, the two ways a process stops there,
// the thread held there for the test's kill, the step made to fail, and the
// marks compiling to nothing where TALIX_FAILPOINTS is not defined (as in
// this program and in the product).
#include "base/failpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace talix::failpoint {
namespace failpoint_test {

TEST(Failpoint, ParsesTheSetting) {
    struct Case {
        const char* text;
        std::optional<Setting> expected;
    };
    const Case cases[] = {
        {"ledger.appended:exit", Setting{"ledger.appended", Action::exit}},
        {"ledger.appended:abort", Setting{"ledger.appended", Action::abort}},
        {"name:with:colons:abort", Setting{"name:with:colons", Action::abort}},
        {"line.committed:hold", Setting{"line.committed", Action::hold}},
        {"state.fsync:fail", Setting{"state.fsync", Action::fail}},
        {"", std::nullopt},
        {"ledger.appended", std::nullopt},
        {":exit", std::nullopt},
        {"ledger.appended:", std::nullopt},
        {"ledger.appended:Exit", std::nullopt},
        {"ledger.appended:exit ", std::nullopt},
        {"ledger.appended:kill", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_setting(c.text), c.expected);
    }
    for (Action action : {Action::exit, Action::abort, Action::hold, Action::fail}) {
        EXPECT_EQ(parse_setting(setting_text("vault.note_written", action)),
                  (Setting{"vault.note_written", action}));
    }
}

TEST(Failpoint, StopsWhereTheEnvironmentSays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv(ENVIRONMENT_VARIABLE, "ledger.appended:exit", 1);
            pass("ledger.appended");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(EXIT_CODE), "failpoint ledger.appended reached");
    EXPECT_EXIT(
        {
            ::setenv(ENVIRONMENT_VARIABLE, "ledger.appended:abort", 1);
            pass("ledger.appended");
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "failpoint ledger.appended reached");
    // A mistyped setting stops the first failpoint passed, whatever its name.
    EXPECT_EXIT(
        {
            ::setenv(ENVIRONMENT_VARIABLE, "ledger.appended:crash", 1);
            pass("session.revoked");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(2), "TALIX_FAILPOINT must be <name>:exit, <name>:abort, <name>:hold or <name>:fail");
}

// Held, the thread stays at the failpoint while the others go on: here the
// main thread reads the line from the held thread and kills the process, as
// a crash test does. Were the thread let go, the process would exit with 0.
TEST(Failpoint, HoldsTheThreadUntilTheProcessIsKilled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int said[2];
            if (::pipe(said) != 0) ::_exit(3);
            const int kept = ::dup(STDERR_FILENO);
            if (kept < 0 || ::dup2(said[1], STDERR_FILENO) < 0) ::_exit(4);
            ::setenv(ENVIRONMENT_VARIABLE, "line.committed:hold", 1);
            std::thread held([] {
                pass("line.committed");
                ::_exit(0);
            });
            held.detach();
            std::string line;
            char c = 0;
            while (line.find('\n') == std::string::npos && ::read(said[0], &c, 1) == 1) line.push_back(c);
            if (::dup2(kept, STDERR_FILENO) < 0) ::_exit(5);
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0) ::_exit(6);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "failpoint line.committed reached");
}

TEST(Failpoint, PassesUnarmedOrOtherFailpoints) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv(ENVIRONMENT_VARIABLE);
            pass("ledger.appended");
            ::setenv(ENVIRONMENT_VARIABLE, "", 1);
            pass("ledger.appended");
            ::setenv(ENVIRONMENT_VARIABLE, "ledger.appended:exit", 1);
            pass("ledger.append");
            pass("ledger.appended.more");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Failpoint, FailsOnlyTheStepArmedToFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv(ENVIRONMENT_VARIABLE, "state.fsync:fail", 1);
            errno = 0;
            // Armed to fail: every time, with EIO, and passing it stops nothing.
            if (!fails("state.fsync") || errno != EIO || !fails("state.fsync")) ::_exit(3);
            pass("state.fsync");
            if (fails("state.fsyn") || fails("state.fsync.more")) ::_exit(4);
            ::setenv(ENVIRONMENT_VARIABLE, "state.fsync:exit", 1);
            if (fails("state.fsync")) ::_exit(5);
            ::unsetenv(ENVIRONMENT_VARIABLE);
            if (fails("state.fsync")) ::_exit(6);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Failpoint, MarkIsEmptyWithoutTheTestDefinition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv(ENVIRONMENT_VARIABLE, "ledger.appended:exit", 1);
            TALIX_FAILPOINT("ledger.appended");
            ::setenv(ENVIRONMENT_VARIABLE, "state.fsync:fail", 1);
            if (TALIX_FAILPOINT_FAILS("state.fsync")) ::_exit(1);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace failpoint_test
}  // namespace talix::failpoint
