// The keeper over a real folder index (SQLite file, the real indexer) and a
// real folder: what changes on disk is what the folder source finds within
// seconds, a folder that goes says so on its row and keeps its passages, and
// each account's folders are kept in its own index only while it is signed
// in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "knowledge/watch/folder_keeper.h"
#include "knowledge/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace folder_keeper_test {

namespace fs = std::filesystem;
namespace folders = talix::knowledge::folders;
namespace watch = talix::knowledge::watch;
using watch_fixture::threads_named;
using watch_fixture::write;



class FolderKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = talix::test::TempDir::create("knowledge-keep");
        ASSERT_TRUE(made.has_value()) << made.error();
        dir.emplace(std::move(*made));
        keeper = std::make_unique<watch::FolderKeeper>(watch::FolderKeeperBindings{
            .account_index = [this]() -> talix::Result<folders::AccountIndex> {
                std::lock_guard lock(mutex);
                if (!signed_in) return talix::fail("No one is signed in.");
                return *signed_in;
            },
            .options = {},
            .progress =
                [this](const talix::json::Ordered& event) {
                    std::lock_guard lock(mutex);
                    events.push_back(Event{std::chrono::steady_clock::now(), event});
                },
        });
    }
    void TearDown() override { keeper.reset(); }

    folders::AccountIndex account(const std::string& ref) {
        return folders::AccountIndex{ref, folders::index_path(dir->path() / "workspace", ref)};
    }
    void sign_in(std::optional<folders::AccountIndex> index) {
        {
            std::lock_guard lock(mutex);
            signed_in = std::move(index);
        }
        keeper->refresh();
        ASSERT_TRUE(keeper->wait_until_idle(std::chrono::seconds(60)));
    }
    // A folder of the account's index, indexed once as adding it does.
    std::string added_folder(const folders::AccountIndex& index, const fs::path& root) {
        auto store = folders::FolderStore::open(index.index_file);
        EXPECT_TRUE(store) << store.error();
        auto folder = store->add_folder(root.string(), {}, [](const auto&) -> talix::Result<void> { return {}; });
        EXPECT_TRUE(folder) << folder.error();
        auto pass = folders::index_folder(*store, folder->folder_id, {});
        EXPECT_TRUE(pass && *pass == folders::PassOutcome::finished);
        return folder->folder_id;
    }
    // The folder's row as the index holds it now.
    static std::optional<folders::Folder> row_of(const folders::AccountIndex& index, const std::string& folder_id) {
        auto store = folders::FolderStore::open(index.index_file);
        return store ? store->folder(folder_id).value_or(std::nullopt) : std::nullopt;
    }
    static std::set<std::string> titles(const folders::AccountIndex& index, const std::string& folder_id,
                                        const std::string& word) {
        folders::FolderSource source(index.index_file, {folder_id});
        std::set<std::string> out;
        if (auto found = source.search(talix::knowledge::Query{word, 10}))
            for (const auto& passage : *found) out.insert(passage.title);
        return out;
    }
    // Asks again until the answer is the one expected or a minute passed.
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            (void)keeper->wait_until_idle(std::chrono::milliseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    struct Event {
        std::chrono::steady_clock::time_point at;
        talix::json::Ordered body;
    };
    std::vector<Event> sent_events() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::optional<talix::test::TempDir> dir;
    std::mutex mutex;
    std::vector<Event> events;
    std::optional<folders::AccountIndex> signed_in;
    std::unique_ptr<watch::FolderKeeper> keeper;
};

TEST_F(FolderKeeperTest, WhatChangesInAnAddedFolderIsWhatTheSourceFindsWithinSeconds) {
    const auto index = account("account.1");
    const fs::path root = dir->path() / "notes";
    write(root / "note.md", "# Trips\nThe lighthouse at the end of the pier.\n");
    const std::string folder = added_folder(index, root);
    ASSERT_EQ(titles(index, folder, "lighthouse"), std::set<std::string>{"note.md"});
    sign_in(index);

    struct Step {
        const char* what;
        std::function<void()> act;
        std::string word;
        std::set<std::string> found;
        std::string gone_word;
    };
    const std::vector<Step> steps = {
        {"a file changed", [&] { write(root / "note.md", "# Trips\nThe harbour wall in winter.\n"); }, "harbour",
         {"note.md"}, "lighthouse"},
        {"a file added", [&] { write(root / "fresh.txt", "A cormorant on the rocks."); }, "cormorant", {"fresh.txt"},
         ""},
        {"a file moved", [&] { fs::rename(root / "fresh.txt", root / "birds/renamed.txt"); }, "cormorant",
         {"birds/renamed.txt"}, ""},
        {"a file deleted", [&] { fs::remove(root / "birds/renamed.txt"); }, "cormorant", {}, ""},
        {"a folder made with a file in it", [&] { write(root / "later/deep/plan.txt", "The ferry timetable."); },
         "ferry", {"later/deep/plan.txt"}, ""},
    };
    fs::create_directories(root / "birds");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto started = std::chrono::steady_clock::now();
        step.act();
        EXPECT_TRUE(until([&] {
            return titles(index, folder, step.word) == step.found &&
                   (step.gone_word.empty() || titles(index, folder, step.gone_word).empty());
        }));
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RecordProperty(std::string("seconds: ") + step.what, std::to_string(took));
    }
}

