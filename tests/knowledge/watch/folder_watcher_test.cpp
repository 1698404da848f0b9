// The folder watcher against the real kernel: files and directories made,
// written, moved and removed in a temporary folder reach the sink as the
// index needs them; dropped notices, a folder that goes and comes back, and
// the start against an index that is behind are caught up by the sweep.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "knowledge/watch/folder_watcher.h"
#include "knowledge/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace folder_watcher_test {

namespace fs = std::filesystem;
namespace watch = talix::knowledge::watch;
using watch::ChangeKind;
using watch_fixture::HeldFiles;
using watch_fixture::Sink;
using watch_fixture::threads_named;
using watch_fixture::write;

constexpr const char* FOLDER = "folder-1";


// Hidden names and "build" folders are left out, as the indexer's defaults
// do; the watcher only asks.
bool left_out(std::string_view relative, bool directory) {
    const auto slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return name.starts_with('.') || (directory && name == "build");
}


class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = talix::test::TempDir::create("knowledge-watch");
        ASSERT_TRUE(made.has_value()) << made.error();
        dir.emplace(std::move(*made));
        root = dir->path() / "folder";
        outside = dir->path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        index = std::make_shared<HeldFiles>();
        sink = std::make_unique<Sink>(index, root);
    }
    void TearDown() override { watcher.reset(); }

    void start(watch::WatcherOptions options = quick()) {
        auto started = watch::FolderWatcher::start(
            index, [sink = sink.get()](std::vector<watch::Change> changes) { sink->take(std::move(changes)); }, options);
        ASSERT_TRUE(started.has_value()) << started.error();
        watcher = std::move(*started);
        watcher->watch(watch::WatchedFolder{FOLDER, root, left_out});
    }
    static watch::WatcherOptions quick() {
        watch::WatcherOptions options;
        options.settle = std::chrono::milliseconds(200);
        return options;
    }
    void settle() { ASSERT_TRUE(watcher->wait_until_quiet(std::chrono::seconds(60))); }

    std::optional<talix::test::TempDir> dir;
    fs::path root;
    fs::path outside;
    std::shared_ptr<HeldFiles> index;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<watch::FolderWatcher> watcher;
};

