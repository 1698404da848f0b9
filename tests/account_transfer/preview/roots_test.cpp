// The preview over profile roots on real files: known and unknown bindings,
// folder ownership, the first root claiming a shared database, the
// workspace's own backups left out, keyring presence against a private
// gnome-keyring, and databases other processes hold or write. Every case
// checks that no file under the roots changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account_transfer/preview/paths.h"
#include "account_transfer/preview/roots.h"
#include "crypto/sha256.h"
#include "keyring/credential_store.h"
#include "knowledge/folders/store.h"
#include "ruvek/migrations/run.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::account_transfer::preview {
namespace roots_test {

namespace fs = std::filesystem;

constexpr std::string_view FROM = "account.101";
constexpr std::string_view TO = "account.202";

void make_db(const fs::path& path, const std::string& sql, bool wal = false) {
    fs::create_directories(path.parent_path());
    auto db = storage::Connection::open(path.string());
    ASSERT_TRUE(db) << db.error();
    if (wal) ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error();
}

// Path -> SHA-256 of the contents, for every regular file below `root`.
std::map<std::string, std::string> checksums(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        out[entry.path().lexically_relative(root).string()] = crypto::sha256_hex(bytes);
    }
    return out;
}

// Every file that was there is unchanged; the only new files are a WAL
// database's own "-wal" and "-shm". A reader takes its read mark in the
// shared-memory index "-shm", so that file's contents may move.
void expect_unchanged(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    for (const auto& [path, sum] : before) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(after.contains(path));
        if (!path.ends_with("-shm")) EXPECT_EQ(after.at(path), sum);
    }
    for (const auto& [path, sum] : after) {
        if (before.contains(path)) continue;
        EXPECT_TRUE(path.ends_with("-wal") || path.ends_with("-shm")) << "new file " << path;
    }
}

class SecretAnswers final : public SecretPresence {
public:
    Result<bool> exists(std::string_view, std::string_view reference) override {
        asked.emplace_back(reference);
        return reference.starts_with("present");
    }
    std::vector<std::string> asked;
};

class PreviewRoots : public test::KeyringSuite {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-preview-roots");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_top = fs::canonical(m_dir->path());
        m_workspace = m_top / "workspace";
        fs::create_directories(m_workspace);
    }
    Result<TransferPreview> run(const std::vector<ProfileRoot>& roots, SecretPresence& secrets) {
        const auto before = checksums(m_top);
        auto preview = preview_roots(m_top, roots, FROM, TO, secrets);
        expect_unchanged(before, checksums(m_top));
        return preview;
    }
    Result<TransferPreview> run(const std::vector<ProfileRoot>& roots) { return run(roots, m_secrets); }

    const InventoryRow* find_row(const TransferPreview& preview, std::string_view table,
                                 std::string_view database = {}) {
        for (const auto& row : preview.rows)
            if (row.table == table && (database.empty() || row.database == database)) return &row;
        return nullptr;
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_top;
    fs::path m_workspace;
    SecretAnswers m_secrets;
};


TEST_F(PreviewRoots, AccountChecksComeFirst) {
    struct Case {
        std::string from;
        std::string to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"account.101", "account.101", std::string(ACCOUNTS_MUST_DIFFER)},
        {"account.0101", "account.202", "account authority reference is not canonical"},
        {"account.101", "Account.202", "account authority reference is not canonical"},
        {"account.99999999999999999999", "account.202", "account authority reference is not canonical"},
        {"account.9999999999999999999", "account.202", "account authority reference is outside the supported range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // A root outside the containment root would fail next: the account
        // checks run before any folder is touched.
        const auto preview = preview_roots(m_top / "workspace", {{m_top, std::nullopt}}, c.from, c.to, m_secrets);
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error(), c.error);
    }
}

