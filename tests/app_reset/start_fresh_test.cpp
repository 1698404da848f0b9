// Start fresh through the real dispatcher on a real initialised workspace
// with a signed-in account and a private keyring: two accounts' rows in
// every listed table (only the active account's go), the optional scopes,
// the copy, manifest and receipt files with their modes, the refused inputs
// that change nothing, and a missing table that rolls everything back.
#include "app_reset/start_fresh.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app_reset/online_backup.h"
#include "base/files.h"
#include "base/json.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"
#include "support/scoped_env.h"
#include "support/seeded_rows.h"
#include "support/signed_in_commands.h"
#include "support/small_disk.h"
#include "storage/kept_connections.h"

namespace talix::app_reset {
namespace start_fresh_test {

namespace fs = std::filesystem;

constexpr std::int64_t ACTIVE = 7;
constexpr std::int64_t OTHER = 8;

std::string ref_of(std::int64_t id) { return "account." + std::to_string(id); }

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::vector<fs::path> backup_folders(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(root / "backups", ec)) return out;
    for (const auto& entry : fs::directory_iterator(root / "backups"))
        if (entry.path().filename().string().starts_with("start-fresh-")) out.push_back(entry.path());
    return out;
}

json::Value read_json(const fs::path& path) {
    auto text = test::read_text_file(path);
    if (!text) return json::Value();
    auto value = json::parse_strict(*text);
    return value ? *value : json::Value();
}

class StartFreshTest : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-start-fresh", ACTIVE);
        if (HasFatalFailure() || IsSkipped()) return;
        start_dispatcher({command_table()});
    }

    void seed_row(storage::Connection& database, const std::string& table, const std::optional<std::string>& ref) {
        std::map<std::string, std::string> given;
        if (ref) given["owner_account_ref"] = "'" + *ref + "'";
        auto done = test::seed_table_row(database, table, given, ++m_seed);
        ASSERT_TRUE(done) << table << ": " << done.error();
    }

    // A row of each account of `owners` in every account table and in every
    // memory table.
    void seed_every_table(std::initializer_list<std::int64_t> owners) {
        auto database = db();
        std::vector<std::string_view> account_tables;
        for (auto list : {continuity_tables(), ruvek_tables(), memory_account_tables()})
            account_tables.insert(account_tables.end(), list.begin(), list.end());
        for (std::string_view table : account_tables)
            for (std::int64_t id : owners) {
                // A table keyed by the account alone holds one row of it.
                if (keyed_by_account(database, table) && rows(table, id) > 0) continue;
                seed_row(database, std::string(table), ref_of(id));
                if (HasFatalFailure()) return;
            }
        for (std::string_view table : memory_tables())
            for (std::int64_t id : owners) {
                const bool owned = !database.query_all("SELECT 1 FROM pragma_table_info(?1) WHERE name = "
                                                       "'owner_account_ref'",
                                                       [](const storage::Statement&) { return 1; }, table)
                                        ->empty();
                seed_row(database, std::string(table), owned ? std::optional(ref_of(id)) : std::nullopt);
                if (HasFatalFailure()) return;
            }
    }

    static bool keyed_by_account(storage::Connection& database, std::string_view table) {
        auto keys = database.query_all("SELECT name FROM pragma_table_info(?1) WHERE pk > 0",
                                       [](const storage::Statement& r) { return r.column_text(0); }, table);
        return keys && keys->size() == 1 && keys->front() == "owner_account_ref";
    }

    std::int64_t rows(std::string_view table, std::optional<std::int64_t> owner = std::nullopt) {
        if (!owner) return count("SELECT count(*) FROM " + std::string(table));
        return count("SELECT count(*) FROM " + std::string(table) + " WHERE owner_account_ref = '" + ref_of(*owner) +
                     "'");
    }

    // The run after the workspace's initialisation, as the command makes it
    // once the workspace is ready. The planted rows are no valid records,
    // and the initialisation reads (and refuses) some of them.
    test::CommandAnswer run_initialised(const StartFreshAppInput& input) {
        auto database = db();
        auto receipt = start_fresh_in(database, m_root, input);
        if (!receipt) return {false, receipt.error()};
        auto value = json::parse_strict(receipt_json(*receipt).dump());
        return {true, value ? *value : json::Value()};
    }

    // The active account's own memory database.
    fs::path account_memory_db() const {
        return m_root / "system" / "memory" / "accounts" / ref_of(ACTIVE) / "talix.db";
    }

    // Makes the active account's memory database, in WAL mode, with `sql`.
    void plant_memory(const std::string& sql) {
        fs::create_directories(account_memory_db().parent_path());
        auto memory = storage::Connection::open(account_memory_db().string());
        ASSERT_TRUE(memory) << memory.error();
        ASSERT_TRUE(memory->exec("PRAGMA journal_mode = WAL;" + sql));
    }

    // What each run of a test's loop starts from: no backup folder, the
    // account's memory with its two records, no Start fresh receipt and a
    // continuity row of the active account.
    void plant_a_run() {
        std::error_code ec;
        fs::remove_all(m_root / "backups", ec);
        ASSERT_NO_FATAL_FAILURE(
            plant_memory("CREATE TABLE IF NOT EXISTS memory_records (id TEXT PRIMARY KEY, body TEXT);"
                         "INSERT OR REPLACE INTO memory_records VALUES ('r1', 'a'), ('r2', 'b');"));
        auto database = db();
        ASSERT_TRUE(database.execute("DELETE FROM receipts WHERE action = 'Start fresh'"));
        seed_row(database, "ondova_devices", ref_of(ACTIVE));
    }

    // The rows of `table` matching `where` in the database at `path`; -1
    // when it cannot be read.
    static std::int64_t count_in(const fs::path& path, const std::string& table, const std::string& where = "1") {
        auto database = storage::Connection::open(path.string());
        if (!database) return -1;
        auto value = database->query_one("SELECT count(*) FROM " + table + " WHERE " + where,
                                         [](const storage::Statement& r) { return r.column_int64(0); });
        return value && *value ? **value : -1;
    }

    // The active account's index of knowledge folders, with one folder of
    // one file holding `word`.
    fs::path knowledge_index() const { return knowledge::folders::index_path(m_root, ref_of(ACTIVE)); }
    void plant_knowledge(const std::string& word) {
        const fs::path folder = m_root.parent_path() / "knowledge-notes";
        fs::create_directories(folder);
        std::ofstream(folder / "note.txt") << "The word is " << word << ".\n";
        auto store = knowledge::folders::FolderStore::open(knowledge_index());
        ASSERT_TRUE(store) << store.error();
        auto folders = store->folders();
        ASSERT_TRUE(folders);
        std::string id = folders->empty() ? std::string() : folders->front().folder_id;
        if (id.empty()) {
            auto added = store->add_folder(folder.string(), {}, [](const auto&) -> Result<void> { return {}; });
            ASSERT_TRUE(added) << added.error();
            id = added->folder_id;
        }
        auto indexed = knowledge::folders::index_folder(*store, id, {});
        ASSERT_TRUE(indexed) << indexed.error();
    }
    // Folders in the index, and whether `word` is anywhere in its files.
    std::pair<std::int64_t, bool> knowledge_left(const std::string& word) const {
        const std::int64_t folders = count_in(knowledge_index(), "knowledge_folders");
        bool found = false;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(knowledge_index().string() + suffix, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            found = found || bytes.find(word) != std::string::npos;
        }
        return {folders, found};
    }

    int m_seed = 0;
};

