// The knowledge folder commands through the real dispatcher, JSON in and
// JSON out as the window calls them, with the passes on the executor's
// "knowledge" lane: add, list, progress events, Stop and Resume, removal,
// opening a file, and every refusal's sentence.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/lanes.h"
#include "dispatcher/test_support.h"
#include "knowledge/folders/commands.h"
#include "knowledge/folders/folder_source.h"
#include "support/temp_dir.h"

namespace talix::knowledge::folders::commands_test {
namespace {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    json::Value value;
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class KnowledgeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("knowledge-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directories(m_home / "Documents");
        m_state = std::make_shared<KnowledgeFolders>(KnowledgeFoldersBindings{
            .account_index = [this]() -> Result<AccountIndex> {
                std::lock_guard lock(m_mutex);
                if (m_account.empty()) return fail("Sign in to use knowledge folders.");
                return AccountIndex{m_account, index_path(m_dir->path() / "workspace", m_account)};
            },
            .run_on_lane =
                [this](std::move_only_function<void()> task) {
                    m_executor->run_in_lane(dispatcher::lanes::KNOWLEDGE, std::move(task));
                },
            .open_file = [this](const fs::path& path) -> Result<void> {
                std::lock_guard lock(m_mutex);
                m_opened.push_back(path.string());
                return {};
            },
            .home = [this] { return std::optional<fs::path>(m_home); },
            .folders_changed = [this] { ++m_folders_changed; },
        });
        m_states->manage(m_state);
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
        m_app->on_emit([this](const dispatcher::testing::TestApp::Event&) { wake(); });
    }

    void TearDown() override { m_executor->shutdown(); }

    // Wakes wait_for_event; the lock makes sure a waiter between its check
    // and its wait hears it.
    void wake() {
        { std::lock_guard lock(m_mutex); }
        m_heard.notify_all();
    }

    Answer call(const std::string& command, const json::Value& input) {
        json::Value arguments = json::Value::object();
        arguments["input"] = input;
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, json::Value::parse(answers[0].value.dump())};
    }

    json::Value add(const fs::path& path, const std::vector<std::string>& exclude = {}) {
        const Answer added = call("add_knowledge_folder", {{"path", path.string()}, {"exclude", exclude}});
        EXPECT_TRUE(added.ok) << added.error();
        return added.value["folder"];
    }

    // Waits (without a fixed sleep) until a progress event of the folder
    // says `state`.
    json::Value wait_for_event(const std::string& folder_id, const std::string& state) {
        std::unique_lock lock(m_mutex);
        json::Value found;
        m_heard.wait_for(lock, std::chrono::minutes(2), [&] {
            for (const auto& event : m_app->events()) {
                if (event.name != PROGRESS_EVENT) continue;
                const json::Value payload = json::Value::parse(event.payload.dump());
                if (payload["folderId"] == folder_id && payload["state"] == state) {
                    found = payload;
                    return true;
                }
            }
            return false;
        });
        EXPECT_FALSE(found.is_null()) << "no " << state << " event for " << folder_id;
        return found;
    }