TEST_F(FolderWatcherTest, EachFileChangeReachesTheIndexAsItsKind) {
    fs::create_directories(root / "sub");
    write(outside / "c.txt", "from outside");
    start();
    settle();

    struct Step {
        const char* what;
        std::function<void()> act;
        ChangeKind kind;
        std::string path;
        std::string from;
    };
    const std::vector<Step> steps = {
        {"added", [&] { write(root / "a.txt", "first"); }, ChangeKind::changed, "a.txt", ""},
        {"written again", [&] { std::ofstream(root / "a.txt", std::ios::app) << " and more"; }, ChangeKind::changed,
         "a.txt", ""},
        {"renamed inside the folder", [&] { fs::rename(root / "a.txt", root / "sub/b.txt"); }, ChangeKind::moved,
         "sub/b.txt", "a.txt"},
        {"moved out of the folder", [&] { fs::rename(root / "sub/b.txt", outside / "b.txt"); }, ChangeKind::removed,
         "sub/b.txt", ""},
        {"moved into the folder", [&] { fs::rename(outside / "c.txt", root / "c.txt"); }, ChangeKind::changed, "c.txt",
         ""},
        {"deleted", [&] { fs::remove(root / "c.txt"); }, ChangeKind::removed, "c.txt", ""},
        {"saved through a hidden temporary file",
         [&] {
             write(root / ".d.txt.tmp", "saved whole");
             fs::rename(root / ".d.txt.tmp", root / "d.txt");
         },
         ChangeKind::changed, "d.txt", ""},
        {"replaced by a link out of the folder", [&] {
             fs::remove(root / "d.txt");
             fs::create_symlink(outside / "b.txt", root / "d.txt");
         },
         ChangeKind::removed, "d.txt", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t since = sink->size();
        step.act();
        ASSERT_TRUE(sink->wait_for(step.kind, step.path, since));
        if (step.kind == ChangeKind::moved) {
            const auto seen = sink->seen();
            const bool paired = std::any_of(seen.begin() + static_cast<long>(since), seen.end(), [&](const auto& c) {
                return c.kind == ChangeKind::moved && c.relative_path == step.path && c.from == step.from;
            });
            EXPECT_TRUE(paired) << "the rename's two notices are one move";
        }
    }
    settle();
    for (const watch::Change& change : sink->seen()) {
        EXPECT_EQ(change.folder_id, FOLDER);
        EXPECT_FALSE(change.relative_path.find(".d.txt.tmp") != std::string::npos) << "a hidden file is left out";
        EXPECT_FALSE(change.kind == ChangeKind::changed && change.relative_path == "d.txt" &&
                     fs::is_symlink(root / "d.txt") && index->holds(FOLDER, "d.txt"))
            << "a link is never indexed";
    }
    EXPECT_FALSE(index->holds(FOLDER, "d.txt"));
    EXPECT_FALSE(index->holds(FOLDER, "a.txt"));
    EXPECT_FALSE(index->holds(FOLDER, "sub/b.txt"));
}

TEST_F(FolderWatcherTest, ADirectoryMadeWithFilesInItAtOnceIsFoundWholeAndFollowsItsMoves) {
    start();
    settle();
    // Written as fast as the disk takes them: most land before the watcher
    // has watched the new directories, and the walk of each new directory
    // finds them.
    std::set<std::string> made;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "new/f" + std::to_string(i) + ".txt";
        write(root / name, "text " + std::to_string(i));
        made.insert(name);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string name = "new/deeper/g" + std::to_string(i) + ".md";
        write(root / name, "# note");
        made.insert(name);
    }
    write(root / "new/build/out.o", "left out");
    ASSERT_TRUE(sink->wait_for([&](const auto& seen) {
        return std::all_of(made.begin(), made.end(), [&](const auto& name) {
            return Sink::count(seen, ChangeKind::changed, name) > 0;
        });
    }));

    // The directory renamed inside the folder: its files are gone from the
    // old place and found at the new one, and the new place is watched.
    const std::size_t since = sink->size();
    fs::rename(root / "new", root / "renamed");
    ASSERT_TRUE(sink->wait_for([&](const auto& seen) {
        return std::all_of(made.begin(), made.end(), [&](const std::string& name) {
            return Sink::count(seen, ChangeKind::removed, name, since) > 0 &&
                   Sink::count(seen, ChangeKind::changed, "renamed" + name.substr(3), since) > 0;
        });
    }));
    write(root / "renamed/deeper/later.md", "written after the move");
    ASSERT_TRUE(sink->wait_for(ChangeKind::changed, "renamed/deeper/later.md"));
    settle();
    for (const watch::Change& change : sink->seen()) EXPECT_EQ(change.relative_path.find("build/"), std::string::npos);
}

TEST_F(FolderWatcherTest, AFileWrittenInManyPiecesIsOneChange) {
    watch::WatcherOptions options;
    options.settle = std::chrono::milliseconds(1500);
    start(options);
    settle();
    {
        const int fd = ::open((root / "big.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string piece(512, 'x');
        for (int i = 0; i < 400; ++i) ASSERT_EQ(::write(fd, piece.data(), piece.size()), 512);
        ::close(fd);
    }
    // Written after the last piece, so it settles after it: when it is seen,
    // every change of the big file has been delivered.
    write(root / "marker.txt", "after");
    ASSERT_TRUE(sink->wait_for(ChangeKind::changed, "marker.txt"));
    EXPECT_EQ(Sink::count(sink->seen(), ChangeKind::changed, "big.log"), 1u);
}

TEST_F(FolderWatcherTest, DroppedNoticesAreReportedAndTheSweepFindsWhatTheyHeld) {
    fs::create_directories(root / "bulk");
    start();
    settle();
    // The delivery is held, so the watcher reads nothing while the kernel's
    // queue fills past its length.
    sink->hold();
    write(root / "first.txt", "first");
    ASSERT_TRUE(sink->wait_until_held());
    std::size_t queue = 16384;
    if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queue;
    // Each file makes three notices (made, written, closed).
    const std::size_t files = queue / 2 + 1000;
    for (std::size_t i = 0; i < files; ++i) write(root / ("bulk/" + std::to_string(i)), "x");
    sink->release();

    ASSERT_TRUE(sink->wait_for([&](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const auto& c) { return c.kind == ChangeKind::overflowed; });
    }));
    ASSERT_TRUE(sink->wait_for(
        [&](const auto& seen) {
            std::set<std::string> found;
            for (const auto& c : seen)
                if (c.kind == ChangeKind::changed && c.relative_path.starts_with("bulk/")) found.insert(c.relative_path);
            return found.size() == files;
        },
        std::chrono::seconds(120)));
    settle();
    EXPECT_TRUE(index->holds(FOLDER, "bulk/999"));
}

