// The preview's reads of real SQLite files: the path rules and the
// read-only open, the per-table questions, the order-free fingerprint with
// its two limits, and reading a database another process is writing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account_transfer/preview/fingerprint.h"
#include "account_transfer/preview/inspect.h"
#include "account_transfer/preview/paths.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::account_transfer::preview {
namespace database_test {

namespace fs = std::filesystem;

// A database made from SQL, closed again before the test reads it.
void make_db(const fs::path& path, const std::string& sql) {
    fs::create_directories(path.parent_path());
    auto db = storage::Connection::open(path.string());
    ASSERT_TRUE(db) << db.error();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
}

std::string fmt_label(int i) {
    std::string digits = std::to_string(i);
    return "label " + std::string(3 - digits.size(), '0') + digits;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class PreviewDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-preview-db");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = fs::canonical(m_dir->path());
    }
    storage::Connection open(const fs::path& path) {
        auto db = open_read_only(path);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    std::optional<test::TempDir> m_dir;
    fs::path m_root;
};


TEST_F(PreviewDatabase, ScanFindsSignedFilesByExactExtensionAndSkipsWorkspaceCopies) {
    const fs::path root = m_root / "profile";
    make_db(root / "nested" / "deep" / "data.sqlite3", "CREATE TABLE t(a)");
    make_db(root / "a.db", "CREATE TABLE t(a)");
    make_db(root / "b.sqlite", "CREATE TABLE t(a)");
    make_db(root / "data.DB", "CREATE TABLE t(a)");
    make_db(root / "x.sqlite-wal", "CREATE TABLE t(a)");
    write_file(root / "notes.db", "just some text, not a database");
    write_file(root / "empty.sqlite", "");
    write_file(root / "short.db", std::string("SQLite format 3", 15));  // one byte short of the signature
    ASSERT_EQ(::mkfifo((root / "pipe.db").c_str(), 0600), 0);
    // The workspace's own copies of its databases.
    make_db(root / "system" / "legacy-backups" / "account-authority-v1" / "talix.db.sqlite3", "CREATE TABLE t(a)");
    make_db(root / "backups" / "start-fresh-20260101-abc" / "system" / "talix.db", "CREATE TABLE t(a)");
    make_db(root / "account-transfers" / "snapshots" / "s1" / "talix.db", "CREATE TABLE t(a)");
    // Folders that only look alike are walked.
    make_db(root / "backups" / "other" / "kept.db", "CREATE TABLE t(a)");
    make_db(root / "users" / "system" / "legacy-backups" / "kept.db", "CREATE TABLE t(a)");

    std::vector<fs::path> found;
    ASSERT_TRUE(sqlite_paths(root, found));
    std::sort(found.begin(), found.end());
    std::vector<std::string> relative;
    for (const auto& p : found) relative.push_back(p.lexically_relative(root).string());
    EXPECT_EQ(relative, (std::vector<std::string>{"a.db", "b.sqlite", "backups/other/kept.db",
                                                  "nested/deep/data.sqlite3",
                                                  "users/system/legacy-backups/kept.db"}));

    std::vector<fs::path> none;
    EXPECT_TRUE(sqlite_paths(m_root / "missing", none));
    EXPECT_TRUE(none.empty());
}

TEST_F(PreviewDatabase, PathRulesRefuseLinksAndEscapes) {
    const fs::path root = m_root / "w" / "profile";
    make_db(root / "system" / "talix.db", "CREATE TABLE t(a)");
    fs::create_directories(m_root / "w2");
    fs::create_directories(m_root / "w" / "real");
    make_db(m_root / "w" / "real" / "x.db", "CREATE TABLE t(a)");
    fs::create_directory_symlink(m_root / "w" / "real", m_root / "w" / "linked");
    const fs::path w = m_root / "w";

    struct Case {
        std::string name;
        std::function<Result<void>()> run;
        std::string error;  // empty: success; "os:" prefix: an OS text
    };
    const std::vector<Case> cases = {
        {"missing root passes", [&] { return validate_root(w, w / "nothing"); }, ""},
        {"root inside", [&] { return validate_root(w, root); }, ""},
        {"root is a link", [&] { return validate_root(w, w / "linked"); }, std::string(ROOT_IS_SYMLINK)},
        {"root outside by component", [&] { return validate_root(w, m_root / "w2"); }, std::string(ROOT_OUTSIDE)},
        {"root through ..", [&] { return validate_root(w, root / ".." / ".." / "w2"); }, std::string(ROOT_OUTSIDE)},
        {"database ok", [&] { return validate_database_path(w, root, root / "system" / "talix.db"); }, ""},
        {"database not below root",
         [&] { return validate_database_path(w, root, w / "real" / "x.db"); }, std::string(DATABASE_OUTSIDE_ROOT)},
        {"database behind a link",
         [&] { return validate_database_path(w, w, w / "linked" / "x.db"); }, std::string(SYMLINKED_DATABASE)},
        {"missing folder on the way",
         [&] { return validate_database_path(w, root, root / "gone" / "talix.db"); },
         "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.run();
        if (c.error.empty())
            EXPECT_TRUE(result) << result.error();
        else
            EXPECT_EQ(result ? std::string("<ok>") : result.error(), c.error);
    }

    // A link anywhere below a root fails the whole scan, whatever it names.
    fs::create_symlink(m_root / "w" / "real" / "x.db", root / "system" / "readme.txt");
    std::vector<fs::path> found;
    const auto scanned = sqlite_paths(root, found);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), SYMLINKED_DATABASE);
    std::vector<fs::path> via_link;
    EXPECT_EQ(sqlite_paths(w / "linked", via_link).error(), ROOT_IS_SYMLINK);
}