    fs::path folder_with(const std::string& name, int files) {
        const fs::path root = m_home / name;
        fs::create_directories(root);
        for (int i = 0; i < files; ++i)
            std::ofstream(root / ("note-" + std::to_string(i) + ".md")) << "# Note " << i << "\n\nThe otter number " << i << ".\n";
        return root;
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_home;
    std::mutex m_mutex;
    std::condition_variable m_heard;
    std::string m_account = "account.7";
    std::vector<std::string> m_opened;
    std::atomic<int> m_folders_changed{0};
    std::shared_ptr<KnowledgeFolders> m_state;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(KnowledgeCommands, AnAddedFolderIsIndexedOnTheLaneAndListedWithItsCounts) {
    const fs::path root = folder_with("Documents", 5);
    const json::Value row = add(root, {"drafts/"});
    const std::string id = row["folderId"];
    EXPECT_EQ(row["path"], fs::canonical(root).string());
    EXPECT_EQ(row["exclude"], json::Value::array({"drafts/"}));
    EXPECT_EQ(row["state"], "indexing");
    EXPECT_TRUE(row["problem"].is_null());
    for (const char* key : {"files", "passages", "skipped", "progress", "updatedAt"}) EXPECT_TRUE(row.contains(key)) << key;

    const json::Value ready = wait_for_event(id, "ready");
    EXPECT_EQ(ready["done"], 5);
    EXPECT_EQ(ready["total"], 5);
    EXPECT_EQ(ready["files"], 5);
    EXPECT_GE(ready["passages"].get<int>(), 5);

    const Answer listed = call("list_knowledge_sources", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value["notes"], false);
    ASSERT_EQ(listed.value["folders"].size(), 1u);
    const json::Value& listed_row = listed.value["folders"][0];
    EXPECT_EQ(listed_row["folderId"], id);
    EXPECT_EQ(listed_row["state"], "ready");
    EXPECT_EQ(listed_row["files"], 5);
    EXPECT_TRUE(listed_row["progress"].is_null());

    // What was indexed is what the folder source answers from.
    FolderSource source(index_path(m_dir->path() / "workspace", "account.7"), {id});
    const auto found = source.search(Query{.text = "otter number 3"});
    ASSERT_TRUE(found && !found->empty());
    EXPECT_EQ(found->front().title, "note-3.md");
}

TEST_F(KnowledgeCommands, TheRefusalsSayWhyInOneSentence) {
    const fs::path added = folder_with("Documents/Projects", 1);
    add(added);
    std::ofstream(m_home / "file.txt") << "a file\n";
    fs::create_directories(m_home / "locked");
    fs::permissions(m_home / "locked", fs::perms::none);
    const bool root_reads_all = ::geteuid() == 0;
    const struct {
        std::string path;
        std::vector<std::string> exclude;
        std::string sentence;
    } cases[] = {
        {"relative/path", {}, "Choose the folder again: its path is not a full path."},
        {"", {}, "Choose the folder again: its path is not a full path."},
        {(m_home / "nowhere").string(), {}, "The folder is not there; choose it again."},
        {(m_home / "file.txt").string(), {}, "This is a file, not a folder; choose a folder to add."},
        {"/", {},
         "The whole computer (\"/\") cannot be knowledge: it holds the system's own files. Choose a folder inside your "
         "home folder."},
        {m_home.string(), {},
         "Your whole home folder cannot be knowledge: it holds your settings and other programs' data. Choose a folder "
         "inside it, such as Documents."},
        {(m_home / "Documents" / ".." / "").string(), {},
         "Your whole home folder cannot be knowledge: it holds your settings and other programs' data. Choose a folder "
         "inside it, such as Documents."},
        {added.string(), {}, "This folder is already one of your knowledge folders."},
        {(added / "sub").string(), {}, ""},
        {(m_home / "Documents").string(), {},
         "This folder holds " + fs::canonical(added).string() +
             ", which is already a knowledge folder; remove that one first to add this one."},
        {(m_home / "Documents").string(), {"/etc"},
         "An exclusion pattern is relative to the folder, so it cannot start with \"/\"."},
        {(m_home / "locked").string(), {}, "The folder cannot be read (permission denied); choose a folder you can read."},
    };
    fs::create_directories(added / "sub");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        if (row.path == (m_home / "locked").string() && root_reads_all) continue;
        std::string sentence = row.sentence;
        if (sentence.empty())
            sentence = "This folder is inside " + fs::canonical(added).string() +
                       ", which is already a knowledge folder; its files are indexed there already.";
        const Answer refused = call("add_knowledge_folder", {{"path", row.path}, {"exclude", row.exclude}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), sentence);
    }
    fs::permissions(m_home / "locked", fs::perms::owner_all);

    for (const char* command : {"remove_knowledge_folder", "stop_knowledge_indexing", "resume_knowledge_indexing"}) {
        SCOPED_TRACE(command);
        const Answer refused = call(command, {{"folderId", "knowledge-folder-none"}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), FOLDER_NOT_FOUND);
    }
    {
        std::lock_guard lock(m_mutex);
        m_account.clear();
    }
    const Answer signed_out = call("list_knowledge_sources", json::Value::object());
    ASSERT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.error(), "Sign in to use knowledge folders.");
}