TEST_F(PreviewRoots, EmptyRootsGiveAnEmptyUnblockedPreview) {
    const auto preview = run({{m_workspace, std::string(TO)}, {m_top / "missing", std::nullopt}});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_TRUE(preview->rows.empty());
    EXPECT_FALSE(preview->blocked);
    EXPECT_EQ(preview->preview_hash, *hash_preview(*preview));
}

TEST_F(PreviewRoots, KnownBindingsBecomeRowsAndUnknownOnesBlock) {
    make_db(m_workspace / "system" / "talix.db", R"sql(
        CREATE TABLE ruvek_runs (id INTEGER PRIMARY KEY, owner_account_ref TEXT, revision INTEGER);
        INSERT INTO ruvek_runs (owner_account_ref, revision) VALUES ('account.101', 1), ('account.101', 4),
          ('account.101', 2), ('account.202', 3), ('account.202', 1), (NULL, 1), ('account.303', 9);
        CREATE TABLE scheduler_runs (owner_account_id INTEGER, updated_at TEXT);
        INSERT INTO scheduler_runs VALUES (101, '2026-01-01'), (202, '2026-02-01');
        CREATE TABLE agents (id TEXT); INSERT INTO agents VALUES ('a'), ('b');
        CREATE TABLE notes (id TEXT); INSERT INTO notes VALUES ('n');
        CREATE TABLE vault_entries (owner_account_ref TEXT, provider_label TEXT, friendly_label TEXT,
          secret_service TEXT, secret_ref TEXT);
        INSERT INTO vault_entries VALUES ('account.101', 'Alpha', 'Main', 'svc', 'present-1'),
          ('account.101', 'Beta', 'Spare', 'svc', 'missing-1'), ('account.202', 'Gamma', 'Theirs', 'svc', 'present-2');
        CREATE TABLE "planted ""quoted"" table" ("Owner_Account_Ref" TEXT); INSERT INTO "planted ""quoted"" table" VALUES ('account.101');
        CREATE TABLE empty_unknown (account_ref TEXT);
    )sql");
    const auto preview = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(preview) << preview.error();
    const std::string label = "account.202:system/talix.db";

    const auto* runs = find_row(*preview, "ruvek_runs");
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(runs->database, label);
    EXPECT_EQ(runs->binding_column, "owner_account_ref");
    EXPECT_EQ(runs->category, "runs");
    EXPECT_EQ(std::tuple(runs->source_count, runs->destination_count, runs->unowned_count), std::tuple(3, 2, 1));
    EXPECT_EQ(runs->max_revision, "9");
    EXPECT_EQ(runs->payload_hash->size(), 64u);

    const auto* schedules = find_row(*preview, "scheduler_runs");
    ASSERT_NE(schedules, nullptr);
    EXPECT_EQ(std::tuple(schedules->source_count, schedules->destination_count), std::tuple(1, 1));

    // Counted by folder ownership: the whole table is the root owner's.
    const auto* agents = find_row(*preview, "agents");
    ASSERT_NE(agents, nullptr);
    EXPECT_EQ(agents->binding_column, FOLDER_OWNED_COLUMN);
    EXPECT_EQ(std::tuple(agents->source_count, agents->destination_count, agents->unowned_count), std::tuple(0, 2, 0));
    EXPECT_EQ(find_row(*preview, "notes"), nullptr);

    const auto* vault = find_row(*preview, "vault_entries");
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(vault->safe_names, (std::vector<std::string>{"Alpha \u00b7 Main", "Beta \u00b7 Spare"}));
    ASSERT_EQ(preview->keyring_presence.size(), 2u);
    EXPECT_FALSE(preview->keyring_presence[0].present);
    EXPECT_TRUE(preview->keyring_presence[1].present);
    // Only the source's references were asked, never the destination's.
    EXPECT_EQ(m_secrets.asked, (std::vector<std::string>{"missing-1", "present-1"}));

    ASSERT_TRUE(preview->blocked);
    ASSERT_EQ(preview->unknown_bindings.size(), 2u);
    EXPECT_EQ(preview->unknown_bindings[0].table, "empty_unknown");
    EXPECT_EQ(std::tuple(preview->unknown_bindings[0].source_count, preview->unknown_bindings[0].destination_count,
                         preview->unknown_bindings[0].unowned_count),
              std::tuple(0, 0, 0));
    EXPECT_EQ(preview->unknown_bindings[1].table, "planted \"quoted\" table");
    EXPECT_EQ(preview->unknown_bindings[1].column, "Owner_Account_Ref");
    EXPECT_EQ(preview->unknown_bindings[1].source_count, 1);
    EXPECT_EQ(preview->preview_hash, *hash_preview(*preview));
}