TEST_F(StartFreshTest, TheKnowledgeFolderIndexGoesWithTheMemoryAndLeavesNoTrace) {
    for (const bool clear_memory : {false, true}) {
        SCOPED_TRACE(clear_memory ? "memory cleared" : "memory kept");
        ASSERT_NO_FATAL_FAILURE(plant_knowledge("zanzibarite"));
        ASSERT_EQ(knowledge_left("zanzibarite"), std::pair(std::int64_t{1}, true));
        const auto answer = run_initialised({"RESET", false, clear_memory});
        ASSERT_TRUE(answer.ok) << answer.error();
        if (clear_memory) {
            EXPECT_EQ(knowledge_left("zanzibarite"), std::pair(std::int64_t{0}, false));
        } else {
            EXPECT_EQ(knowledge_left("zanzibarite").first, 1);
        }
    }
}

// The tables Start fresh seeds again for the active account.
bool reseeded(std::string_view table) {
    return table == "ondova_sync_state" || table == "ondova_sync_domains" || table == "ondova_talix_node_summary";
}

TEST_F(StartFreshTest, ClearsOnlyTheActiveAccountsRowsOfTheChosenScopes) {
    struct Case {
        const char* name;
        bool clear_ruvek, clear_memory;
    };
    for (const Case& c : {Case{"continuity only", false, false}, Case{"with Ruvek and memory", true, true}}) {
        SCOPED_TRACE(c.name);
        // The other account's rows stay from the first case.
        if (c.clear_ruvek) {
            seed_every_table({ACTIVE});
        } else {
            seed_every_table({ACTIVE, OTHER});
        }
        if (HasFatalFailure()) return;
        // The search index names its rows by the rowids of the messages and
        // conversations it indexes, with no account of its own.
        {
            auto database = db();
            ASSERT_TRUE(database.exec(
                "INSERT INTO ruvek_search_message_words (ruvek_search_message_words) VALUES ('delete-all');"
                " INSERT INTO ruvek_search_title_words (ruvek_search_title_words) VALUES ('delete-all');"
                " INSERT INTO ruvek_search_message_words (rowid, tokens) SELECT rowid, 'aa bb' FROM ruvek_messages;"
                " INSERT INTO ruvek_search_title_words (rowid, tokens) SELECT rowid, 'aa' FROM ruvek_conversations"));
        }
        const auto index_rows = [&](std::int64_t owner) {
            return count("SELECT (SELECT count(*) FROM ruvek_search_message_words_docsize WHERE id IN"
                         " (SELECT rowid FROM ruvek_messages WHERE owner_account_ref = '" + ref_of(owner) + "'))"
                         " + (SELECT count(*) FROM ruvek_search_title_words_docsize WHERE id IN"
                         " (SELECT rowid FROM ruvek_conversations WHERE owner_account_ref = '" + ref_of(owner) + "'))");
        };
        const std::int64_t index_of_other = index_rows(OTHER);
        ASSERT_GT(index_rows(ACTIVE), 0);
        std::map<std::string, std::int64_t> other_before;
        // The rows the run should delete, counted table by table beforehand.
        std::int64_t expected = 0;
        auto expect_cleared = [&](std::span<const std::string_view> list, bool cleared) {
            for (std::string_view table : list) {
                other_before[std::string(table)] = rows(table, OTHER);
                if (cleared) expected += rows(table, ACTIVE);
            }
        };
        expect_cleared(continuity_tables(), true);
        expect_cleared(ruvek_tables(), c.clear_ruvek);
        expect_cleared(memory_account_tables(), c.clear_memory);
        if (c.clear_memory)
            for (std::string_view table : memory_tables()) expected += rows(table);

        const auto answer = run_initialised({"RESET", c.clear_ruvek, c.clear_memory});
        ASSERT_TRUE(answer.ok) << answer.error();
        const json::Value& receipt = answer.value;

        for (std::string_view table : continuity_tables()) {
            SCOPED_TRACE(std::string(table));
            if (!reseeded(table)) {
                EXPECT_EQ(rows(table, ACTIVE), 0);
            }
            EXPECT_EQ(rows(table, OTHER), other_before[std::string(table)]);
        }
        for (std::string_view table : ruvek_tables()) {
            SCOPED_TRACE(std::string(table));
            EXPECT_EQ(rows(table, ACTIVE) == 0, c.clear_ruvek);
            EXPECT_EQ(rows(table, OTHER), other_before[std::string(table)]);
        }
        // With the Ruvek rows go their index rows, and only theirs.
        EXPECT_EQ(index_rows(OTHER), index_of_other);
        EXPECT_EQ(count("SELECT (SELECT count(*) FROM ruvek_search_message_words_docsize)"
                        " + (SELECT count(*) FROM ruvek_search_title_words_docsize)") == index_of_other,
                  c.clear_ruvek);
        for (std::string_view table : memory_account_tables()) {
            SCOPED_TRACE(std::string(table));
            if (!reseeded(table)) {
                EXPECT_EQ(rows(table, ACTIVE) == 0, c.clear_memory);
            }
            EXPECT_EQ(rows(table, OTHER), other_before[std::string(table)]);
        }
        for (std::string_view table : memory_tables()) {
            SCOPED_TRACE(std::string(table));
            // Every account's rows of the memory tables go.
            EXPECT_EQ(rows(table) == 0, c.clear_memory);
        }
        if (c.clear_memory) {
            // Brain search's index and its queue of the deleted records go
            // with them.
            EXPECT_EQ(rows("memory_search_queue"), 0);
            EXPECT_EQ(rows("memory_search_docs"), 0);
        }
        // The phone-link defaults are back for the active account.
        EXPECT_EQ(rows("ondova_sync_state", ACTIVE), 1);

        const std::size_t scopes = 1 + (c.clear_ruvek ? 1 : 0) + (c.clear_memory ? 1 : 0);
        ASSERT_EQ(receipt["cleared"].size(), scopes);
        EXPECT_EQ(receipt["cleared"][0]["scope"], std::string(CONTINUITY_SCOPE));
        std::int64_t total = 0;
        for (const auto& scope : receipt["cleared"]) total += scope["rowCount"].get<std::int64_t>();
        EXPECT_EQ(total, expected);

        auto proof = text("SELECT proof FROM receipts WHERE id = '" + receipt["receiptId"].get<std::string>() + "'");
        ASSERT_TRUE(proof);
        const std::string expected_proof =
            "backup=" + receipt["backupPath"].get<std::string>() + "\nsha256=" + receipt["backupSha256"].get<std::string>() +
            "\ncleared_rows=" + std::to_string(total) + "\nclear_ruvek=" + (c.clear_ruvek ? "true" : "false") +
            "\nclear_memory=" + (c.clear_memory ? "true" : "false") +
            "\naccount_credentials_preserved=true\nphone_data_untouched=true";
        EXPECT_EQ(*proof, expected_proof);
    }
}