// An index that could not be read and was made anew under its name (the
// folders then added again) is the one the keeper writes to from then on,
// not the file it held open before.
TEST_F(FolderKeeperTest, AnIndexMadeAnewIsTheOneKeptInStep) {
    const auto index = account("account.1");
    const fs::path root = dir->path() / "notes";
    write(root / "note.md", "# Trips\nThe lighthouse at the end of the pier.\n");
    (void)added_folder(index, root);
    sign_in(index);
    // Another file under the index's name, and no log beside it.
    write(fs::path(index.index_file.string() + ".garbled"), std::string(8192, 'x'));
    fs::rename(index.index_file.string() + ".garbled", index.index_file);
    for (const char* beside : {"-wal", "-shm"}) fs::remove(index.index_file.string() + beside);
    ASSERT_FALSE(folders::FolderStore::open(index.index_file));
    ASSERT_TRUE(folders::FolderStore::open_or_renew(index.index_file));
    const std::string again = added_folder(index, root);
    ASSERT_EQ(titles(index, again, "lighthouse"), std::set<std::string>{"note.md"});
    keeper->refresh();
    ASSERT_TRUE(keeper->wait_until_idle(std::chrono::seconds(60)));
    write(root / "note.md", "# Trips\nThe harbour wall in winter.\n");
    EXPECT_TRUE(until([&] { return titles(index, again, "harbour") == std::set<std::string>{"note.md"}; }));
}

TEST_F(FolderKeeperTest, AFolderThatGoesIsMissingOnItsRowKeepsItsPassagesAndIsReadyWhenBack) {
    const auto index = account("account.1");
    const fs::path root = dir->path() / "notes";
    write(root / "note.md", "The lighthouse.\n");
    const std::string folder = added_folder(index, root);
    sign_in(index);
    const auto row = [&] { return row_of(index, folder); };

    fs::rename(root, dir->path() / "away");
    ASSERT_TRUE(until([&] { return row() && row()->state == folders::STATE_MISSING; }));
    EXPECT_EQ(row()->problem, std::string(watch::FOLDER_MISSING));
    EXPECT_EQ(titles(index, folder, "lighthouse"), std::set<std::string>{"note.md"});

    fs::rename(dir->path() / "away", root);
    ASSERT_TRUE(until([&] { return row() && row()->state == folders::STATE_READY; }));
    EXPECT_EQ(row()->problem, std::nullopt);
    write(root / "back.txt", "The jetty again.");
    EXPECT_TRUE(until([&] { return titles(index, folder, "jetty") == std::set<std::string>{"back.txt"}; }));
}