TEST_F(PreviewDatabase, ReadOnlyOpenCreatesNothingAndRefusesWrites) {
    EXPECT_EQ(*read_only_uri("/home/u/w/system/talix.db"), "file:///home/u/w/system/talix.db?mode=ro");
    EXPECT_EQ(*read_only_uri("/a b/c#d?e%f"), "file:///a%20b/c%23d%3Fe%25f?mode=ro");
    EXPECT_EQ(read_only_uri("relative.db").error(), INVALID_SQLITE_PATH);

    const fs::path missing = m_root / "missing.db";
    EXPECT_FALSE(open_read_only(missing));
    EXPECT_FALSE(fs::exists(missing));

    const fs::path odd = m_root / "with space #1" / "x.db";
    make_db(odd, "CREATE TABLE t(a); INSERT INTO t VALUES (1)");
    auto db = open(odd);
    auto write = db.exec("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().find("readonly"), std::string::npos) << write.error();
}

TEST_F(PreviewDatabase, TableQuestions) {
    const fs::path path = m_root / "q.db";
    make_db(path, R"sql(
        CREATE TABLE "odd ""name"" ü" ("owner_account_ref" TEXT, "we""ird" TEXT, revision INTEGER, updated_at TEXT);
        INSERT INTO "odd ""name"" ü" VALUES ('account.1', 'a', 3, 'z'), ('account.1', 'b', 10, 'y'),
          ('account.2', 'c', 2, NULL), (NULL, 'd', NULL, NULL), ('', 'e', NULL, NULL), (0, 'f', NULL, NULL),
          ('account.3', 'g', NULL, NULL);
        CREATE TABLE ids (owner_account_id INTEGER, authority_revision INTEGER, revision INTEGER);
        INSERT INTO ids VALUES (1, 5, 9), (1, 6, 1), (2, NULL, NULL);
        CREATE TABLE gen (a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2));
        CREATE TABLE sqlitexcache (a); CREATE TABLE SQLiteCache (a); CREATE TABLE plain (a);
        CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO seq DEFAULT VALUES;
        CREATE VIEW v AS SELECT 1;
        CREATE VIRTUAL TABLE fts USING fts5(body);
    )sql");
    auto db = open(path);
    const std::string odd = "odd \"name\" \u00fc";

    EXPECT_EQ(*columns(db, odd), (std::vector<std::string>{"owner_account_ref", "we\"ird", "revision", "updated_at"}));
    EXPECT_EQ(*columns(db, "gen"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(columns(db, "missing")->empty());
    const auto tables = *table_names(db);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "fts"), 1);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "plain"), 1);
    for (const char* hidden : {"sqlite_sequence", "SQLiteCache", "sqlitexcache", "v"}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(std::count(tables.begin(), tables.end(), hidden), 0);
    }

    EXPECT_EQ(*counts(db, odd, "owner_account_ref", "account.1", "account.2"), (RowCounts{2, 1, 3}));
    // Integer affinity turns the decimal text into the stored integer.
    EXPECT_EQ(*counts(db, "ids", "owner_account_id", "1", "2"), (RowCounts{2, 1, 0}));
    EXPECT_FALSE(counts(db, "missing", "owner_account_ref", "a", "b"));

    EXPECT_EQ(*scoped_count(db, odd, std::string("account.2"), "account.1", "account.2"), (RowCounts{0, 7, 0}));
    EXPECT_EQ(*scoped_count(db, odd, std::nullopt, "account.1", "account.2"), (RowCounts{0, 0, 7}));
    EXPECT_EQ(*scoped_count(db, odd, std::string("account.9"), "account.1", "account.2"), (RowCounts{0, 0, 0}));

    EXPECT_EQ(*revision(db, odd, *columns(db, odd)), "10");  // revision before updated_at
    EXPECT_EQ(*revision(db, "ids", *columns(db, "ids")), "6");  // authority_revision first
    EXPECT_EQ(*revision(db, "plain", *columns(db, "plain")), std::nullopt);
    EXPECT_EQ(*revision(db, "missing", {}), std::nullopt);  // no column, no statement
}