TEST_F(StartFreshTest, WritesAProvenOwnerOnlyCopyWithItsManifestAndReceipt) {
    const auto answer = call("start_fresh_app", {{"input", {{"confirmation", "RESET"}}}});
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& receipt = answer.value;
    const fs::path copy = receipt["backupPath"].get<std::string>();
    const fs::path folder = copy.parent_path();
    EXPECT_EQ(folder.parent_path(), m_root / "backups");
    EXPECT_EQ(copy.filename(), "talix-before-reset.sqlite3");
    EXPECT_TRUE(folder.filename().string().starts_with("start-fresh-"));

    EXPECT_EQ(mode_of(m_root / "backups"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"talix-before-reset.sqlite3", "manifest-before-reset.json", "reset-receipt.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(folder / name), 0600u);
    }
    auto digest = sha256_file(copy);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(receipt["backupSha256"], *digest);
    EXPECT_EQ(receipt["backupByteLength"].get<std::uint64_t>(), fs::file_size(copy));
    EXPECT_EQ(receipt["sqliteIntegrity"], "ok");
    EXPECT_EQ(receipt["status"], "completed");
    EXPECT_TRUE(receipt["receiptId"].get<std::string>().starts_with("receipt.start-fresh."));

    const json::Value manifest = read_json(folder / "manifest-before-reset.json");
    EXPECT_EQ(manifest["status"], "backup-complete-before-reset");
    EXPECT_EQ(manifest["accountRef"], ref_of(ACTIVE));
    EXPECT_EQ(manifest["sourceDatabase"], (m_root / "system" / "talix.db").string());
    EXPECT_EQ(manifest["backupSha256"], *digest);
    EXPECT_EQ(manifest["preserved"].size(), 6u);
    // One reset time everywhere.
    EXPECT_EQ(manifest["capturedAt"], receipt["resetAt"]);
    EXPECT_EQ(text("SELECT timestamp FROM receipts WHERE action = 'Start fresh'"),
              receipt["resetAt"].get<std::string>());
    // The file is the command's answer, pretty-printed with a final line feed.
    auto file_text = test::read_text_file(folder / "reset-receipt.json");
    ASSERT_TRUE(file_text);
    EXPECT_TRUE(file_text->ends_with("}\n"));
    EXPECT_EQ(read_json(folder / "reset-receipt.json"), receipt);

    // A second run in the same second gets a folder of its own.
    const auto again = call("start_fresh_app", {{"input", {{"confirmation", "RESET"}}}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(backup_folders(m_root).size(), 2u);
    // An existing metadata file is never replaced.
    auto rewrite = write_json_file(folder / "reset-receipt.json", json::Ordered::object());
    ASSERT_FALSE(rewrite);
    EXPECT_TRUE(rewrite.error().starts_with("Unable to create Start fresh backup metadata: ")) << rewrite.error();
}

TEST_F(StartFreshTest, RefusedInputsChangeNothing) {
    struct Case {
        const char* name;
        json::Value input;
        std::string error;
    };
    const std::string shape = "struct StartFreshAppInput";
    const std::vector<Case> cases = {
        {"lower case", {{"confirmation", "reset"}}, std::string(TYPE_RESET)},
        {"leading blank", {{"confirmation", " RESET"}}, std::string(TYPE_RESET)},
        {"trailing blank", {{"confirmation", "RESET "}}, std::string(TYPE_RESET)},
        {"array form, lower case", json::Value::array({"reset", true, true}), std::string(TYPE_RESET)},
        {"no confirmation", {{"clearRuvek", true}}, "confirmation"},
        {"a number", 5, shape},
        {"a flag of the wrong type", {{"confirmation", "RESET"}, {"clearMemory", "yes"}}, "clearMemory"},
        {"four elements", json::Value::array({"RESET", false, false, false}), "fewer elements"},
    };
    auto database = db();
    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("start_fresh_app", {{"input", c.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(backup_folders(m_root).empty());
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 1);

    // The array form with defaults for the missing flags is accepted.
    const auto short_array = call("start_fresh_app", {{"input", json::Value::array({"RESET"})}});
    ASSERT_TRUE(short_array.ok) << short_array.error();
    EXPECT_EQ(short_array.value["clearMemory"], false);
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
}

TEST_F(StartFreshTest, WithoutASignedInAccountNoFolderIsMade) {
    sign_out();
    const auto answer = call("start_fresh_app", {{"input", {{"confirmation", "RESET"}}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    EXPECT_TRUE(backup_folders(m_root).empty());
}

TEST_F(StartFreshTest, AMissingTableRollsEveryDeletionBack) {
    auto database = db();
    seed_row(database, "zurirorer_work_events", ref_of(ACTIVE));
    seed_row(database, "ondova_continuity_ledger", ref_of(ACTIVE));
    // A table late in the first scope, which nothing reads at start-up:
    // two dozen deletions have run when it is reached.
    ASSERT_TRUE(database.exec("DROP TABLE ondova_continuity_ledger_archive"));
    const auto answer = run_initialised({"RESET", false, false});
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("Unable to clear ondova_continuity_ledger_archive: ")) << answer.error();
    EXPECT_NE(answer.error().find("no such table"), std::string::npos) << answer.error();
    EXPECT_EQ(rows("zurirorer_work_events", ACTIVE), 1);
    EXPECT_EQ(rows("ondova_continuity_ledger", ACTIVE), 1);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 0);
    // The copy and its manifest stay; no receipt file is written.
    const auto folders = backup_folders(m_root);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / "manifest-before-reset.json"));
    EXPECT_FALSE(fs::exists(folders[0] / "reset-receipt.json"));
}

TEST_F(StartFreshTest, AKillBeforeTheCommitClearsNothingAndTheNextRunCompletes) {
    auto database = db();
    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    seed_row(database, "ruvek_tool_approvals", ref_of(ACTIVE));
    const std::vector<std::string> helper = {test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER)};
    auto stopped = test::run_to_failpoint(helper, "start_fresh.before_commit", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 1);
    EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 1);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 0);
    const auto folders = backup_folders(m_root);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / "manifest-before-reset.json"));
    EXPECT_FALSE(fs::exists(folders[0] / "reset-receipt.json"));

    auto finished = test::run_to_end(helper);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
    EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 0);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 1);
    EXPECT_EQ(backup_folders(m_root).size(), 2u);
}