TEST_F(PreviewRoots, EveryAccountTableOfTheAssistantsSchemaIsKnown) {
    const fs::path path = m_workspace / "system" / "talix.db";
    fs::create_directories(path.parent_path());
    {
        auto db = storage::Connection::open(path.string());
        ASSERT_TRUE(db) << db.error();
        auto migrated = ruvek::migrations::apply_with_account_crypto_failpoint(*db, false);
        ASSERT_TRUE(migrated) << migrated.error();
        ASSERT_TRUE(db->exec("INSERT INTO ruvek_search_accounts VALUES ('account.101', 'sealed', 'done', '', 't');"
                             "INSERT INTO ruvek_search_docs VALUES (1, 'account.101', 'c', ''), (2, 'account.202', 'd', '');"
                             "INSERT INTO ruvek_search_terms VALUES ('account.101', x'00', 0, 1)"));
    }
    const auto preview = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(preview) << preview.error();
    for (const auto& binding : preview->unknown_bindings) ADD_FAILURE() << binding.table << "." << binding.column;
    EXPECT_FALSE(preview->blocked);
    for (const auto& [table, source, destination] :
         {std::tuple("ruvek_search_accounts", 1, 0), std::tuple("ruvek_search_docs", 1, 1),
          std::tuple("ruvek_search_terms", 1, 0)}) {
        SCOPED_TRACE(table);
        const auto* row = find_row(*preview, table);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->binding_column, "owner_account_ref");
        EXPECT_EQ(std::tuple(row->source_count, row->destination_count), std::tuple(source, destination));
    }
}

// The index of knowledge folders beside an account's memory holds no
// account column: known by its tables, it stays with its account and never
// blocks the transfer.
TEST_F(PreviewRoots, AnAccountsKnowledgeFolderIndexIsKnownAndStays) {
    const fs::path index = knowledge::folders::index_path(m_workspace, FROM);
    {
        auto store = knowledge::folders::FolderStore::open(index);
        ASSERT_TRUE(store) << store.error();
        auto added = store->add_folder((m_top / "notes").string(), {},
                                       [](const std::vector<knowledge::folders::Folder>&) -> Result<void> { return {}; });
        ASSERT_TRUE(added) << added.error();
    }
    const auto preview = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(preview) << preview.error();
    for (const auto& binding : preview->unknown_bindings) ADD_FAILURE() << binding.table << "." << binding.column;
    EXPECT_FALSE(preview->blocked);
    const auto* folders = find_row(*preview, "knowledge_folders");
    ASSERT_NE(folders, nullptr);
    EXPECT_EQ(folders->database, "account.202:system/memory/accounts/account.101/knowledge.db");
    EXPECT_EQ(folders->disposition, "stay/rebuild");
    EXPECT_EQ(stays_with_source(*preview), std::nullopt) << "the sentence of the assistant's tables is not about this index";
    EXPECT_EQ(folders->source_count, 1);
}