TEST_F(PreviewDatabase, SafeNamesOfTheSourcesVaultEntries) {
    const fs::path path = m_root / "v.db";
    std::string sql = R"sql(
        CREATE TABLE vault_entries (owner_account_ref TEXT, provider_label TEXT, friendly_label TEXT);
        INSERT INTO vault_entries VALUES ('account.1', 'Alpha', 'Main'), ('account.1', 'Main', 'Main'),
          ('account.1', 'Alpha', 'Main'), ('account.2', 'Other', 'Theirs'),
          ('account.1', 'Beta', 'Li' || char(10) || 'ne' || char(9));
        CREATE TABLE friendly_only (owner_account_ref TEXT, friendly_label TEXT);
        CREATE TABLE vault_agent_keys (owner_account_ref TEXT, friendly_label TEXT);
        INSERT INTO vault_agent_keys VALUES ('account.1', 'x');
        CREATE TABLE nulls (owner_account_ref TEXT, provider_label TEXT, friendly_label TEXT);
    )sql";
    make_db(path, sql);
    auto db = open(path);
    const auto names = *safe_names(db, "vault_entries", *columns(db, "vault_entries"), "owner_account_ref", "account.1");
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha \u00b7 Main", "Beta \u00b7 Line", "Main"}));
    EXPECT_TRUE(safe_names(db, "vault_agent_keys", *columns(db, "vault_agent_keys"), "owner_account_ref", "account.1")
                    ->empty());
    EXPECT_EQ(safe_names(db, "vault_entries", *columns(db, "vault_entries"), "owner_account_id", "account.01").error(),
              "account authority reference is not canonical");

    // Without provider labels, each friendly label once; at most 100, in
    // label order.
    auto writer = storage::Connection::open(path.string());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("CREATE TABLE e2 (owner_account_ref TEXT, friendly_label TEXT)"));
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(writer->execute("INSERT INTO e2 VALUES ('account.1', ?1)", fmt_label(i)));
    ASSERT_TRUE(writer->exec("DROP TABLE vault_entries; ALTER TABLE e2 RENAME TO vault_entries; "
                             "INSERT INTO vault_entries VALUES ('account.1', 'label 000')"));
    auto again = open(path);
    const auto many = *safe_names(again, "vault_entries", *columns(again, "vault_entries"), "owner_account_ref",
                                  "account.1");
    ASSERT_EQ(many.size(), 100u);
    EXPECT_EQ(many.front(), "label 000");
    EXPECT_EQ(many.back(), "label 099");
}

TEST_F(PreviewDatabase, FingerprintIsOrderFreeAndTyped) {
    const fs::path path = m_root / "f.db";
    make_db(path, R"sql(
        CREATE TABLE a (x, y); INSERT INTO a VALUES (1, 'one'), (2.5, x'00ff'), (NULL, 'two');
        CREATE TABLE b (x, y); INSERT INTO b VALUES (NULL, 'two'), (2.5, x'00ff'), (1, 'one');
        CREATE TABLE c (x, y); INSERT INTO c VALUES ('1', 'one'), (2.5, x'00ff'), (NULL, 'two');
        CREATE TABLE d (x, y); INSERT INTO d VALUES (1, 'one'), (2.5, x'00ff'), (NULL, 'twO');
        CREATE TABLE one (x); INSERT INTO one VALUES (1);
        CREATE TABLE two (x); INSERT INTO two VALUES (1), (1);
        CREATE TABLE empty (x);
        CREATE VIRTUAL TABLE fts USING fts5(body);
    )sql");
    auto db = open(path);
    const std::string a = *payload_hash(db, "a");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(*payload_hash(db, "b"), a);
    EXPECT_NE(*payload_hash(db, "c"), a);  // text "1" is not integer 1
    EXPECT_NE(*payload_hash(db, "d"), a);
    EXPECT_NE(*payload_hash(db, "one"), *payload_hash(db, "two"));

    // The byte forms, and the fingerprint built from them by hand.
    std::string form;
    append_integer_form(form, 1);
    EXPECT_EQ(form, std::string("\x01\x01\0\0\0\0\0\0\0", 9));
    const auto row = crypto::sha256(form);
    EXPECT_EQ(*payload_hash(db, "one"), crypto::sha256_hex(std::string_view(
                                               reinterpret_cast<const char*>(row.data()), row.size())));
    form.clear();
    append_text_form(form, "ab");
    append_null_form(form);
    EXPECT_EQ(form, std::string("\x03\x02\0\0\0\0\0\0\0ab\x00\0\0\0\0\0\0\0\0", 20));

    const std::string nothing = crypto::sha256_hex("");
    EXPECT_EQ(*payload_hash(db, "empty"), nothing);
    // Two equal rows: the one row's digest twice.
    const std::string digest(reinterpret_cast<const char*>(row.data()), row.size());
    EXPECT_EQ(*payload_hash(db, "two"), crypto::sha256_hex(digest + digest));

    // A virtual table's hidden columns are listed, not selected, and not
    // hashed: while empty it gives the empty fingerprint, and with a row it
    // hashes (see AnFtsTableWithRowsHashesItsVisibleColumns).
    const auto fts_columns = *columns(db, "fts");
    EXPECT_GT(fts_columns.size(), 1u);
    EXPECT_EQ(*payload_hash(db, "fts"), nothing);
    ASSERT_TRUE(storage::Connection::open(path.string())->exec("INSERT INTO fts VALUES ('x')"));
    auto later = open(path);
    const auto with_row = payload_hash(later, "fts");
    ASSERT_TRUE(with_row) << with_row.error();
    EXPECT_NE(*with_row, nothing);
}