// Regression: "clearMemory" used to report the local memory cleared while
// the account's own memory database kept every record.
TEST_F(StartFreshTest, ClearMemoryAlsoEmptiesTheAccountsMemoryDatabaseAfterCopyingIt) {
    const fs::path memory_db = account_memory_db();
    ASSERT_NO_FATAL_FAILURE(plant_memory("CREATE TABLE memory_records (id TEXT PRIMARY KEY, body TEXT);"
                                         "CREATE TABLE memory_events (id TEXT PRIMARY KEY);"
                                         "CREATE TABLE wiki_items (id TEXT PRIMARY KEY);"
                                         "INSERT INTO memory_records VALUES ('r1', 'a'), ('r2', 'b');"
                                         "INSERT INTO memory_events VALUES ('e1');"
                                         "INSERT INTO wiki_items VALUES ('w1');"));
    // The workspace's own memory tables hold the rows its initialisation
    // seeded; the account database adds its three.
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    std::int64_t workspace_rows = 0;
    for (std::string_view table : memory_tables()) workspace_rows += count("SELECT count(*) FROM " + std::string(table));
    for (std::string_view table : memory_account_tables())
        workspace_rows += count("SELECT count(*) FROM " + std::string(table) + " WHERE owner_account_ref = 'account.7'");
    const auto answer = call("start_fresh_app", {{"input", {{"confirmation", "RESET"}, {"clearMemory", true}}}});
    ASSERT_TRUE(answer.ok) << answer.error();
    ASSERT_EQ(answer.value["cleared"].size(), 2u);
    EXPECT_EQ(answer.value["cleared"][1]["scope"], std::string(MEMORY_SCOPE));
    EXPECT_EQ(answer.value["cleared"][1]["rowCount"], workspace_rows + 3);

    EXPECT_EQ(count_in(memory_db, "memory_records"), 0);
    EXPECT_EQ(count_in(memory_db, "memory_events"), 0);
    // A table of the memory store that is not listed stays.
    EXPECT_EQ(count_in(memory_db, "wiki_items"), 1);

    const fs::path folder = fs::path(answer.value["backupPath"].get<std::string>()).parent_path();
    const fs::path memory_copy = folder / "memory-before-reset.sqlite3";
    EXPECT_EQ(mode_of(memory_copy), 0600u);
    EXPECT_EQ(count_in(memory_copy, "memory_records"), 2);
    const json::Value manifest = read_json(folder / "manifest-before-reset.json");
    auto digest = sha256_file(memory_copy);
    ASSERT_TRUE(digest);
    EXPECT_EQ(manifest["accountMemoryBackupSha256"], *digest);
    // The workspace connection is handed back without the attached database.
    EXPECT_EQ(count("SELECT count(*) FROM pragma_database_list WHERE name = 'reset_account_memory'"), 0);
}