TEST_F(KnowledgeCommands, StopHoldsThePassAndResumeGoesOnWithoutReadingTheIndexedFilesAgain) {
    const fs::path root = folder_with("Documents", 40);
    // The lane is held at the pass's first file until the test has stopped it.
    std::mutex gate;
    std::unique_lock held(gate);
    m_app->on_emit([&](const dispatcher::testing::TestApp::Event& event) {
        wake();
        if (event.name == PROGRESS_EVENT && event.payload["state"] == "indexing") std::lock_guard wait(gate);
    });
    const std::string id = add(root)["folderId"];
    wait_for_event(id, "indexing");
    const Answer stopped = call("stop_knowledge_indexing", {{"folderId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.error();
    EXPECT_EQ(stopped.value["folder"]["state"], "stopped");
    held.unlock();
    const json::Value at_stop = wait_for_event(id, "stopped");
    EXPECT_LT(at_stop["files"].get<int>(), 40);

    const Answer resumed = call("resume_knowledge_indexing", {{"folderId", id}});
    ASSERT_TRUE(resumed.ok) << resumed.error();
    EXPECT_EQ(resumed.value["folder"]["state"], "indexing");
    const json::Value ready = wait_for_event(id, "ready");
    EXPECT_EQ(ready["files"], 40);
    EXPECT_EQ(ready["total"], 40);
}

TEST_F(KnowledgeCommands, WhatKeepsTheFoldersInStepIsToldOfEachAddStopResumeAndRemoval) {
    const std::string id = add(folder_with("Documents", 2))["folderId"];
    EXPECT_EQ(m_folders_changed.load(), 1);
    struct Step {
        const char* command;
        int told;
    };
    for (const Step& step : {Step{"stop_knowledge_indexing", 2}, Step{"resume_knowledge_indexing", 3},
                             Step{"remove_knowledge_folder", 4}}) {
        SCOPED_TRACE(step.command);
        const Answer answer = call(step.command, {{"folderId", id}});
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(m_folders_changed.load(), step.told);
    }
    // A refused call changes nothing and tells nothing.
    EXPECT_FALSE(call("remove_knowledge_folder", {{"folderId", id}}).ok);
    EXPECT_FALSE(call("add_knowledge_folder", {{"path", "/"}}).ok);
    EXPECT_EQ(m_folders_changed.load(), 4);
}

TEST_F(KnowledgeCommands, RemovingAFolderTakesItsPassagesAndOpeningIsOnlyForItsFiles) {
    const fs::path root = folder_with("Documents", 3);
    std::ofstream(m_home / "elsewhere.txt") << "not knowledge\n";
    fs::create_symlink(m_home / "elsewhere.txt", root / "link.txt");
    const std::string id = add(root)["folderId"];
    wait_for_event(id, "ready");

    const std::string inside = (fs::canonical(root) / "note-1.md").string();
    const Answer opened = call("open_knowledge_file", {{"path", inside}});
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.value["path"], inside);
    const struct {
        std::string path;
        std::string sentence;
    } refusals[] = {
        {(m_home / "elsewhere.txt").string(), std::string(FILE_OUTSIDE_FOLDERS)},
        {(root / "link.txt").string(), std::string(FILE_OUTSIDE_FOLDERS)},
        {(root / ".." / "elsewhere.txt").string(), std::string(FILE_OUTSIDE_FOLDERS)},
        {root.string(), std::string(FILE_OUTSIDE_FOLDERS)},
        {"note-1.md", std::string(FILE_OUTSIDE_FOLDERS)},
        {(root / "gone.md").string(), "The file is no longer there."},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.path);
        const Answer refused = call("open_knowledge_file", {{"path", row.path}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), row.sentence);
    }
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_opened, std::vector<std::string>{inside});
    }

    const Answer removed = call("remove_knowledge_folder", {{"folderId", id}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value, (json::Value{{"folderId", id}, {"removed", true}}));
    EXPECT_TRUE(call("list_knowledge_sources", json::Value::object()).value["folders"].empty());
    auto store = FolderStore::open(index_path(m_dir->path() / "workspace", "account.7"));
    ASSERT_TRUE(store);
    for (const char* table : {"knowledge_files", "knowledge_passages", "knowledge_passage_text"}) {
        SCOPED_TRACE(table);
        auto rows = store->connection().query_one(std::string("SELECT count(*) FROM ") + table,
                                                  [](const storage::Statement& row) { return row.column_int64(0); });
        ASSERT_TRUE(rows && *rows);
        EXPECT_EQ(**rows, 0);
    }
    EXPECT_FALSE(call("open_knowledge_file", {{"path", inside}}).ok) << "a removed folder's files are not opened";
}