TEST_F(FolderWatcherTest, MoreChangesAtOnceThanMayWaitToSettleAreFoundByASweep) {
    watch::WatcherOptions options = quick();
    options.most_pending = 10;
    start(options);
    settle();
    std::set<std::string> made;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "unpacked-" + std::to_string(i) + ".txt";
        write(root / name, "x");
        made.insert(name);
    }
    ASSERT_TRUE(sink->wait_for([&](const auto& seen) {
        return std::all_of(made.begin(), made.end(),
                           [&](const auto& name) { return Sink::count(seen, ChangeKind::changed, name) > 0; });
    }));
    settle();
    for (const auto& name : made) EXPECT_TRUE(index->holds(FOLDER, name)) << name;
}

TEST_F(FolderWatcherTest, AFolderThatGoesSaysSoKeepsItsFilesAndIsSweptWhenItComesBack) {
    struct Case {
        const char* what;
        std::function<void()> go;
        std::function<void()> come_back;
        // Whether the file indexed before is still there afterwards.
        bool kept_file_back;
    };
    const std::vector<Case> cases = {
        {"deleted and made again", [&] { fs::remove_all(root); },
         [&] {
             fs::create_directories(root);
             write(root / "fresh.txt", "new");
         },
         false},
        {"renamed away and back", [&] { fs::rename(root, dir->path() / "away"); },
         [&] { fs::rename(dir->path() / "away", root); }, true},
        {"the folder above it renamed away and back",
         [&] { fs::rename(dir->path() / "parent", dir->path() / "parent-away"); },
         [&] { fs::rename(dir->path() / "parent-away", dir->path() / "parent"); }, true},
    };
    // The folder one level down, so the level above it can go too.
    root = dir->path() / "parent" / "folder";
    fs::create_directories(root);
    sink = std::make_unique<Sink>(index, root);
    watch::WatcherOptions options = quick();
    options.settle = std::chrono::milliseconds(500);
    start(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root / "kept.txt", "indexed before");
        ASSERT_TRUE(sink->wait_for([&](const auto&) { return index->holds(FOLDER, "kept.txt"); }));
        settle();

        std::size_t since = sink->size();
        c.go();
        ASSERT_TRUE(sink->wait_for(ChangeKind::root_missing, "", since));
        const auto missing = sink->seen();
        const auto told = std::find_if(missing.begin() + static_cast<long>(since), missing.end(),
                                       [](const auto& ch) { return ch.kind == ChangeKind::root_missing; });
        EXPECT_EQ(told->problem, watch::FOLDER_MISSING);
        settle();
        EXPECT_EQ(Sink::count(sink->seen(), ChangeKind::removed, "kept.txt", since), 0u)
            << "the passages stay while the folder is away";

        since = sink->size();
        c.come_back();
        ASSERT_TRUE(sink->wait_for(ChangeKind::root_back, "", since));
        settle();
        const auto back = sink->seen();
        EXPECT_EQ(Sink::count(back, ChangeKind::removed, "kept.txt", since), c.kept_file_back ? 0u : 1u);
        EXPECT_EQ(index->holds(FOLDER, "kept.txt"), c.kept_file_back);
        if (!c.kept_file_back) {
            EXPECT_TRUE(index->holds(FOLDER, "fresh.txt"));
        }
        // Watched again: a change after the return is noticed.
        since = sink->size();
        write(root / "after.txt", "noticed");
        ASSERT_TRUE(sink->wait_for(ChangeKind::changed, "after.txt", since));
        fs::remove(root / "after.txt");
        ASSERT_TRUE(sink->wait_for(ChangeKind::removed, "after.txt", since));
    }
}

