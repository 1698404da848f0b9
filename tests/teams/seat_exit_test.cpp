// The exit path of the seat threads, in a program of its own since it stops
// every later seat of the process: a seat whose tool ignores SIGTERM is
// killed with its group and its thread ends before the exit step returns, as
// is what a tool that ends on SIGTERM leaves in its group; a seat started
// afterwards is stopped as soon as its tool starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "process/scope.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "teams/seat_process.h"

namespace talix::teams {
namespace seat_exit_test {

// Gone, or a zombie that nobody here reaps.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(TeamsSeatExit, StopsEveryGroupAndWaitsForTheSeatThreads) {
    // Through the scope, as the program starts seats.
    process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
    ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
    auto dir = talix::test::TempDir::create("teams-seat-exit");
    ASSERT_TRUE(dir) << dir.error();
    const auto pidfile = dir->path() / "tool.pid";
    std::atomic<bool> ended{false};
    std::atomic<int> signal_seen{0};
    start_seat_thread([&] {
        process::Command tool("/bin/sh");
        // Its pid is written once it ignores SIGTERM, so the stop finds it so.
        tool.args({"-c", "trap '' TERM; echo $$ > '" + pidfile.string() + "'; while :; do sleep 1; done"});
        auto ran = run_seat_process(tool, std::chrono::milliseconds(200));
        if (ran && ran->status.signal()) signal_seen = *ran->status.signal();
        ended = true;
    });
    // A tool that ends on SIGTERM, its output closing with it, and leaves a
    // grandchild that holds none of its pipes and ignores SIGTERM.
    const auto grandchild_file = dir->path() / "grandchild.pid";
    std::atomic<bool> second_ended{false};
    start_seat_thread([&] {
        process::Command tool("/bin/sh");
        tool.args({"-c", "sh -c 'trap \"\" TERM; echo $$ > " + grandchild_file.string() +
                             ".tmp; mv " + grandchild_file.string() + ".tmp " + grandchild_file.string() +
                             "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & wait"});
        static_cast<void>(run_seat_process(tool, std::chrono::milliseconds(200)));
        second_ended = true;
    });
    // A tool that moved a process into a session of its own, whose scope
    // cannot finish its stop (stopped, as on a very busy machine).
    const auto moved_file = dir->path() / "moved.pid";
    std::atomic<pid_t> frozen_scope{0};
    start_seat_thread([&] {
        process::Command tool("/bin/sh");
        tool.args({"-c", "setsid sh -c 'trap \"\" TERM; echo $$ > " + moved_file.string() + ".tmp; mv " +
                             moved_file.string() + ".tmp " + moved_file.string() +
                             "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & wait"});
        const SeatStarted note = [&](pid_t scope) -> Result<void> {
            frozen_scope = scope;
            return {};
        };
        static_cast<void>(run_seat_process(tool, std::chrono::milliseconds(200), note));
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(grandchild_file); }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(moved_file) && frozen_scope.load() > 0; }));
    pid_t moved = 0;
    std::ifstream(moved_file) >> moved;
    ASSERT_GT(moved, 0);
    ::kill(frozen_scope.load(), SIGSTOP);
    pid_t tool = 0;
    std::ifstream(pidfile) >> tool;
    ASSERT_GT(tool, 0);
    pid_t grandchild = 0;
    std::ifstream(grandchild_file) >> grandchild;
    ASSERT_GT(grandchild, 0);

    stop_seats_for_exit(std::chrono::milliseconds(1500));
    EXPECT_EQ(running_seat_threads(), 0u);
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(second_ended.load());
    EXPECT_EQ(signal_seen.load(), SIGKILL);
    EXPECT_NE(::kill(tool, 0), 0);
    // Regression: the tool's output ended with it, so its grandchild was
    // neither signalled again nor killed and outlived the exit.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << grandchild;
    if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(moved); })) << moved << " outlived its stopped scope";
    if (!process_gone(moved)) ::kill(moved, SIGKILL);

    // After the exit step, a new seat's tool is stopped at once.
    std::atomic<bool> stopped_early{false};
    std::string how;
    start_seat_thread([&] {
        auto ran = run_seat_process(process::Command("/bin/sleep").arg("600"), std::chrono::milliseconds(200));
        how = ran ? ran->status.describe() : ran.error();
        stopped_early = ran && ran->status.signal() == SIGTERM;
    });
    EXPECT_TRUE(eventually([] { return running_seat_threads() == 0; }));
    EXPECT_TRUE(stopped_early.load()) << how;
}

}  // namespace seat_exit_test
}  // namespace talix::teams