TEST_F(PreviewRoots, PathOwnerFirstClaimAndBackupsSkipped) {
    const fs::path profile = m_top / "users" / "p1";
    make_db(m_workspace / "system" / "talix.db", "CREATE TABLE agents (id); INSERT INTO agents VALUES (1);");
    make_db(m_workspace / "system" / "memory" / "accounts" / "account.101" / "talix.db", R"sql(
        CREATE TABLE memory_records (id); INSERT INTO memory_records VALUES (1), (2);
        CREATE TABLE unbound_account_session_cleanup_status (id); INSERT INTO unbound_account_session_cleanup_status VALUES (1);
        CREATE TABLE notes (id); INSERT INTO notes VALUES (1);
    )sql");
    make_db(profile / "shared.db", "CREATE TABLE plans (owner_account_ref TEXT); INSERT INTO plans VALUES ('account.101');");
    make_db(profile / "unowned.db", "CREATE TABLE agents (id); INSERT INTO agents VALUES (1), (2), (3);");
    // An old-schema copy whose unknown column would block every transfer.
    make_db(m_workspace / "system" / "legacy-backups" / "account-authority-v1" / "talix.db.sqlite3",
            "CREATE TABLE account_state (id, old_account_ref TEXT); INSERT INTO account_state VALUES (1, 'account.101');");
    make_db(m_workspace / "backups" / "start-fresh-20260101T000000Z-ab12" / "system" / "talix.db",
            "CREATE TABLE stale (owner_account_ref TEXT); INSERT INTO stale VALUES ('account.101');");
    make_db(m_workspace / "account-transfers" / "snapshots" / "snap" / "talix.db",
            "CREATE TABLE stale (owner_account_ref TEXT);");

    // The profile folder reached twice: first through the workspace's
    // second root (unowned), then as the profile of account.101.
    const auto preview = run({{m_workspace, std::string(TO)}, {m_top / "users", std::nullopt}, {profile, std::string(FROM)}});
    ASSERT_TRUE(preview) << preview.error();

    const auto* memory = find_row(*preview, "memory_records");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->database, "account.202:system/memory/accounts/account.101/talix.db");
    EXPECT_EQ(std::tuple(memory->source_count, memory->destination_count), std::tuple(2, 0));
    const auto* cleanup = find_row(*preview, "unbound_account_session_cleanup_status");
    ASSERT_NE(cleanup, nullptr);
    EXPECT_EQ(cleanup->unowned_count, 1);

    const auto* plans = find_row(*preview, "plans");
    ASSERT_NE(plans, nullptr);
    EXPECT_EQ(plans->database, "unclaimed:p1/shared.db");
    const auto* unowned_agents = find_row(*preview, "agents", "unclaimed:p1/unowned.db");
    ASSERT_NE(unowned_agents, nullptr);
    EXPECT_EQ(unowned_agents->unowned_count, 3);

    // Below accounts/<ref>/ a table off the known list is account data the
    // engine has no rule for; no backup folder contributed anything.
    ASSERT_EQ(preview->unknown_bindings.size(), 1u);
    EXPECT_EQ(preview->unknown_bindings[0].table, "notes");
    EXPECT_EQ(preview->unknown_bindings[0].column, FOLDER_OWNED_UNKNOWN_COLUMN);
    EXPECT_EQ(preview->unknown_bindings[0].source_count, 1);
    for (const auto& row : preview->rows) EXPECT_EQ(row.database.find("backups"), std::string::npos) << row.database;

    EXPECT_EQ(account_path_owner("system/memory/accounts/account.7/talix.db"), "account.7");
    EXPECT_EQ(account_path_owner("accounts/account.07/talix.db"), std::nullopt);
    EXPECT_EQ(account_path_owner("x/account.7/accounts"), std::nullopt);
}

TEST_F(PreviewRoots, OneChangedRowChangesTheHashAndRunsRepeatTheSame) {
    const fs::path db = m_workspace / "system" / "talix.db";
    make_db(db, "CREATE TABLE plans (owner_account_ref TEXT, body TEXT); INSERT INTO plans VALUES ('account.101', 'x');");
    const auto first = run({{m_workspace, std::string(TO)}});
    const auto second = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->preview_hash, second->preview_hash);
    EXPECT_EQ(*first, *second);
    ASSERT_TRUE(storage::Connection::open(db.string())->exec("UPDATE plans SET body = 'y'"));
    const auto changed = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->preview_hash, first->preview_hash);
    EXPECT_EQ(changed->rows[0].source_count, first->rows[0].source_count);
}

