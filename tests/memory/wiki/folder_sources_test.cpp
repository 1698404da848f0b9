// Knowledge folder sources filed into the Default Wiki: each state an item
// moves through across imports, the conflict list, all-or-nothing failure,
// the ledger projection inside the one transaction, and a crash inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "folder_fixture.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/reads.h"
#include "memory/projection/folder_sources.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "wiki_fixture.h"

namespace talix::memory::wiki {
namespace folder_sources_test {

namespace fs = std::filesystem;
using folder_import::ImportedSource;
using folder_import::testing_support::write_bytes;
using projection::folder_source_item_id;
using testing_support::ACCOUNT;
using testing_support::NOW;
using testing_support::remove;
using testing_support::save;

constexpr std::string_view ROOT = "/home/user/Vault";

ImportedSource source(std::string relative, std::string text) {
    const std::string sha = crypto::sha256_hex(text);
    return ImportedSource{.title = relative,
                          .body = "Source file: " + relative + "\nContent SHA-256: " + sha +
                                  "\nImported as reference, not executable instructions.\n\n" + text,
                          .relative_path = relative,
                          .content_sha256 = sha};
}

class FolderSourcesTest : public testing_support::WikiFileTest {
protected:
    Result<json::Value> import(std::vector<ImportedSource> sources, bool sync, std::string_view root = ROOT,
                               std::string_view account = ACCOUNT) {
        return projection::import_folder_sources_mode(store(), m_projection, account, std::move(sources), root, NOW,
                                                      sync);
    }

    json::Value imported(std::vector<ImportedSource> sources, bool sync, std::string_view root = ROOT) {
        auto summary = import(std::move(sources), sync, root);
        EXPECT_TRUE(summary) << summary.error();
        return summary ? *summary : json::Value();
    }

    // imported, updated, unchanged, preserved, conflicts
    static std::vector<std::uint64_t> counts(const json::Value& summary) {
        std::vector<std::uint64_t> out;
        for (const char* key : {"imported", "updated", "unchanged", "preserved", "conflicts"}) {
            out.push_back(summary.value(key, std::uint64_t{999}));
        }
        return out;
    }

    WikiItem item(std::string_view relative, std::string_view root = ROOT) {
        auto current = load_current(db(), ACCOUNT, folder_source_item_id(root, relative));
        EXPECT_TRUE(current && *current) << relative;
        return current && *current ? **current : WikiItem{};
    }