// Regression: the workspace database and the account's memory database
// commit one after the other, and a run killed between the two left the
// memory kept under a receipt that said "clear_memory=true". The journal
// names both commits first; the next start finishes the run, and the
// receipt file exists only once both databases are cleared.
TEST_F(StartFreshTest, ARunKilledBetweenItsCommitsIsFinishedAtTheNextStart) {
    const fs::path memory_db = account_memory_db();
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    const std::vector<std::string> helper = {test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER)};
    // Where the kill lands: after the workspace database's commit, and after
    // the memory database's commit but before the receipt file.
    for (const char* failpoint : {"start_fresh.between_commits", "start_fresh.committed"}) {
        SCOPED_TRACE(failpoint);
        ASSERT_NO_FATAL_FAILURE(plant_a_run());
        ASSERT_NO_FATAL_FAILURE(plant_knowledge("quokkaberry"));
        auto database = db();
        seed_row(database, "ruvek_tool_approvals", ref_of(ACTIVE));
        ASSERT_FALSE(HasFatalFailure());
        const bool memory_committed = std::string_view(failpoint) == "start_fresh.committed";

        auto stopped = test::run_to_failpoint(helper, failpoint, failpoint::Action::abort);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_TRUE(fs::exists(journal));
        EXPECT_EQ(count_in(memory_db, "memory_records"), memory_committed ? 0 : 2);
        EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
        EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 1);
        const auto folders = backup_folders(m_root);
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_FALSE(fs::exists(folders[0] / "reset-receipt.json"));

        // A start on a disk that has no room for the memory's commit.
        // Regression: the start wrote the memory again, found no room and
        // said "the memory stays as it was" of a memory the run had already
        // cleared. What the memory database holds tells whether its commit
        // landed: a cleared one needs no write, and the run completes.
        auto full = test::run_command(
            {helper[0], "--finish"}, std::chrono::seconds(60),
            test::environment_with({{failpoint::ENVIRONMENT_VARIABLE,
                                     failpoint::setting_text("start_fresh.memory_commit", failpoint::Action::fail)}}));
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(full->output.find("stays as it was") != std::string::npos, !memory_committed) << full->output;
        EXPECT_EQ(full->output.find("It is complete now") != std::string::npos, memory_committed) << full->output;
        EXPECT_EQ(count_in(memory_db, "memory_records"), memory_committed ? 0 : 2);

        // The next start with room.
        const std::optional<std::string> note =
            memory_committed ? full->output.substr(full->output.find("note: ") + 6) : finish_interrupted_start_fresh(m_root);
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->starts_with(std::string(START_FRESH_RESUMING) + ". It is complete now: receipt receipt."))
            << *note;
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(count_in(memory_db, "memory_records"), 0);
        EXPECT_EQ(knowledge_left("quokkaberry"), std::pair(std::int64_t{0}, false));
        EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
        EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 0);
        EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh' AND proof LIKE "
                        "'%clear_memory=true%'"),
                  1);
        const json::Value receipt = read_json(folders[0] / "reset-receipt.json");
        EXPECT_EQ(receipt["status"], "completed");
        EXPECT_EQ(receipt["clearMemory"], true);
        // The memory scope still counts the two rows the first run deleted.
        ASSERT_EQ(receipt["cleared"].size(), 3u);
        EXPECT_GE(receipt["cleared"][2]["rowCount"].get<std::int64_t>(), 2);
        EXPECT_EQ(count_in(folders[0] / "memory-before-reset.sqlite3", "memory_records"), 2);
        // Nothing is left to finish.
        EXPECT_FALSE(finish_interrupted_start_fresh(m_root));
    }
}