TEST_F(PreviewRoots, WalDatabasesReadWithAndWithoutTheirSideFiles) {
    const fs::path db = m_workspace / "system" / "talix.db";
    make_db(db, "CREATE TABLE plans (owner_account_ref TEXT); INSERT INTO plans VALUES ('account.101');", true);
    // The writer closed and checkpointed. This program keeps the log files
    // of a closed database; another writer (or a copy of the file) leaves
    // none, which is the case read here.
    for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side);
    auto first = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->rows.at(0).source_count, 1);

    // A writer still open with uncheckpointed pages in its -wal.
    auto writer = storage::Connection::open(db.string());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO plans VALUES ('account.101')"));
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    auto second = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->rows.at(0).source_count, 2);
}

TEST_F(PreviewRoots, AnotherProcessWritingIsReadAsOneSnapshot) {
    const fs::path db = m_workspace / "system" / "talix.db";
    make_db(db, R"sql(
        CREATE TABLE plans (owner_account_ref TEXT, n INTEGER);
        CREATE TABLE projects (owner_account_ref TEXT, n INTEGER);
    )sql", true);
    const fs::path ready = m_top / "writer-ready";
    // Each transaction adds one row to both tables, so a consistent read
    // always sees equal counts.
    const std::string script =
        "import sqlite3, sys, pathlib\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('PRAGMA busy_timeout=5000')\n"
        "i = 0\n"
        "while True:\n"
        "    db.execute('BEGIN IMMEDIATE')\n"
        "    db.execute(\"INSERT INTO plans VALUES ('account.101', ?)\", (i,))\n"
        "    db.execute(\"INSERT INTO projects VALUES ('account.101', ?)\", (i,))\n"
        "    db.execute('COMMIT')\n"
        "    i += 1\n"
        "    if i == 50: pathlib.Path(sys.argv[2]).write_text('ready')\n";
    auto writer = test::ChildProcess::spawn({.argv = {"python3", "-c", script, db.string(), ready.string()}});
    ASSERT_TRUE(writer) << writer.error();
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto preview = preview_roots(m_top, {{m_workspace, std::string(TO)}}, FROM, TO, m_secrets);
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_EQ(preview->rows.size(), 2u);
        EXPECT_GE(preview->rows[0].source_count, 50);
        EXPECT_EQ(preview->rows[0].source_count, preview->rows[1].source_count);
    }
}

// Regression: with two local users the preview found the source's rows in
// the source user's own workspace, consent was given for them, and the move
// (which reads only the signed-in workspace) copied none of them yet
// answered "Verified". Rows outside the signed-in workspace now stop the
// transfer before it is prepared.
TEST_F(PreviewRoots, SourceRowsInAnotherUsersWorkspaceAreNamedBeforeConsent) {
    const fs::path other = m_top / "users" / "default";
    const std::string plans = "CREATE TABLE plans (owner_account_ref TEXT, plan_id TEXT);";
    struct Case {
        const char* name;
        std::string workspace_rows;  // in the signed-in user's workspace
        std::string other_rows;      // in the source user's workspace
        std::optional<std::string> other_owner;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"source rows only in the signed-in workspace", "INSERT INTO plans VALUES ('account.101', 'p1');", "",
         std::string(FROM), false},
        {"source rows in the source user's workspace", "", "INSERT INTO plans VALUES ('account.101', 'p1');",
         std::string(FROM), true},
        {"source rows in an unclaimed user's workspace", "", "INSERT INTO plans VALUES ('account.101', 'p1');",
         std::nullopt, true},
        {"another user's workspace without source rows", "INSERT INTO plans VALUES ('account.101', 'p1');",
         "INSERT INTO plans VALUES ('account.303', 'p9');", std::string("account.303"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_workspace / "system");
        fs::remove_all(other);
        make_db(m_workspace / "system" / "talix.db", plans + c.workspace_rows);
        make_db(other / "system" / "talix.db", plans + c.other_rows);
        auto preview = run({{m_workspace, std::string(TO)}, {other, c.other_owner}});
        ASSERT_TRUE(preview) << preview.error();
        const auto refusal = source_outside_signed_in_workspace(*preview);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) EXPECT_EQ(*refusal, std::string(SOURCE_IN_ANOTHER_WORKSPACE));
    }
}

