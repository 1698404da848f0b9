// The state file: the write protocol and its failures (provoked by file
// type, which holds as root), start-up over the four states the two files
// can be in, and the ownership pass over documents of every older layout.
#include "velmarr/state/persistence.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>

#include "state_files.h"

namespace talix::velmarr::test {
namespace persistence_test {

namespace fs = std::filesystem;

VelmarrStore one_session_store(std::string title) {
    VelmarrStore store = VelmarrStore::fresh();
    SessionRecord r;
    r.owner_account_ref = "account.1";
    r.session.id = "ses-1";
    r.session.title = std::move(title);
    r.session.status = "idle";
    store.sessions.emplace("ses-1", r);
    return store;
}

using PersistStore = StateFolder;

TEST_F(PersistStore, WritesTheCompactDocumentOwnerOnly) {
    fs::create_directories(m_paths.state_dir);
    const auto store = one_session_store("Hello");
    ASSERT_TRUE(persist_store(m_paths.state_file, store));
    EXPECT_EQ(read(m_paths.state_file), write_store_text(store).value());
    EXPECT_EQ(mode_of(m_paths.state_file), 0600u);
    EXPECT_FALSE(fs::exists(staged()));

    // A staged file an older version left with a looser mode is tightened.
    write(staged(), "junk");
    fs::permissions(staged(), fs::perms(0644));
    ASSERT_TRUE(persist_store(m_paths.state_file, one_session_store("Again")));
    EXPECT_EQ(mode_of(m_paths.state_file), 0600u);
}

TEST_F(PersistStore, FailuresLeaveTheCommittedFileAlone) {
    fs::create_directories(m_paths.state_dir);
    const auto old_store = one_session_store("Old");
    ASSERT_TRUE(persist_store(m_paths.state_file, old_store));
    const auto committed = read(m_paths.state_file);

    {
        SCOPED_TRACE("a folder where the staged file goes");
        fs::create_directories(staged() / "inside");
        auto written = persist_store(m_paths.state_file, one_session_store("New"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "Velmarr could not stage its state: Is a directory (os error 21)");
        EXPECT_EQ(read(m_paths.state_file), committed);
        fs::remove_all(staged());
    }
    {
        SCOPED_TRACE("a document of a newer layout");
        auto newer = one_session_store("New");
        newer.schema_version = 9;
        auto written = persist_store(m_paths.state_file, newer);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "Velmarr state was written by a newer TALIX OS version.");
        EXPECT_EQ(read(m_paths.state_file), committed);
        EXPECT_FALSE(fs::exists(staged()));
    }
    {
        SCOPED_TRACE("a text that is not UTF-8");
        auto bad = one_session_store(std::string("\xff\xfe"));
        auto written = persist_store(m_paths.state_file, bad);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "Velmarr could not serialize its state: Unable to write JSON string: invalid UTF-8");
        EXPECT_EQ(read(m_paths.state_file), committed);
    }
    {
        SCOPED_TRACE("a folder where the state file goes");
        const fs::path other = m_paths.state_dir / "other.json";
        fs::create_directories(other / "inside");
        auto written = persist_store(other, one_session_store("New"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "Velmarr could not atomically replace its state: Is a directory (os error 21)");
        // The staged document is complete, for start-up to move into place.
        EXPECT_EQ(read(staged_path_for(other)), write_store_text(one_session_store("New")).value());
    }
    EXPECT_EQ(sync_store_directory("state.json").error(), "Velmarr state path has no parent directory.");
    EXPECT_EQ(staged_path_for("/x/state.json"), fs::path("/x/state.json.staged"));
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Start-up writes the document back only when loading changed it: a state
// file that holds exactly the document stays the same file, untouched.
TEST_F(PersistStore, AnUnchangedDocumentKeepsItsFile) {
    const auto store = one_session_store("Same");
    const std::string doc = write_store_text(store).value();
    struct Case {
        std::string_view name;
        std::function<void()> disturb;
        bool replaced;
    };
    const Case cases[] = {
        {"the same document", [] {}, false},
        {"another document",
         [this] { write(m_paths.state_file, write_store_text(one_session_store("Other")).value()); }, true},
        {"the same bytes readable by others", [this] { fs::permissions(m_paths.state_file, fs::perms(0644)); },
         true},
        {"a staged file beside it", [this] { write(staged(), "junk"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_paths.state_dir);
        fs::create_directories(m_paths.state_dir);
        ASSERT_TRUE(persist_store(m_paths.state_file, store));
        c.disturb();
        fs::last_write_time(m_paths.state_file, fs::file_time_type::clock::now() - std::chrono::hours(24));
        const auto time_before = fs::last_write_time(m_paths.state_file);
        const ino_t inode_before = inode_of(m_paths.state_file);

        ASSERT_TRUE(persist_store_if_changed(m_paths.state_file, store));
        EXPECT_EQ(read(m_paths.state_file), doc);
        EXPECT_EQ(mode_of(m_paths.state_file), 0600u);
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_EQ(inode_of(m_paths.state_file) != inode_before, c.replaced);
        EXPECT_EQ(fs::last_write_time(m_paths.state_file) != time_before, c.replaced);
    }
}

using StartUp = StateFolder;

TEST_F(StartUp, CreatesPrivateFoldersAndStartsFresh) {
    auto store = load_store_at_startup(m_paths);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*store, VelmarrStore::fresh());
    for (const auto& dir : {m_paths.state_dir, m_paths.history_dir, m_paths.runtime_dir, m_paths.journal_dir}) {
        SCOPED_TRACE(dir.string());
        EXPECT_EQ(mode_of(dir), 0700u);
    }
    EXPECT_FALSE(fs::exists(m_paths.state_file));
}

TEST_F(StartUp, OverTheFourFileStates) {
    const std::string old_doc = write_store_text(one_session_store("Old")).value();
    const std::string new_doc = write_store_text(one_session_store("New")).value();
    const std::string torn = new_doc.substr(0, new_doc.size() / 2);
    struct Case {
        std::string_view name;
        std::optional<std::string> state;
        std::optional<std::string> staged;
        std::string_view title;  // empty: start-up fails with `error`
        std::string_view error;
        std::optional<std::string> state_after;
        bool staged_after = false;
    };
    const Case cases[] = {
        {"only the state file", old_doc, std::nullopt, "Old", "", old_doc},
        {"both, the staged one reads", old_doc, new_doc, "New", "", new_doc},
        {"both, the staged one torn", old_doc, torn, "Old", "", old_doc},
        {"only a staged one that reads", std::nullopt, new_doc + "\r\n", "New", "", new_doc + "\r\n"},
        {"only a torn staged one", std::nullopt, torn, "",
         "Velmarr staged state is invalid and no committed state is recoverable.", std::nullopt, true},
        {"a state file with a second value", old_doc + " {}", std::nullopt, "", "Velmarr state is invalid: trailing", old_doc + " {}"},
        {"a state file with a form feed after it", old_doc + "\f", std::nullopt, "", "Velmarr state is invalid: trailing", old_doc + "\f"},
        {"a state file of an unknown layout", R"({"schemaVersion":9,"future":{}})", std::nullopt, "", "",
         R"({"schemaVersion":9,"future":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_paths.state_dir);
        if (c.state) write(m_paths.state_file, *c.state);
        if (c.staged) write(staged(), *c.staged);
        auto store = load_store_at_startup(m_paths);
        if (!c.title.empty()) {
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->sessions.at("ses-1").session.title, c.title);
        } else if (!c.error.empty()) {
            ASSERT_FALSE(store);
            EXPECT_TRUE(store.error().starts_with(c.error)) << store.error();
        } else {
            // A newer layout loads; the first store step refuses it.
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->schema_version, 9u);
        }
        EXPECT_EQ(read(m_paths.state_file), c.state_after);
        EXPECT_EQ(fs::exists(staged()), c.staged_after);
    }
}

TEST_F(StartUp, FileSystemFailuresStopIt) {
    {
        SCOPED_TRACE("a file where the state folder goes");
        write(m_paths.state_dir, "x");
        auto store = load_store_at_startup(m_paths);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().starts_with("Velmarr could not create its state directory: ")) << store.error();
        fs::remove(m_paths.state_dir);
    }
    {
        SCOPED_TRACE("a file where the journal folder goes");
        write(m_paths.journal_dir, "x");
        auto store = load_store_at_startup(m_paths);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().starts_with("Velmarr could not create its stream journal: ")) << store.error();
        fs::remove(m_paths.journal_dir);
    }
    {
        SCOPED_TRACE("a folder where the state file goes");
        fs::create_directories(m_paths.state_file);
        auto store = load_store_at_startup(m_paths);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().starts_with("Velmarr could not read its state: ")) << store.error();
        fs::remove(m_paths.state_file);
    }
    {
        SCOPED_TRACE("a folder where the staged file goes");
        fs::create_directories(staged());
        auto store = load_store_at_startup(m_paths);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().starts_with("Velmarr could not read staged state: ")) << store.error();
    }
}