TEST_F(FolderKeeperTest, EachAccountsFoldersAreKeptInItsOwnIndexOnlyWhileItIsSignedIn) {
    const auto first = account("account.1");
    const auto second = account("account.2");
    const fs::path first_root = dir->path() / "first";
    const fs::path second_root = dir->path() / "second";
    write(first_root / "a.txt", "start");
    write(second_root / "b.txt", "start");
    const std::string first_folder = added_folder(first, first_root);
    const std::string second_folder = added_folder(second, second_root);
    const std::size_t watchers = threads_named("knowledge-watch");

    sign_in(first);
    sign_in(second);
    write(first_root / "a.txt", "zebra");
    write(second_root / "b.txt", "zebra");
    ASSERT_TRUE(until([&] { return titles(second, second_folder, "zebra") == std::set<std::string>{"b.txt"}; }));
    ASSERT_TRUE(keeper->wait_until_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(titles(first, first_folder, "zebra").empty()) << "the account signed out of is not written";
    EXPECT_EQ(threads_named("knowledge-watch"), watchers + 1) << "one watcher, for the account signed in";

    // Signed out: nothing watches any more.
    sign_in(std::nullopt);
    EXPECT_EQ(threads_named("knowledge-watch"), watchers);
    // Back to the first: what changed while it was away is found.
    sign_in(first);
    EXPECT_TRUE(until([&] { return titles(first, first_folder, "zebra") == std::set<std::string>{"a.txt"}; }));
}

TEST_F(FolderKeeperTest, AStoppedFolderIsLeftAsTheUserStoppedItUntilResumed) {
    const auto index = account("account.1");
    const fs::path root = dir->path() / "notes";
    write(root / "note.md", "start");
    const std::string folder = added_folder(index, root);
    {
        auto store = folders::FolderStore::open(index.index_file);
        ASSERT_TRUE(store && store->set_state(folder, folders::STATE_STOPPED, std::nullopt));
    }
    sign_in(index);
    write(root / "note.md", "walrus");
    ASSERT_TRUE(keeper->wait_until_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(titles(index, folder, "walrus").empty());

    {
        auto store = folders::FolderStore::open(index.index_file);
        ASSERT_TRUE(store && store->set_state(folder, folders::STATE_READY, std::nullopt));
    }
    keeper->refresh();
    EXPECT_TRUE(until([&] { return titles(index, folder, "walrus") == std::set<std::string>{"note.md"}; }));
}

// The row's counts move as the watcher applies changes, not at the next
// list: each burst ends with an event carrying the index's counts, and
// events of one folder stay the indexer's gap apart however many changes
// arrive.
TEST_F(FolderKeeperTest, ChangesAppliedSendTheFoldersProgressThrottledWithTheLastCounts) {
    const auto index = account("account.1");
    const fs::path root = dir->path() / "notes";
    write(root / "note.md", "The lighthouse.\n");
    const std::string folder = added_folder(index, root);
    sign_in(index);
    ASSERT_TRUE(sent_events().empty()) << "nothing changed yet";
    const auto row = [&] { return row_of(index, folder); };
    // The last event carries what the row holds now.
    const auto last_event_is_the_row = [&](std::uint64_t files) {
        const auto all = sent_events();
        if (all.empty()) return false;
        const auto& last = all.back().body;
        const auto now = row();
        return now && now->files == files && last["folderId"] == folder && last["state"] == "ready" &&
               last["files"] == now->files && last["passages"] == now->passages;
    };

    write(root / "added.txt", "A cormorant on the rocks.");
    ASSERT_TRUE(until([&] { return last_event_is_the_row(2); }));
    const auto first = sent_events();
    EXPECT_EQ(first.back().body["done"], first.back().body["total"]);

    // A burst of files, a few at a time: the throttle holds and the last
    // event still comes once the burst is applied.
    constexpr int BURST = 40;
    for (int i = 0; i < BURST; ++i) {
        write(root / ("burst-" + std::to_string(i) + ".txt"), "Gull number " + std::to_string(i) + ".");
        if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ASSERT_TRUE(until([&] { return last_event_is_the_row(2 + BURST); }));
    const auto all = sent_events();
    for (std::size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(all[i].at - all[i - 1].at, folders::PROGRESS_EVENT_GAP - std::chrono::milliseconds(5));
    }
    std::uint64_t carried = 0;
    for (std::size_t i = first.size(); i < all.size(); ++i) carried += all[i].body["done"].get<std::uint64_t>();
    EXPECT_GE(carried, static_cast<std::uint64_t>(BURST)) << "every change applied is carried by an event";
}

TEST(FolderKeeperIndex, TheSweepPagesThroughTheIndexAlongItsKey) {
    auto dir = talix::test::TempDir::create("knowledge-keep-plan");
    ASSERT_TRUE(dir.has_value());
    auto store = folders::FolderStore::open(dir->path() / "knowledge.db");
    ASSERT_TRUE(store) << store.error();
    auto plan = store->connection().query_all(
        "EXPLAIN QUERY PLAN " + std::string(watch::FILES_AFTER_SQL),
        [](const talix::storage::Statement& row) { return row.column_text(3); }, std::string("f"), std::string(""),
        std::int64_t{10});
    ASSERT_TRUE(plan) << plan.error();
    std::string text;
    for (const std::string& line : *plan) text += line + "\n";
    EXPECT_NE(text.find("USING INDEX sqlite_autoindex_knowledge_files"), std::string::npos) << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

}  // namespace folder_keeper_test