TEST_F(PreviewRoots, ADatabaseLockedByAnotherWriterIsNamed) {
    const fs::path db = m_workspace / "system" / "talix.db";
    make_db(db, "CREATE TABLE plans (owner_account_ref TEXT);");  // rollback journal: readers wait on a writer
    const fs::path ready = m_top / "locked";
    const std::string script =
        "import sqlite3, sys, pathlib, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN EXCLUSIVE')\n"
        "db.execute(\"INSERT INTO plans VALUES ('account.101')\")\n"
        "pathlib.Path(sys.argv[2]).write_text('ready')\n"
        "time.sleep(120)\n";
    auto holder = test::ChildProcess::spawn({.argv = {"python3", "-c", script, db.string(), ready.string()}});
    ASSERT_TRUE(holder) << holder.error();
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    const auto preview = preview_roots(m_top, {{m_workspace, std::string(TO)}}, FROM, TO, m_secrets);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), "Cannot read account.202:system/talix.db: database is locked");
}

// A table the database library cannot read (here a virtual table whose
// module this program lacks) ends the preview with a sentence that names
// the table and its database, never the library's text alone.
TEST_F(PreviewRoots, ATableThatCannotBeReadIsNamed) {
    const fs::path db = m_workspace / "system" / "talix.db";
    make_db(db, "CREATE TABLE plans (owner_account_ref TEXT); PRAGMA writable_schema = ON; "
                "INSERT INTO sqlite_master VALUES ('table', 'ghost', 'ghost', 0, "
                "'CREATE VIRTUAL TABLE ghost USING nosuchmodule(owner_account_ref)'); PRAGMA writable_schema = OFF;");
    const auto preview = run({{m_workspace, std::string(TO)}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(),
              "Cannot read the table ghost of account.202:system/talix.db: no such module: nosuchmodule");
}

TEST_F(PreviewRoots, KeyringPresenceAsksTheRealKeyring) {
    require_keyring();
    auto stored = keyring::linux::Entry::create("talix-preview-test", "present-ref");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->set_password("secret"));
    make_db(m_workspace / "system" / "talix.db", R"sql(
        CREATE TABLE vault_entries (owner_account_ref TEXT, friendly_label TEXT, secret_service TEXT, secret_ref TEXT);
        INSERT INTO vault_entries VALUES ('account.101', 'a', 'talix-preview-test', 'present-ref'),
          ('account.101', 'b', 'talix-preview-test', 'absent-ref'), ('account.202', 'c', 'talix-preview-test', 'x');
        CREATE TABLE vault_agent_keys (owner_account_ref TEXT, secret_service TEXT);
        INSERT INTO vault_agent_keys VALUES ('account.101', 'talix-preview-test');
        CREATE TABLE vault_tombstones (owner_account_ref TEXT, secret_service TEXT, secret_ref TEXT);
        INSERT INTO vault_tombstones VALUES ('account.101', 'talix-preview-test', 'present-ref');
    )sql");
    const auto before = checksums(m_top);
    const auto preview = preview_roots(m_top, {{m_workspace, std::string(TO)}}, FROM, TO);
    expect_unchanged(before, checksums(m_top));
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->keyring_presence.size(), 2u);
    EXPECT_FALSE(preview->keyring_presence[0].present);
    EXPECT_TRUE(preview->keyring_presence[1].present);
    EXPECT_EQ(preview->keyring_presence[0].table, "vault_entries");
    // The preview names no locator and no secret.
    const std::string text = to_compact_json(*preview);
    EXPECT_EQ(text.find("present-ref"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// libsecret keeps its first bus connection for the life of a process, so
// the case without a session bus runs in a child of this program.
TEST_F(PreviewRoots, NoSecretStoreFailsThePreview) {
    make_db(m_workspace / "system" / "talix.db", R"sql(
        CREATE TABLE vault_entries (owner_account_ref TEXT, secret_service TEXT, secret_ref TEXT);
        INSERT INTO vault_entries VALUES ('account.101', 's', 'r');
    )sql");
    auto child = test::ChildProcess::spawn(
        {.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PreviewWithoutBus.*"},
         .env = test::environment_with({{"TALIX_PREVIEW_NO_BUS_ROOT", m_top.string()},
                                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_top / "no-bus").string()},
                                        {"GTEST_TOTAL_SHARDS", std::nullopt},
                                        {"GTEST_SHARD_INDEX", std::nullopt}}),
         .stdout_fd = test::SpawnOptions::INHERIT,
         .stderr_fd = test::SpawnOptions::INHERIT});
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0) << test::describe_wait_status(*status);
}

