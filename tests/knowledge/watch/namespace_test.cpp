// What the watcher meets only where the system is set up for it, each in a
// process and a namespace of its own, so nothing outside the test is
// touched: a folder with more directories than the user may watch (a user
// namespace whose inotify watch limit is a few, the kernel's real refusal),
// and a folder that is a drive unmounted and mounted again (a mount
// namespace with a tmpfs).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "knowledge/watch/folder_watcher.h"
#include "knowledge/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace namespace_test {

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

bool namespaces_work(int kind) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(kind) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` in a child of one thread (a user namespace is only given to
// such a process; the program may hold threads its libraries started) and
// ends with the child's exit status.
[[noreturn]] void in_a_child_alone(void (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) give_up("the child was not started");
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A watcher of one folder delivering to the sink, settling quickly.
std::unique_ptr<watch::FolderWatcher> watching(const std::shared_ptr<HeldFiles>& index, Sink& sink,
                                               watch::WatcherOptions options, const std::string& folder_id,
                                               const fs::path& root) {
    options.settle = std::chrono::milliseconds(100);
    auto watcher = watch::FolderWatcher::start(
        index, [&sink](std::vector<watch::Change> changes) { sink.take(std::move(changes)); }, options);
    if (!watcher) give_up("the watcher did not start");
    (*watcher)->watch(watch::WatchedFolder{folder_id, root, {}});
    return std::move(*watcher);
}

// Runs in the death test's own process, as do the others below.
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
    options.untrusted_pass_every = std::chrono::milliseconds(300);
    auto watcher = watching(index, sink, options, "limited", root);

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
    watcher.reset();
    ::_exit(0);
}

void unmount_and_mount_again() {
    if (::unshare(CLONE_NEWNS) != 0) give_up("no mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("mounts not made private");
    auto dir = talix::test::TempDir::create("knowledge-watch-drive");
    if (!dir) give_up("no temporary folder");
    const fs::path root = dir->path() / "drive";
    fs::create_directories(root);
    const auto mount_drive = [&] {
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) give_up("the drive was not mounted");
    };
    mount_drive();
    std::ofstream(root / "kept.txt") << "on the drive";

    auto index = std::make_shared<HeldFiles>();
    Sink sink(index, root);
    watch::WatcherOptions options;
    options.missing_check_every = std::chrono::milliseconds(200);
    auto watcher = watching(index, sink, options, "drive", root);
    if (!sink.wait_for([&](const auto&) { return index->holds("drive", "kept.txt"); })) give_up("not indexed first");
    if (!watcher->wait_until_quiet(std::chrono::seconds(60))) give_up("not quiet");

    std::size_t since = sink.size();
    if (::umount2(root.c_str(), 0) != 0) give_up("the drive was not unmounted");
    if (!sink.wait_for(watch::ChangeKind::root_missing, "", since)) give_up("the unmounted drive was not said gone");
    // What must not happen has a window to happen in: about five of the
    // slow checks over the empty directory left behind (fewer on a loaded
    // machine, which can only let a fault through, never fail a sound run).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (Sink::count(sink.seen(), watch::ChangeKind::root_back, "", since) != 0)
        give_up("the empty directory under the drive was taken for the folder");
    if (Sink::count(sink.seen(), watch::ChangeKind::removed, "kept.txt", since) != 0 || !index->holds("drive", "kept.txt"))
        give_up("the drive's files left the index when it was unmounted");

    since = sink.size();
    mount_drive();
    std::ofstream(root / "kept.txt") << "on the drive";
    std::ofstream(root / "second.txt") << "written since";
    if (!sink.wait_for(watch::ChangeKind::root_back, "", since)) give_up("the drive mounted again was not taken up");
    if (!sink.wait_for(watch::ChangeKind::changed, "second.txt", since)) give_up("a file of the drive was not found");
    if (!watcher->wait_until_quiet(std::chrono::seconds(60))) give_up("not quiet");
    if (!index->holds("drive", "kept.txt")) give_up("a file back with its drive is not in the index");
    watcher.reset();
    ::umount2(root.c_str(), 0);
    ::_exit(0);
}

TEST(FolderWatcherLimit, AFolderPastTheWatchLimitSaysSoAndIsSweptOnASlowSchedule) {
    if (!namespaces_work(CLONE_NEWUSER)) GTEST_SKIP() << "this machine gives no user namespace to set a watch limit in";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(in_a_child_alone(watch_past_the_limit), ::testing::ExitedWithCode(0), "");
}

TEST(FolderWatcherMount, ADriveUnmountedKeepsItsFilesAndIsTakenUpWhenMountedAgain) {
    if (!namespaces_work(CLONE_NEWNS)) GTEST_SKIP() << "this machine gives no mount namespace to mount a drive in";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(in_a_child_alone(unmount_and_mount_again), ::testing::ExitedWithCode(0), "");
}

}  // namespace namespace_test