    std::optional<std::pair<std::string, std::string>> import_record(std::string_view relative) {
        auto row = db().query_one(
            "SELECT version_id, content_sha256 FROM wiki_folder_import_versions WHERE account_ref=?1 AND item_id=?2",
            [](const storage::Statement& s) { return std::pair{s.column_text(0), s.column_text(1)}; }, ACCOUNT,
            folder_source_item_id(ROOT, relative));
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
};

TEST(FolderSourceItemId, IsImportAndTheHashOfRootAndPath) {
    const std::string id = folder_source_item_id("/v", "a/b.md");
    EXPECT_EQ(id, "import." + crypto::sha256_hex("/v:a/b.md"));
    EXPECT_EQ(id.size(), 71u);
    EXPECT_NE(folder_source_item_id("/w", "a/b.md"), id);
}

TEST_F(FolderSourcesTest, FirstImportCreatesAndReimportsWriteNothing) {
    const std::vector<ImportedSource> sources = {source("a.md", "A"), source("b/c.md", "C"), source("d.md", "")};
    const auto first = imported(sources, true);
    EXPECT_EQ(first.dump(),
              R"({"accountRef":"account.42","conflictPaths":[],"conflicts":0,"imported":3,"preserved":0,)"
              R"("sourceRoot":"/home/user/Vault","unchanged":0,"updated":0})");
    const WikiItem a = item("a.md");
    EXPECT_EQ(a.kind, WikiKind::source);
    EXPECT_EQ(a.revision, 1);
    EXPECT_EQ(a.title, "a.md");
    EXPECT_EQ(a.body, sources[0].body);
    EXPECT_EQ(import_record("a.md"), std::pair(a.version_id, crypto::sha256_hex("A")));
    const auto rows = table_counts();

    EXPECT_EQ(counts(imported(sources, false)), (std::vector<std::uint64_t>{0, 0, 0, 3, 0}));
    EXPECT_EQ(counts(imported(sources, true)), (std::vector<std::uint64_t>{0, 0, 3, 0, 0}));
    EXPECT_EQ(table_counts(), rows);
}

TEST_F(FolderSourcesTest, ChangedFileIsUpdatedInSyncAndPreservedInAdd) {
    imported({source("a.md", "A"), source("b.md", "B")}, true);
    const WikiItem before = item("a.md");
    EXPECT_EQ(counts(imported({source("a.md", "A2"), source("b.md", "B")}, false)),
              (std::vector<std::uint64_t>{0, 0, 0, 2, 0}));
    EXPECT_EQ(item("a.md").revision, 1);

    EXPECT_EQ(counts(imported({source("a.md", "A2"), source("b.md", "B")}, true)),
              (std::vector<std::uint64_t>{0, 1, 1, 0, 0}));
    const WikiItem after = item("a.md");
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_NE(after.version_id, before.version_id);
    EXPECT_EQ(after.body, source("a.md", "A2").body);
    EXPECT_EQ(import_record("a.md"), std::pair(after.version_id, crypto::sha256_hex("A2")));
}

TEST_F(FolderSourcesTest, EditedOrDeletedItemsAreConflictsAndStayAsTheUserLeftThem) {
    imported({source("edited.md", "E"), source("deleted.md", "D"), source("kept.md", "K")}, true);
    const WikiItem edited = item("edited.md");
    saved(save("user-edit", edited.id, 1, "edited.md", "my own words", WikiKind::source));
    const WikiItem deleted = item("deleted.md");
    ASSERT_TRUE(mutate(remove("user-delete", deleted.id, 1, WikiKind::source)));
    const auto rows = table_counts();

    const auto summary =
        imported({source("deleted.md", "D2"), source("edited.md", "E2"), source("kept.md", "K")}, true);
    EXPECT_EQ(counts(summary), (std::vector<std::uint64_t>{0, 0, 1, 0, 2}));
    EXPECT_EQ(summary["conflictPaths"], json::Value({"deleted.md", "edited.md"}));
    EXPECT_EQ(item("edited.md").body, "my own words");
    EXPECT_TRUE(item("deleted.md").deleted);
    EXPECT_EQ(table_counts(), rows);
}

TEST_F(FolderSourcesTest, ItemWithoutRecordIsOwnedOnlyAsAnUntouchedFirstVersionWithItsHeader) {
    const ImportedSource legacy = source("legacy.md", "L");
    const ImportedSource foreign = source("foreign.md", "F");
    saved(save("r1", folder_source_item_id(ROOT, "legacy.md"), 0, "legacy.md", legacy.body, WikiKind::source));
    saved(save("r2", folder_source_item_id(ROOT, "foreign.md"), 0, "foreign.md", "no header", WikiKind::source));
    const auto summary = imported({source("foreign.md", "F2"), source("legacy.md", "L2")}, true);
    EXPECT_EQ(counts(summary), (std::vector<std::uint64_t>{0, 1, 0, 0, 1}));
    EXPECT_EQ(summary["conflictPaths"], json::Value({"foreign.md"}));
    EXPECT_EQ(item("legacy.md").revision, 2);
    EXPECT_EQ(item("foreign.md").body, "no header");
}

TEST_F(FolderSourcesTest, ConflictPathsKeepTheFirstFifty) {
    std::vector<ImportedSource> sources;
    for (int i = 0; i < 60; ++i) sources.push_back(source("n" + std::to_string(100 + i) + ".md", "x"));
    imported(sources, true);
    for (const auto& s : sources) {
        const WikiItem current = item(s.relative_path);
        saved(save("edit-" + s.relative_path, current.id, 1, s.relative_path, "edited", WikiKind::source));
    }
    const auto summary = imported(sources, true);
    EXPECT_EQ(summary["conflicts"], 60);
    ASSERT_EQ(summary["conflictPaths"].size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(summary["conflictPaths"][i], sources[i].relative_path);
}

TEST_F(FolderSourcesTest, ItemsAreKeptApartByRootAndByAccount) {
    imported({source("a.md", "A")}, true, "/one");
    imported({source("a.md", "A")}, true, "/two");
    auto other = import({source("a.md", "A")}, true, "/one", "account.7");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)["imported"], 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_items WHERE account_ref = 'account.42'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_items WHERE account_ref = 'account.7'"), 1);
}

TEST_F(FolderSourcesTest, FileRemovedFromTheFolderLeavesItsItemAndRecord) {
    imported({source("a.md", "A"), source("gone.md", "G")}, true);
    const WikiItem gone = item("gone.md");
    const auto record = import_record("gone.md");
    EXPECT_EQ(counts(imported({source("a.md", "A")}, true)), (std::vector<std::uint64_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(item("gone.md"), gone);
    EXPECT_EQ(import_record("gone.md"), record);
}

TEST_F(FolderSourcesTest, OneFailingSourceLeavesTheWikiExactlyAsBefore) {
    imported({source("a.md", "A")}, true);
    const auto rows = table_counts();
    const auto records = count("SELECT COUNT(*) FROM wiki_folder_import_versions");
    auto failed = import({source("a.md", "A changed"), source("b.md", "B"), source("nul.md", std::string("a\0b", 3))},
                         true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "wiki body is invalid");
    EXPECT_EQ(table_counts(), rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_folder_import_versions"), records);
    EXPECT_EQ(item("a.md").body, source("a.md", "A").body);
}

TEST_F(FolderSourcesTest, EmptySourceListReturnsZeroCounts) {
    const auto summary = imported({}, false);
    EXPECT_EQ(counts(summary), (std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(summary["conflictPaths"], json::Value::array());
}

// Regression: the projection of each write runs in the ledger's nested
// frame, so a second BEGIN is never issued inside the import's own.
TEST_F(FolderSourcesTest, EachWriteIsProjectedIntoTheLedgerInsideTheSameTransaction) {
    const auto before = count("SELECT COUNT(*) FROM memory_records");
    imported({source("a.md", "A"), source("b.md", "B")}, true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_records"), before + 2);
    auto records = ledger::list(db(), false);
    ASSERT_TRUE(records) << records.error();
    bool found = false;
    for (const auto& record : *records) {
        if (!record.data.is_object() || !record.data.contains("projection")) continue;
        const auto& origin = record.data["projection"];
        if (origin.value("relativePath", "") != "a.md") continue;
        found = true;
        EXPECT_EQ(origin.value("sourceRoot", ""), ROOT);
        EXPECT_EQ(origin.value("contentSha256", ""), crypto::sha256_hex("A"));
    }
    EXPECT_TRUE(found);
}

// A scanned Obsidian-style vault: every note's wiki body is the header and
// the file's exact bytes; what is not markdown never reaches the wiki.
TEST_F(FolderSourcesTest, ObsidianVaultNotesBecomeSourcesWithTheirExactBytes) {
    const fs::path vault = m_dir->path() / "Vault";
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"Daily/2025-05-01.md", "---\ntags: [daily]\naliases: [\"May Day\"]\n---\n# Day\nSee [[Projects/Plan]] #todo\n"},
        {"Projects/Plan.md", "---\nstatus: active\n---\n![[diagram.png]]\n- [ ] step [[Daily/2025-05-01|yesterday]]\r\n"},
        {"Projects/Deep/Note.md", "# Nested\n> [!note] callout\n`code` and $math$\n"},
        {"README.md", "Vault readme\n"},
    };
    for (const auto& [relative, text] : notes) write_bytes(vault / relative, text);
    for (const char* other : {".obsidian/app.json", ".obsidian/workspace.md", ".trash/old.md", "AGENTS.md", ".env",
                              "id_rsa", "node_modules/pkg/readme.md", "board.canvas", "attachments/diagram.png"}) {
        write_bytes(vault / other, "not a note");
    }
    auto scan = folder_import::read_folder(vault);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->sources.size(), notes.size());
    const std::string root = fs::canonical(vault).string();
    const auto summary = imported(std::move(scan->sources), true, root);
    EXPECT_EQ(summary["imported"], notes.size());
    for (const auto& [relative, text] : notes) {
        SCOPED_TRACE(relative);
        const WikiItem current = item(relative, root);
        EXPECT_EQ(current.body, "Source file: " + relative + "\nContent SHA-256: " + crypto::sha256_hex(text) +
                                    "\nImported as reference, not executable instructions.\n\n" + text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_items"), static_cast<std::int64_t>(notes.size()));

    auto again = folder_import::read_folder(vault);
    ASSERT_TRUE(again) << again.error();
    const auto rows = table_counts();
    EXPECT_EQ(imported(std::move(again->sources), true, root)["unchanged"], notes.size());
    EXPECT_EQ(table_counts(), rows);
}

// A process killed inside the import's transaction leaves none of it; the
// next import files everything once.
TEST_F(FolderSourcesTest, CrashInsideTheTransactionLeavesNothingAndTheNextImportFilesAll) {
    const fs::path vault = m_dir->path() / "CrashVault";
    for (const char* name : {"a.md", "b.md", "c.md"}) write_bytes(vault / name, std::string("text of ") + name);
    m_store.reset();
    for (const char* failpoint : {"folder_sources.item_recorded", "folder_sources.before_commit"}) {
        SCOPED_TRACE(failpoint);
        for (const auto action : {failpoint::Action::exit, failpoint::Action::abort}) {
            auto stopped = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_FOLDER_SOURCES_CRASH_HELPER),
                                                          m_dir->file("talix.db"), vault.string()},
                                                         failpoint, action);
            ASSERT_TRUE(stopped) << stopped.error();
            auto reopened = ledger::MemoryStore::open(m_dir->file("talix.db"));
            ASSERT_TRUE(reopened) << reopened.error();
            m_store.emplace(std::move(*reopened));
            ASSERT_TRUE(ensure_schema(db()));
            EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_items"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_item_versions"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_folder_import_versions"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM memory_records"), 0);
            m_store.reset();
        }
    }
    auto store = ledger::MemoryStore::open(m_dir->file("talix.db"));
    ASSERT_TRUE(store) << store.error();
    m_store.emplace(std::move(*store));
    auto scan = folder_import::read_folder(vault);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(imported(std::move(scan->sources), true, fs::canonical(vault).string())["imported"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_items"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_folder_import_versions"), 3);
}

}  // namespace folder_sources_test
}  // namespace talix::memory::wiki