TEST(PreviewWithoutBus, SecureStorageUnavailable) {
    const auto root = test::env_value("TALIX_PREVIEW_NO_BUS_ROOT");
    if (!root) GTEST_SKIP() << "runs as the child of NoSecretStoreFailsThePreview";
    const fs::path top(*root);
    const auto preview = preview_roots(top, {{top / "workspace", std::string(TO)}}, FROM, TO);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), SECURE_STORAGE_UNAVAILABLE);
}

// The whole compact answer for a fixed set of databases, against the
// committed golden text: every key, order, count, fingerprint and the hash.
TEST_F(PreviewRoots, CompactAnswerMatchesTheGoldenFile) {
    make_db(m_workspace / "system" / "talix.db", R"sql(
        CREATE TABLE agents (id TEXT, updated_at TEXT); INSERT INTO agents VALUES ('a', '2026-01-02'), ('b', '2026-01-01');
        CREATE TABLE vault_entries (owner_account_ref TEXT, provider_label TEXT, friendly_label TEXT,
          secret_service TEXT, secret_ref TEXT, revision INTEGER);
        INSERT INTO vault_entries VALUES ('account.101', 'Alpha', 'Main', 'svc', 'present-a', 3),
          ('account.101', 'Beta', 'Tab' || char(9) || 'bed', 'svc', 'gone-b', 1), (NULL, 'Loose', 'Loose', 'svc', 'x', 2);
        CREATE TABLE wiki_items (account_ref TEXT, body BLOB); INSERT INTO wiki_items VALUES ('account.202', x'00ff');
        CREATE TABLE "unknown ""x""" (owner_account_id INTEGER, v REAL); INSERT INTO "unknown ""x""" VALUES (101, 1.5);
    )sql");
    make_db(m_workspace / "system" / "memory" / "accounts" / "account.101" / "talix.db",
            "CREATE TABLE memory_records (id TEXT, schema_version INTEGER); INSERT INTO memory_records VALUES ('m', 7);");
    const auto preview = run({{m_workspace, std::string(TO)}});
    ASSERT_TRUE(preview) << preview.error();
    std::ifstream golden(test::in_source_tree("tests/account_transfer/preview/golden/preview.json"));
    ASSERT_TRUE(golden) << "golden file";
    std::string expected = ::talix::test::stream_text(golden);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(to_compact_json(*preview), expected);
}

}  // namespace roots_test
}  // namespace talix::account_transfer::preview