// The workspace on a real small disk of its own.
class StartFreshFullDiskTest : public StartFreshTest {
protected:
    void SetUp() override {
        if (!test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        auto disk = test::SmallDisk::mount(64);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        m_tmp.set("TMPDIR", m_disk->path().string());
        StartFreshTest::SetUp();
    }

    std::optional<test::SmallDisk> m_disk;
    test::ScopedEnv m_tmp;
};

// Starts that find a run stopped between its commits or after both, on a
// disk filled to its last block while another program takes every block
// that comes free, with the databases' shared-memory index kept or gone.
// Regression: such a start said "the memory stays as it was" of a memory
// the run had already cleared (it wrote the memory again and found no
// room), and stopped with "disk I/O error" where the index could not be
// made again. Each start now says what is true of the memory, or that the
// index could not be made, and the first start with room finishes the run.
TEST_F(StartFreshFullDiskTest, StartsOnAFullDiskSayWhatIsTrueAndTheRunFinishesOnceThereIsRoom) {
    const fs::path memory_db = account_memory_db();
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    auto memory_rows = [&] { return count_in(memory_db, "memory_records"); };
    const std::string helper = test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER);
    for (int run = 0; run < 20; ++run) {
        const bool memory_committed = run % 2 == 1;
        const bool index_gone = run / 2 % 2 == 1;
        const bool other_writer = run / 4 % 2 == 1;
        SCOPED_TRACE(testing::Message() << "run " << run << (memory_committed ? ", memory committed" : "")
                                        << (index_gone ? ", no index left" : "")
                                        << (other_writer ? ", another writer" : ""));
        std::error_code ec;
        ASSERT_NO_FATAL_FAILURE(plant_a_run());
        auto stopped = test::run_to_failpoint(
            {helper}, memory_committed ? "start_fresh.committed" : "start_fresh.between_commits",
            failpoint::Action::abort);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_TRUE(fs::exists(journal));
        // Nothing of this process holds either database open: the start's
        // first open is the first there is, as after a real exit.
        (void)storage::close_kept(workspace::database_path(m_root).string());
        if (index_gone)
            for (const fs::path& file : {workspace::database_path(m_root), memory_db})
                fs::remove(file.string() + "-shm", ec);
        ASSERT_TRUE(m_disk->fill());
        std::optional<test::BlockTaker> taker;
        if (other_writer) taker.emplace(*m_disk);

        auto full = test::run_command({helper, "--finish"}, std::chrono::seconds(60));
        taker.reset();
        ASSERT_TRUE(m_disk->release());
        ASSERT_TRUE(full) << full.error();
        const std::string& said = full->output;
        EXPECT_EQ(said.find("disk I/O error"), std::string::npos) << said;
        const std::int64_t left = memory_rows();
        EXPECT_EQ(left, memory_committed ? 0 : 2) << said;
        // What the note says of the memory is what the memory holds.
        if (said.find("stays as it was") != std::string::npos) EXPECT_EQ(left, 2) << said;
        if (said.find("Everything is cleared") != std::string::npos || said.find("complete now") != std::string::npos)
            EXPECT_EQ(left, 0) << said;
        const bool finished = said.find("It is complete now") != std::string::npos;
        EXPECT_EQ(fs::exists(journal), !finished) << said;

        // The next start, with room.
        auto again = test::run_command({helper, "--finish"}, std::chrono::seconds(60));
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(again->output.find(finished ? "note: none" : "It is complete now"), std::string::npos)
            << again->output;
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(memory_rows(), 0);
        EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
    }
}