TEST_F(KnowledgeCommands, AtStartAPassThatAnEarlierProgramLeftUnfinishedGoesOn) {
    const fs::path root = folder_with("Documents", 8);
    std::string id;
    {
        auto store = FolderStore::open(index_path(m_dir->path() / "workspace", "account.7"));
        ASSERT_TRUE(store) << store.error();
        auto folder = store->add_folder(fs::canonical(root).string(), {}, [](const auto&) -> Result<void> { return {}; });
        ASSERT_TRUE(folder) << folder.error();
        id = folder->folder_id;
        std::atomic<bool> stop{false};
        IndexControl control{.stop = &stop, .progress = [&](const IndexProgress& at) { stop = at.done == 3; }};
        auto outcome = index_folder(*store, id, control);
        ASSERT_TRUE(outcome && *outcome == PassOutcome::stopped);
        // Another stopped folder stays stopped.
        std::filesystem::create_directories(m_home / "Paused");
        auto paused = store->add_folder((fs::canonical(m_home) / "Paused").string(), {}, [](const auto&) -> Result<void> { return {}; });
        ASSERT_TRUE(paused);
        ASSERT_TRUE(store->set_state(paused->folder_id, STATE_STOPPED, std::nullopt));
    }
    m_state->resume_interrupted(m_app);
    const json::Value ready = wait_for_event(id, "ready");
    EXPECT_EQ(ready["files"], 8);
    // An interrupted folder of an account signed in later gets its pass
    // when the window lists the folders.
    {
        auto store = FolderStore::open(index_path(m_dir->path() / "workspace", "account.7"));
        ASSERT_TRUE(store);
        std::ofstream(root / "late.md") << "a note written meanwhile\n";
        ASSERT_TRUE(store->set_state(id, STATE_INDEXING, std::nullopt));
    }
    const Answer listing = call("list_knowledge_sources", json::Value::object());
    ASSERT_TRUE(listing.ok) << listing.error();
    std::unique_lock lock(m_mutex);
    const bool second_pass = m_heard.wait_for(lock, std::chrono::minutes(2), [&] {
        std::size_t ready_events = 0;
        for (const auto& event : m_app->events())
            if (event.name == PROGRESS_EVENT && event.payload["folderId"] == id && event.payload["state"] == "ready")
                ++ready_events;
        return ready_events == 2;
    });
    lock.unlock();
    EXPECT_TRUE(second_pass);
    const Answer listed = call("list_knowledge_sources", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value["folders"].size(), 2u);
    for (const json::Value& row : listed.value["folders"]) {
        EXPECT_EQ(row["state"], row["folderId"] == id ? "ready" : "stopped") << row["path"];
        if (row["folderId"] == id) EXPECT_EQ(row["files"], 9);
    }
}

TEST_F(KnowledgeCommands, EachAccountHasItsOwnFoldersAndIndex) {
    const fs::path root = folder_with("Documents", 2);
    const std::string seven = add(root)["folderId"];
    wait_for_event(seven, "ready");
    {
        std::lock_guard lock(m_mutex);
        m_account = "account.8";
    }
    EXPECT_TRUE(call("list_knowledge_sources", json::Value::object()).value["folders"].empty());
    EXPECT_FALSE(call("remove_knowledge_folder", {{"folderId", seven}}).ok) << "one account cannot remove another's";
    const std::string eight = add(root)["folderId"];
    EXPECT_NE(eight, seven);
    wait_for_event(eight, "ready");
    EXPECT_TRUE(call("open_knowledge_file", {{"path", (fs::canonical(root) / "note-0.md").string()}}).ok);
    {
        std::lock_guard lock(m_mutex);
        m_account = "account.7";
    }
    const Answer listed = call("list_knowledge_sources", json::Value::object());
    ASSERT_EQ(listed.value["folders"].size(), 1u);
    EXPECT_EQ(listed.value["folders"][0]["folderId"], seven);
    EXPECT_TRUE(fs::exists(index_path(m_dir->path() / "workspace", "account.8")));
}

