// The exit path of the seat threads, in a program of its own since it stops
// every later seat of the process: a seat whose tool ignores SIGTERM is
// killed with its group and its thread ends before the exit step returns; a
// seat started afterwards is stopped as soon as its tool starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "teams/seat_process.h"

namespace talix::teams {
namespace seat_exit_test {

template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(TeamsSeatExit, StopsEveryGroupAndWaitsForTheSeatThreads) {
    auto dir = talix::test::TempDir::create("teams-seat-exit");
    ASSERT_TRUE(dir) << dir.error();
    const auto pidfile = dir->path() / "tool.pid";
    std::atomic<bool> ended{false};
    std::atomic<int> signal_seen{0};
    start_seat_thread([&] {
        process::Command tool("/bin/sh");
        tool.args({"-c", "echo $$ > '" + pidfile.string() + "'; trap '' TERM; while :; do sleep 1; done"});
        auto ran = run_seat_process(tool, std::chrono::milliseconds(200));
        if (ran && ran->status.signal()) signal_seen = *ran->status.signal();
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    pid_t tool = 0;
    std::ifstream(pidfile) >> tool;
    ASSERT_GT(tool, 0);

    stop_seats_for_exit(std::chrono::milliseconds(1500));
    EXPECT_EQ(running_seat_threads(), 0u);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(signal_seen.load(), SIGKILL);
    EXPECT_NE(::kill(tool, 0), 0);

    // After the exit step, a new seat's tool is stopped at once.
    std::atomic<bool> stopped_early{false};
    start_seat_thread([&] {
        auto ran = run_seat_process(process::Command("/bin/sleep").arg("600"), std::chrono::milliseconds(200));
        stopped_early = ran && ran->status.signal() == SIGTERM;
    });
    EXPECT_TRUE(eventually([] { return running_seat_threads() == 0; }));
    EXPECT_TRUE(stopped_early.load());
}

}  // namespace seat_exit_test
}  // namespace talix::teams
