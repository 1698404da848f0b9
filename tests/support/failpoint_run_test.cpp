// run_to_failpoint: it arms the failpoint in the child's environment and
// accepts only a child that stopped at that failpoint in the asked way. The
// children here are shell scripts that act as a failpoint would.
#include "support/failpoint_run.h"

#include <gtest/gtest.h>

namespace talix::test {
namespace failpoint_run_test {

TEST(RunToFailpoint, AcceptsOnlyAStopAtTheArmedFailpoint) {
    using failpoint::Action;
    struct Case {
        const char* name;
        Action action;
        const char* script;
        bool stopped;
    };
    const Case cases[] = {
        {"exit where armed", Action::exit,
         "[ \"$TALIX_FAILPOINT\" = ledger.appended:exit ] && echo 'failpoint ledger.appended reached' >&2 && exit 86; "
         "exit 0",
         true},
        {"abort where armed", Action::abort,
         "[ \"$TALIX_FAILPOINT\" = ledger.appended:abort ] && echo 'failpoint ledger.appended reached' >&2 && "
         "kill -ABRT $$; exit 0",
         true},
        {"other settings reach the child", Action::exit,
         "[ \"$TALIX_EXTRA\" = yes ] && echo 'failpoint ledger.appended reached' && exit 86; exit 0", true},
        {"ran to its end", Action::exit, "exit 0", false},
        {"stopped at another failpoint", Action::exit, "echo 'failpoint ledger.opened reached'; exit 86", false},
        {"stopped without reaching it", Action::exit, "exit 86", false},
        {"reached it, then failed otherwise", Action::exit, "echo 'failpoint ledger.appended reached'; exit 1",
         false},
        {"exited where an abort was asked", Action::abort, "echo 'failpoint ledger.appended reached'; exit 86",
         false},
        {"killed by another signal", Action::abort, "echo 'failpoint ledger.appended reached'; kill -KILL $$",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_to_failpoint({"sh", "-c", c.script}, "ledger.appended", c.action, {{"TALIX_EXTRA", "yes"}});
        EXPECT_EQ(run.has_value(), c.stopped) << (run ? "stopped" : run.error());
        if (!run) EXPECT_NE(run.error().find("did not stop at failpoint ledger.appended"), std::string::npos);
    }
}

}  // namespace failpoint_run_test
}  // namespace talix::test