TEST_F(KnowledgeCommands, ProgressEventsComeAFewASecondAtMost) {
    const fs::path root = folder_with("Documents", 600);
    const auto started = std::chrono::steady_clock::now();
    const std::string id = add(root)["folderId"];
    const json::Value ready = wait_for_event(id, "ready");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(ready["done"], 600);
    std::size_t during = 0;
    for (const auto& event : m_app->events()) {
        if (event.name != PROGRESS_EVENT) continue;
        for (const char* key : {"folderId", "state", "done", "total", "files", "passages"})
            EXPECT_TRUE(event.payload.contains(key)) << key;
        if (event.payload["state"] == "indexing") ++during;
    }
    // One as the pass starts, then at most one every PROGRESS_EVENT_GAP.
    EXPECT_GE(during, 1u);
    EXPECT_LE(during, 1 + static_cast<std::size_t>(elapsed / PROGRESS_EVENT_GAP) + 1) << elapsed.count() << " ms";
}

TEST_F(KnowledgeCommands, APassEndsWhenItsAccountIsNoLongerSignedInAndGoesOnWhenItIsAgain) {
    const fs::path root = folder_with("Documents", 300);
    bool switched = false;
    m_app->on_emit([&](const dispatcher::testing::TestApp::Event& event) {
        // Another account signs in as the first pass starts.
        if (event.name == PROGRESS_EVENT && event.payload["state"] == "indexing" && event.payload["done"] == 0) {
            std::lock_guard lock(m_mutex);
            if (!std::exchange(switched, true)) m_account = "account.8";
        }
        wake();
    });
    const std::string id = add(root)["folderId"];
    // The pass ends at its next look at the account, its folder still indexing.
    std::unique_lock lock(m_mutex);
    const bool ended = m_heard.wait_for(lock, std::chrono::minutes(2), [&] { return !m_state->pass_queued(id); });
    m_account = "account.7";
    lock.unlock();
    ASSERT_TRUE(ended);
    const Answer listed = call("list_knowledge_sources", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value["folders"][0]["state"], "indexing");
    EXPECT_LT(listed.value["folders"][0]["files"].get<int>(), 300);
    // Listing as that account again queued the rest.
    const json::Value ready = wait_for_event(id, "ready");
    EXPECT_EQ(ready["files"], 300);
}

// An index that is no database (damaged, or another file under its name):
// the commands that read it say so plainly, never SQLite's words, and adding
// a folder makes it anew, so adding the folders again brings them back.
TEST_F(KnowledgeCommands, AnUnreadableIndexIsSaidPlainlyAndAddingAFolderMakesItAnew) {
    const fs::path root = folder_with("Documents", 2);
    const std::string id = add(root)["folderId"];
    wait_for_event(id, "ready");
    const fs::path index = index_path(m_dir->path() / "workspace", "account.7");
    std::ofstream(index.string() + ".garbled", std::ios::binary) << std::string(8192, 'x');
    fs::rename(index.string() + ".garbled", index);
    for (const char* beside : {"-wal", "-shm"}) fs::remove(index.string() + beside);

    const std::pair<const char*, json::Value> reading[] = {
        {"list_knowledge_sources", json::Value::object()},
        {"remove_knowledge_folder", {{"folderId", id}}},
    };
    for (const auto& [command, input] : reading) {
        SCOPED_TRACE(command);
        const Answer refused = call(command, input);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), INDEX_UNREADABLE);
    }
    const std::string again = add(root)["folderId"];
    EXPECT_EQ(wait_for_event(again, "ready")["files"], 2);
    const Answer listed = call("list_knowledge_sources", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value["folders"].size(), 1u);
    EXPECT_EQ(listed.value["folders"][0]["folderId"], again);
}

}  // namespace
}  // namespace talix::knowledge::folders::commands_test