// Regression: the fingerprint walked the column listing, which names a
// virtual table's hidden columns (for FTS5 the table's own name and "rank")
// while "SELECT *" returns only the visible ones, so an FTS table with a
// row (an indexed coding-agent session) failed the whole preview with
// "column index out of range". It hashes the columns the query returns; an
// ordinary table hashes exactly as before, generated columns included.
TEST_F(PreviewDatabase, AnFtsTableWithRowsHashesItsVisibleColumns) {
    const fs::path path = m_root / "fts.db";
    make_db(path, R"sql(
        CREATE VIRTUAL TABLE fts USING fts5(body);
        INSERT INTO fts VALUES ('Fix the billing bug'), ('Done.');
        CREATE VIRTUAL TABLE contentless USING fts5(text, content='', contentless_delete=1);
        INSERT INTO contentless(rowid, text) VALUES (1, 'Fix the billing bug');
        CREATE TABLE plain (body TEXT);
        INSERT INTO plain VALUES ('Done.'), ('Fix the billing bug');
        CREATE TABLE generated (x INTEGER, y INTEGER GENERATED ALWAYS AS (x * 2) VIRTUAL);
        INSERT INTO generated (x) VALUES (3);
    )sql");
    auto db = open(path);
    ASSERT_GT(columns(db, "fts")->size(), 1u);  // the listing still names the hidden columns

    // The FTS table holds the same visible values as the plain one.
    const auto fts = payload_hash(db, "fts");
    ASSERT_TRUE(fts) << fts.error();
    EXPECT_EQ(*fts, *payload_hash(db, "plain"));

    // A contentless table (the session index's) returns NULL for its column.
    std::string form;
    append_null_form(form);
    const auto null_row = crypto::sha256(form);
    const auto contentless = payload_hash(db, "contentless");
    ASSERT_TRUE(contentless) << contentless.error();
    EXPECT_EQ(*contentless,
              crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(null_row.data()), null_row.size())));

    // An ordinary table with a generated column: both values, which are
    // what the column listing named before.
    EXPECT_EQ(columns(db, "generated")->size(), 2u);
    form.clear();
    append_integer_form(form, 3);
    append_integer_form(form, 6);
    const auto generated_row = crypto::sha256(form);
    EXPECT_EQ(*payload_hash(db, "generated"),
              crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(generated_row.data()),
                                                  generated_row.size())));
}

TEST_F(PreviewDatabase, FingerprintLimitsNameTheTable) {
    const fs::path path = m_root / "limits.db";
    make_db(path, R"sql(
        CREATE TABLE "rows ok" (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
          INSERT INTO "rows ok" SELECT i FROM n;
        CREATE TABLE "rows over" AS SELECT * FROM "rows ok"; INSERT INTO "rows over" VALUES (0);
        CREATE TABLE bytes_ok (t, b); INSERT INTO bytes_ok VALUES (zeroblob(33554432), NULL), (NULL, zeroblob(33554432));
        CREATE TABLE bytes_over AS SELECT * FROM bytes_ok; INSERT INTO bytes_over VALUES ('x', 1);
    )sql");
    auto db = open(path);
    EXPECT_TRUE(payload_hash(db, "rows ok"));
    EXPECT_EQ(payload_hash(db, "rows over").error(), "Preview fingerprint row limit exceeded in rows over");
    EXPECT_TRUE(payload_hash(db, "bytes_ok"));
    EXPECT_EQ(payload_hash(db, "bytes_over").error(), "Preview fingerprint byte limit exceeded in bytes_over");
}

}  // namespace database_test
}  // namespace talix::account_transfer::preview