using Ownership = StateFolder;

TEST_F(Ownership, VersionOneSessionsGoToTheFirstAccount) {
    fs::create_directories(m_paths.state_dir);
    const std::string doc = R"({"activeModelId":"gpt-5.6-luna","pendingModelId":"grok-4.6","sessions":{)"
                            R"("ses-a":)" + legacy_session("ses-a", "") + R"(,"ses-b":)" + legacy_session("ses-b", "") +
                            "}}";
    auto store = read_store_text(doc).value();
    ASSERT_TRUE(ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.7"));
    EXPECT_EQ(store.schema_version, 8u);
    EXPECT_EQ(store.legacy_sessions_owner_account_ref, std::optional<std::string>("account.7"));
    EXPECT_EQ(store.sessions.at("ses-a").owner_account_ref, "account.7");
    EXPECT_EQ(store.sessions.at("ses-b").owner_account_ref, "account.7");
    EXPECT_EQ(store.account_models.at("account.7").active_model_id, "gpt-5.6-luna");
    EXPECT_FALSE(store.pending_model_id);
    EXPECT_EQ(store.active_model_id, "gpt-5.6-luna");
    EXPECT_EQ(store.account_skills.at("account.7").enabled_skills, (std::map<std::string, bool>{{"delegate", true}}));
    // The migrated document is on disk before anything uses it.
    EXPECT_EQ(read(m_paths.state_file), write_store_text(store).value());

    // A later step under another account changes no owner and writes nothing.
    const auto written = read(m_paths.state_file);
    ASSERT_TRUE(ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.8"));
    EXPECT_EQ(store.sessions.at("ses-a").owner_account_ref, "account.7");
    EXPECT_FALSE(store.account_models.contains("account.8"));
    EXPECT_EQ(read(m_paths.state_file), written);
}

TEST_F(Ownership, MigrationStepsByVersion) {
    fs::create_directories(m_paths.state_dir);
    struct Case {
        std::string_view name;
        std::string doc;
        std::string_view account;
        std::function<void(const VelmarrStore&)> check;
    };
    const Case cases[] = {
        {"a named legacy owner takes the unowned sessions",
         R"({"legacySessionsOwnerAccountRef":"account.3","sessions":{"ses-a":)" + legacy_session("ses-a", "") +
             R"(,"ses-b":)" + legacy_session("ses-b", "account.5") + "}}",
         "account.7",
         [](const VelmarrStore& s) {
             EXPECT_EQ(s.sessions.at("ses-a").owner_account_ref, "account.3");
             EXPECT_EQ(s.sessions.at("ses-b").owner_account_ref, "account.5");
             EXPECT_EQ(s.legacy_sessions_owner_account_ref, std::optional<std::string>("account.3"));
         }},
        {"version 2 keeps an existing model entry",
         R"({"schemaVersion":2,"activeModelId":"old","accountModels":{"account.7":{"activeModelId":"mine"}}})",
         "account.7",
         [](const VelmarrStore& s) { EXPECT_EQ(s.account_models.at("account.7").active_model_id, "mine"); }},
        {"version 6 runs only the last two steps",
         R"({"schemaVersion":6,"sessions":{"ses-a":)" +
             legacy_session("ses-a", "account.7", R"(,"modelPolicy":"adaptive","pendingModelId":"x")",
                            R"(,"workOrders":[{"id":"w1","sessionId":"ses-a","mode":"delegate","status":"running",)"
                            R"("instruction":"i","modelId":"m","createdAt":1,"updatedAt":1},{"id":"w2","sessionId":)"
                            R"("ses-a","mode":"delegate","status":"failed","instruction":"i","modelId":"m",)"
                            R"("createdAt":1,"updatedAt":1}])") +
             "}}",
         "account.7",
         [](const VelmarrStore& s) {
             const auto& session = s.sessions.at("ses-a").session;
             EXPECT_EQ(session.model_policy, "fixed");
             EXPECT_FALSE(session.pending_model_id);
             EXPECT_EQ(session.work_order_count, 1u);
             // The model and skill entries of versions 3 and 5 were not made.
             EXPECT_TRUE(s.account_models.empty());
             EXPECT_TRUE(s.account_skills.empty());
         }},
        {"version 7 keeps an explicit delegate entry",
         R"({"schemaVersion":7,"accountSkills":{"account.7":{"delegateEnabled":true,)"
         R"("enabledSkills":{"delegate":false}},"account.9":{"delegateEnabled":false}}})",
         "account.7",
         [](const VelmarrStore& s) {
             EXPECT_EQ(s.account_skills.at("account.7").enabled_skills.at("delegate"), false);
             EXPECT_EQ(s.account_skills.at("account.9").enabled_skills.at("delegate"), false);
         }},
        {"a current document has its counts corrected in memory",
         R"({"schemaVersion":8,"sessions":{"ses-a":)" +
             legacy_session("ses-a", "account.7", R"(,"queuedCount":5,"backgroundJobCount":3)",
                            R"(,"pendingTurns":[{"requestId":"r","text":"t","attachments":[],"queuedAt":1}])") +
             "}}",
         "account.7",
         [](const VelmarrStore& s) {
             EXPECT_EQ(s.sessions.at("ses-a").session.queued_count, 1u);
             EXPECT_EQ(s.sessions.at("ses-a").session.background_job_count, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = read_store_text(c.doc);
        ASSERT_TRUE(store) << store.error();
        auto owned = ensure_velmarr_store_account_ownership(m_paths.state_file, *store, c.account);
        ASSERT_TRUE(owned) << owned.error();
        EXPECT_EQ(store->schema_version, 8u);
        c.check(*store);
    }
}

TEST_F(Ownership, RefusalsChangeNothing) {
    fs::create_directories(m_paths.state_dir);
    {
        SCOPED_TRACE("a newer layout");
        auto store = read_store_text(R"({"schemaVersion":9,"sessions":{"ses-a":)" + legacy_session("ses-a", "account.7") +
                                     "}}")
                         .value();
        const auto before = store;
        EXPECT_EQ(ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.7").error(),
                  "Velmarr state was written by a newer TALIX OS version.");
        EXPECT_EQ(store, before);
        EXPECT_FALSE(fs::exists(m_paths.state_file));
    }
    {
        SCOPED_TRACE("an unowned session in a current document");
        auto store = read_store_text(R"({"schemaVersion":8,"sessions":{"ses-a":)" + legacy_session("ses-a", "") + "}}")
                         .value();
        EXPECT_EQ(ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.7").error(),
                  "Velmarr state contains an unowned session after migration.");
    }
    {
        SCOPED_TRACE("a migration whose write fails");
        const std::string doc = R"({"sessions":{"ses-a":)" + legacy_session("ses-a", "") + "}}";
        write(m_paths.state_file, doc);
        fs::create_directories(staged() / "inside");
        auto store = read_store_text(doc).value();
        const auto before = store;
        auto owned = ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.7");
        ASSERT_FALSE(owned);
        EXPECT_TRUE(owned.error().starts_with("Velmarr could not stage its state: ")) << owned.error();
        EXPECT_EQ(store, before);
        EXPECT_EQ(store.schema_version, 1u);
        EXPECT_EQ(read(m_paths.state_file), doc);
        // Once the obstacle is gone the next step migrates.
        fs::remove_all(staged());
        ASSERT_TRUE(ensure_velmarr_store_account_ownership(m_paths.state_file, store, "account.7"));
        EXPECT_EQ(read_store_text(read(m_paths.state_file).value()).value().schema_version, 8u);
    }
}

}  // namespace persistence_test
}  // namespace talix::velmarr::test