// Regression: the memory database committed first and the workspace's
// commit failed (disk full); the program went on serving, and the next
// start emptied the memory again, deleting what was written in between.
// Now the workspace commits first, and while the memory's commit waits
// every memory write of the process is refused with a sentence that says
// so; the next start that can finish it keeps whatever else was written.
TEST_F(StartFreshTest, AFailedMemoryCommitHoldsTheMemoryAndTheNextStartKeepsWhatWasWrittenSince) {
    const fs::path memory_db = account_memory_db();
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    auto memory_rows = [&](const char* where) { return count_in(memory_db, "memory_records", where); };
    ASSERT_NO_FATAL_FAILURE(plant_memory("CREATE TABLE memory_records (id TEXT PRIMARY KEY, body TEXT);"
                                         "INSERT INTO memory_records VALUES ('r1', 'a'), ('r2', 'b');"));
    auto database = db();
    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    seed_row(database, "ruvek_tool_approvals", ref_of(ACTIVE));
    ASSERT_FALSE(HasFatalFailure());

    const std::string helper = test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER);
    const auto failing = test::environment_with({{failpoint::ENVIRONMENT_VARIABLE,
                                                  failpoint::setting_text("start_fresh.memory_commit",
                                                                          failpoint::Action::fail)}});
    const std::string refused = "refused: " + std::string(START_FRESH_HOLDS_MEMORY);

    // The run, then a memory write in the same process.
    auto ran = test::run_command({helper, memory_db.string()}, std::chrono::seconds(60), failing);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_NE(ran->output.find("error: Unable to commit Start fresh reset: "), std::string::npos) << ran->output;
    EXPECT_NE(ran->output.find(std::string(START_FRESH_UNFINISHED)), std::string::npos) << ran->output;
    EXPECT_NE(ran->output.find(refused), std::string::npos) << ran->output;
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(memory_rows("1"), 2);
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
    EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 0);
    // A new conversation after the reset's first commit.
    seed_row(database, "ruvek_tool_approvals", ref_of(ACTIVE));
    ASSERT_FALSE(HasFatalFailure());

    // A start on a disk still full: the run waits, and so does the memory.
    ran = test::run_command({helper, "--finish", memory_db.string()}, std::chrono::seconds(60), failing);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->output.find("note: " + std::string(START_FRESH_RESUMING) + ", but it could not: "),
              std::string::npos)
        << ran->output;
    // It finishes on its own once there is room, not only at a start.
    EXPECT_NE(ran->output.find(std::string(START_FRESH_UNFINISHED)), std::string::npos)
        << ran->output;
    EXPECT_NE(ran->output.find(refused), std::string::npos) << ran->output;
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(memory_rows("1"), 2);

    // Regression: a start whose memory step went through but whose record of
    // it did not (the workspace database found no room) said "the memory
    // stays as it was" of a memory it had just cleared. It says everything
    // is cleared, and the memory still takes no changes until the run is
    // recorded.
    ran = test::run_command({helper, "--finish", memory_db.string()}, std::chrono::seconds(60),
                            test::environment_with({{failpoint::ENVIRONMENT_VARIABLE,
                                                     failpoint::setting_text("start_fresh.finish_record",
                                                                             failpoint::Action::fail)}}));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->output.find("note: " + std::string(START_FRESH_RESUMING) +
                               ", but it could not: Unable to record the Start fresh receipt: "),
              std::string::npos)
        << ran->output;
    EXPECT_NE(ran->output.find(std::string(START_FRESH_CLEARED_NOT_RECORDED)), std::string::npos) << ran->output;
    EXPECT_EQ(ran->output.find(std::string(START_FRESH_UNFINISHED)), std::string::npos) << ran->output;
    EXPECT_NE(ran->output.find(refused), std::string::npos) << ran->output;
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(memory_rows("1"), 0);

    // A start with space again: finished, and the memory takes writes.
    ran = test::run_command({helper, "--finish", memory_db.string()}, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->output.find("note: " + std::string(START_FRESH_RESUMING) + ". It is complete now"),
              std::string::npos)
        << ran->output;
    EXPECT_NE(ran->output.find("\nwritten\n"), std::string::npos) << ran->output;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(memory_rows("id IN ('r1', 'r2')"), 0);
    EXPECT_EQ(memory_rows("id = 'late'"), 1);
    EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 1);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 1);
    ASSERT_EQ(backup_folders(m_root).size(), 1u);
    EXPECT_EQ(read_json(backup_folders(m_root)[0] / "reset-receipt.json")["clearMemory"], true);

    // Nothing is left to finish, and nothing more goes.
    ran = test::run_command({helper, "--finish"}, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->output.find("note: none"), std::string::npos) << ran->output;
    EXPECT_EQ(memory_rows("id = 'late'"), 1);
    EXPECT_EQ(rows("ruvek_tool_approvals", ACTIVE), 1);
}

// Once the disk has room again the scheduler's tick finishes the waiting
// run in the same process, and the memory takes writes at once.
TEST_F(StartFreshTest, AWaitingMemoryStepFinishesOnItsOwnOnceThereIsRoom) {
    const fs::path memory_db = account_memory_db();
    ASSERT_NO_FATAL_FAILURE(plant_memory("CREATE TABLE memory_records (id TEXT PRIMARY KEY, body TEXT);"
                                         "INSERT INTO memory_records VALUES ('r1', 'a');"));
    auto ran = test::run_command(
        {test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER), memory_db.string(), "--then-retry"},
        std::chrono::seconds(60),
        test::environment_with({{failpoint::ENVIRONMENT_VARIABLE,
                                 failpoint::setting_text("start_fresh.memory_commit", failpoint::Action::fail)}}));
    ASSERT_TRUE(ran) << ran->output;
    EXPECT_NE(ran->output.find("refused: " + std::string(START_FRESH_HOLDS_MEMORY) + "\nwritten\n"),
              std::string::npos)
        << ran->output;
    EXPECT_FALSE(fs::exists(m_root / "system" / "start-fresh-journal.json"));
    auto memory = storage::Connection::open(memory_db.string());
    ASSERT_TRUE(memory) << memory.error();
    auto ids = memory->query_all("SELECT id FROM memory_records ORDER BY id",
                                 [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, std::vector<std::string>{"later"});
    ASSERT_EQ(backup_folders(m_root).size(), 1u);
    EXPECT_TRUE(fs::exists(backup_folders(m_root)[0] / "reset-receipt.json"));
}

