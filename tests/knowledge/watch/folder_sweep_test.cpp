// The sweep's slices over a real tree: each slice stays within its budget,
// the pass resumes where it stopped and names each file once, the walk enters
// a directory before reading it, and a prune of a directory reads only its
// rows of the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "knowledge/watch/folder_sweep.h"
#include "knowledge/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace folder_sweep_test {

namespace fs = std::filesystem;
namespace watch = talix::knowledge::watch;

TEST(FolderSweep, APassInSlicesNamesEachChangedFileOnceAndStopsWhenDone) {
    auto dir = talix::test::TempDir::create("knowledge-sweep");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    watch_fixture::HeldFiles index;
    for (int d = 0; d < 5; ++d) {
        for (int f = 0; f < 20; ++f) {
            const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
            ASSERT_TRUE(dir->write_file(name, "text").has_value());
            // Every other file already indexed as it is.
            if (f % 2 == 0) index.hold("f", name, *watch::regular_file_stamp(dir->path() / name));
        }
    }
    // Gone from the disk: four in d1, one elsewhere.
    for (int i = 0; i < 4; ++i) index.hold("f", "d1/gone" + std::to_string(i), {});
    index.hold("f", "d3/gone", {});

    struct Case {
        const char* what;
        std::function<void(watch::FolderSweep&)> queue;
        std::size_t budget;
        std::size_t changed;
        std::size_t most_looked_at;
        bool queue_only_prunes = false;
    };
    const std::vector<Case> cases = {
        {"a whole pass", [](auto& sweep) { sweep.full_pass(); }, 7, 55, 100 + 5 + 105},
        {"a prune of one directory", [](auto& sweep) { sweep.prune("d1"); }, 3, 4, 10 + 4 + 1, true},
        {"a walk of one directory", [](auto& sweep) { sweep.walk("d2"); }, 5, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watch::FolderSweep sweep("f", dir->path(), {});
        c.queue(sweep);
        std::map<std::string, int> named;
        std::vector<std::string> entered;
        std::size_t looked_at = 0;
        std::size_t slices = 0;
        std::vector<std::string> found;
        while (!sweep.idle()) {
            ASSERT_LT(++slices, 1000u) << "the pass ends";
            found.clear();
            const std::size_t used = sweep.step(index, c.budget, [&](const std::string& d) { entered.push_back(d); }, found);
            EXPECT_LE(used, c.budget);
            EXPECT_LE(found.size(), c.budget);
            looked_at += used;
            for (const auto& path : found) {
                ++named[path];
                if (c.queue_only_prunes) continue;
                // The directory a file was found in was entered first.
                const auto parent = fs::path(path).parent_path().string();
                EXPECT_NE(std::find(entered.begin(), entered.end(), parent), entered.end()) << path;
            }
        }
        EXPECT_EQ(named.size(), c.changed);
        for (const auto& [path, times] : named) EXPECT_EQ(times, 1) << path;
        EXPECT_LE(looked_at, c.most_looked_at);
        found.clear();
        EXPECT_EQ(sweep.step(index, c.budget, {}, found), 0u) << "nothing is done once the pass is over";
    }
}

}  // namespace folder_sweep_test