TEST_F(FolderWatcherTest, AFolderMissingWhenWatchingStartsIsTakenUpWhenItAppears) {
    fs::remove(root);
    start();
    ASSERT_TRUE(sink->wait_for(ChangeKind::root_missing, ""));
    write(root / "deep/note.md", "made with its folder");
    ASSERT_TRUE(sink->wait_for(ChangeKind::root_back, ""));
    ASSERT_TRUE(sink->wait_for(ChangeKind::changed, "deep/note.md"));
}

TEST_F(FolderWatcherTest, WatchingStartsWithAPassThatFindsWhatChangedWhileClosedInSmallSlices) {
    write(root / "same.txt", "unchanged");
    write(root / "stale.txt", "longer than the index knows");
    write(root / "new.txt", "never indexed");
    write(root / "build/out.txt", "left out");
    write(root / ".cache/c.txt", "left out");
    write(outside / "linked/z.txt", "outside");
    write(outside / "file.txt", "outside");
    fs::create_directory_symlink(outside / "linked", root / "linked");
    fs::create_symlink(outside / "file.txt", root / "file.txt");
    for (int i = 0; i < 30; ++i) {
        write(root / ("many/" + std::to_string(i)), "held");
        index->hold(FOLDER, "many/" + std::to_string(i), *watch::regular_file_stamp(root / ("many/" + std::to_string(i))));
    }
    index->hold(FOLDER, "same.txt", *watch::regular_file_stamp(root / "same.txt"));
    auto stale = *watch::regular_file_stamp(root / "stale.txt");
    stale.size -= 1;
    index->hold(FOLDER, "stale.txt", stale);
    index->hold(FOLDER, "gone.txt", stale);
    index->hold(FOLDER, "build/out.txt", *watch::regular_file_stamp(root / "build/out.txt"));

    watch::WatcherOptions options = quick();
    options.sweep_slice = 3;
    start(options);
    settle();
    std::set<std::pair<ChangeKind, std::string>> seen;
    for (const watch::Change& change : sink->seen()) seen.emplace(change.kind, change.relative_path);
    const std::set<std::pair<ChangeKind, std::string>> expected = {
        {ChangeKind::changed, "stale.txt"},
        {ChangeKind::changed, "new.txt"},
        {ChangeKind::removed, "gone.txt"},
        // Held from before the folder's patterns left it out.
        {ChangeKind::removed, "build/out.txt"},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(FolderWatcherTest, AnUnwatchedFolderIsQuietAndTheThreadEndsWithTheWatcher) {
    for (int i = 0; i < 300; ++i) write(root / ("t/" + std::to_string(i % 10) + "/" + std::to_string(i)), "x");
    const std::size_t before = threads_named("knowledge-watch");
    watch::WatcherOptions options = quick();
    options.sweep_slice = 1;
    start(options);
    watcher->unwatch(FOLDER);
    settle();
    EXPECT_EQ(threads_named("knowledge-watch"), before + 1);
    const std::size_t since = sink->size();
    write(root / "unwatched.txt", "nobody looks");
    // A second folder's change arriving proves the first one's would have.
    const fs::path second = dir->path() / "second";
    fs::create_directories(second);
    watcher->watch(watch::WatchedFolder{"folder-2", second, left_out});
    settle();
    write(second / "seen.txt", "looked at");
    ASSERT_TRUE(sink->wait_for([&](const auto& seen) {
        return std::any_of(seen.begin() + static_cast<long>(since), seen.end(),
                           [](const auto& c) { return c.folder_id == "folder-2" && c.relative_path == "seen.txt"; });
    }));
    for (const auto& change : sink->seen()) EXPECT_NE(change.relative_path, "unwatched.txt");

    // Stopped in the middle of a slow sweep, the thread is joined.
    watcher->watch(watch::WatchedFolder{FOLDER, root, left_out});
    watcher.reset();
    EXPECT_EQ(threads_named("knowledge-watch"), before);
}

}  // namespace folder_watcher_test