// A run killed before its first commit whose finishing fails at the next
// start saved nothing: it is dropped with a sentence that says so, rather
// than kept to delete, at a later start, what is written meanwhile.
TEST_F(StartFreshTest, ARunThatSavedNothingAndCannotBeFinishedIsDroppedAndDeletesNothingLater) {
    auto database = db();
    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> helper = {test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER)};
    auto stopped = test::run_to_failpoint(helper, "start_fresh.journal_written", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    ASSERT_TRUE(fs::exists(journal));
    // What the run would clear cannot be cleared now.
    ASSERT_TRUE(database.exec("DROP TABLE ruvek_tool_approvals"));

    const std::optional<std::string> note = finish_interrupted_start_fresh(m_root);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with(std::string(START_FRESH_RESUMING) +
                                  ", but it could not: Unable to clear ruvek_tool_approvals: no such table"))
        << *note;
    EXPECT_TRUE(note->ends_with(std::string(START_FRESH_NOTHING_CLEARED))) << *note;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 1);
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Start fresh'"), 0);

    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    EXPECT_FALSE(finish_interrupted_start_fresh(m_root));
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 2);
}

// What runs left that ended before they cleared anything goes at the next
// start: a folder without a receipt file that no journal names, even one
// whose copy was cut off. Finished runs' folders, the folder a waiting run's
// journal names and anything else under "backups" stay.
TEST_F(StartFreshTest, AStartSweepsTheFoldersOfRunsThatClearedNothing) {
    const fs::path backups = m_root / "backups";
    auto plant = [&](const std::string& name, std::initializer_list<const char*> files) {
        const fs::path folder = backups / name;
        fs::create_directories(folder);
        for (const char* file : files) std::ofstream(folder / file) << "not a database";
        return folder;
    };
    const fs::path killed = plant("start-fresh-20260101T000000Z-0000aaaa", {"talix-before-reset.sqlite3"});
    const fs::path empty = plant("start-fresh-20260101T000001Z-0000bbbb", {});
    const fs::path manifest = plant("start-fresh-20260101T000002Z-0000cccc",
                                    {"talix-before-reset.sqlite3", "manifest-before-reset.json"});
    const fs::path finished = plant("start-fresh-20260101T000003Z-0000dddd",
                                    {"talix-before-reset.sqlite3", "manifest-before-reset.json", "reset-receipt.json"});
    const fs::path other = plant("kept-by-the-user", {"talix-before-reset.sqlite3"});
    const fs::path outside = m_root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "x";
    fs::create_directory_symlink(outside, backups / "start-fresh-20260101T000004Z-0000eeee");

    EXPECT_FALSE(finish_interrupted_start_fresh(m_root));
    struct Case {
        fs::path path;
        bool stays;
    };
    const std::vector<Case> cases = {
        {killed, false},  {empty, false}, {manifest, false}, {finished, true}, {other, true},
        {outside / "keep.txt", true}, {backups / "start-fresh-20260101T000004Z-0000eeee", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays);
    }

    // A run killed after its journal: its folder is finished, not swept.
    auto database = db();
    seed_row(database, "ondova_devices", ref_of(ACTIVE));
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> helper = {test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER)};
    auto stopped = test::run_to_failpoint(helper, "start_fresh.journal_written", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    const std::optional<std::string> note = finish_interrupted_start_fresh(m_root);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with(std::string(START_FRESH_RESUMING) + ". It is complete now")) << *note;
    std::size_t receipts = 0;
    for (const fs::path& folder : backup_folders(m_root)) receipts += fs::exists(folder / "reset-receipt.json");
    EXPECT_EQ(receipts, 2u);
    EXPECT_EQ(rows("ondova_devices", ACTIVE), 0);
}

// A journal that cannot be read is reported at start-up and kept, so the
// run is not silently forgotten.
TEST_F(StartFreshTest, AnUnreadableJournalIsReportedAndKept) {
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    ASSERT_TRUE(files::atomic_write(journal, "{\"schemaVersion\": 1, \"folder\": 7}"));
    const std::optional<std::string> note = finish_interrupted_start_fresh(m_root);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with(std::string(START_FRESH_RESUMING) + ", but it could not: Unable to read the "
                                  "Start fresh journal: "))
        << *note;
    EXPECT_TRUE(note->ends_with(std::string(START_FRESH_TRIED_AGAIN))) << *note;
    EXPECT_TRUE(fs::exists(journal));
}

}  // namespace start_fresh_test
}  // namespace talix::app_reset
