// A folder with more directories than the system lets a user watch: run in a
// user namespace of its own whose inotify watch limit is set to a few, so the
// limit is the kernel's real refusal and nobody else's watches are touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "knowledge/watch/folder_watcher.h"
#include "knowledge/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace watch_limit_test {

namespace fs = std::filesystem;
namespace watch = talix::knowledge::watch;
using watch_fixture::HeldFiles;
using watch_fixture::Sink;

constexpr int DIRECTORIES = 6;

[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    ::_exit(1);
}

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
}

bool user_namespaces_work() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in the death test's own process.
void watch_past_the_limit() {
    const uid_t uid = ::getuid();
    if (::unshare(CLONE_NEWUSER) != 0) give_up("no user namespace");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) give_up("uid_map not written");
    // The root watch and two directories; the rest are refused.
    if (!write_proc("/proc/sys/user/max_inotify_watches", "3")) give_up("the watch limit could not be set");

    auto dir = talix::test::TempDir::create("knowledge-watch-limit");
    if (!dir) give_up("no temporary folder");
    const fs::path root = dir->path() / "folder";
    for (int i = 0; i < DIRECTORIES; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
    auto index = std::make_shared<HeldFiles>();
    Sink sink(index, root);
    watch::WatcherOptions options;
    options.settle = std::chrono::milliseconds(100);
    options.untrusted_pass_every = std::chrono::milliseconds(300);
    auto watcher = watch::FolderWatcher::start(
        index, [&sink](std::vector<watch::Change> changes) { sink.take(std::move(changes)); }, options);
    if (!watcher) give_up("the watcher did not start");
    (*watcher)->watch(watch::WatchedFolder{"limited", root, {}});

    if (!sink.wait_for([](const auto& seen) {
            return std::count_if(seen.begin(), seen.end(), [](const auto& c) {
                       return c.kind == watch::ChangeKind::watch_limit && c.problem == watch::FOLDER_WATCH_LIMIT;
                   }) == 1;
        }))
        give_up("the limit was not told once with its sentence");
    // A file in every directory, watched or not, reaches the index: through
    // the notices where there is a watch, through the slow sweep elsewhere.
    for (int i = 0; i < DIRECTORIES; ++i) std::ofstream(root / ("d" + std::to_string(i)) / "later.txt") << "found";
    if (!sink.wait_for([](const auto& seen) {
            for (int i = 0; i < DIRECTORIES; ++i)
                if (Sink::count(seen, watch::ChangeKind::changed, "d" + std::to_string(i) + "/later.txt") == 0)
                    return false;
            return true;
        }))
    {
        std::string seen = "a file in a directory past the limit was never found; seen:";
        for (const auto& c : sink.seen()) seen += " " + std::string(watch::change_kind_name(c.kind)) + ":" + c.relative_path;
        give_up(seen.c_str());
    }
    const auto seen = sink.seen();
    if (std::count_if(seen.begin(), seen.end(), [](const auto& c) { return c.kind == watch::ChangeKind::watch_limit; }) != 1)
        give_up("the limit was told more than once");
    watcher->reset();
    ::_exit(0);
}

TEST(FolderWatcherLimit, AFolderPastTheWatchLimitSaysSoAndIsSweptOnASlowSchedule) {
    if (!user_namespaces_work()) GTEST_SKIP() << "this machine gives no user namespace to set a watch limit in";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(watch_past_the_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace watch_limit_test
