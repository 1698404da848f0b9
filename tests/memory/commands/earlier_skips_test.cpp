// Notes an earlier version left out of a folder import, through the real
// dispatcher over the signed-in account's ledger: the account's store holds
// some of a folder's notes (as that version left it, the rest never filed),
// and the first look counts the rest without filing anything, keeps the
// count, and its import files only those, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace earlier_skips_test {

namespace fs = std::filesystem;

void write_note(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

class EarlierSkips : public MemoryViewsFixture {
protected:
    Answer import(const fs::path& path) {
        return call("import_knowledge_folder", json::Value{{"accountRef", "account.7"}, {"path", path.string()}});
    }
    Answer import_offer(const std::string& source_root, const fs::path& path) {
        return call("import_earlier_skipped_notes", json::Value{{"accountRef", "account.7"},
                                                                 {"sourceRoot", source_root},
                                                                 {"path", path.string()}});
    }
    json::Value offers() {
        auto answer = call("read_earlier_import_skips");
        EXPECT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value["accountRef"], "account.7");
        return answer.ok ? answer.value["folders"] : json::Value();
    }
    std::int64_t wiki_items() {
        auto n = db_of(7).query_one("SELECT COUNT(*) FROM wiki_items",
                                    [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n && *n) << (n ? "" : n.error());
        return n && *n ? **n : -1;
    }
    storage::Connection db_of(std::int64_t account_id) {
        auto opened = storage::Connection::open(ledger_path(account_id).string());
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    // A folder whose first three notes went in and whose last two the
    // earlier import left out: the store holds no row of those two.
    fs::path imported_with_two_left_out(const std::string& name) {
        const fs::path folder = m_dir->path() / name;
        write_note(folder / "a.md", "Alpha notes.\n");
        write_note(folder / "b.md", "Beta notes.\n");
        write_note(folder / "sub" / "c.md", "Gamma notes.\n");
        auto first = import(folder);
        EXPECT_TRUE(first.ok) << first.error();
        EXPECT_EQ(first.value["imported"], 3);
        write_note(folder / "deploy.md", "Deploy with the staging host.\n");
        write_note(folder / "sub" / "keys.md", "The key list lives elsewhere.\n");
        return folder;
    }
};

TEST_F(EarlierSkips, CountsTheNotesLeftOutOnceAndItsImportFilesOnlyThemOnce) {
    const fs::path folder = imported_with_two_left_out("vault");
    const std::string root = fs::canonical(folder).string();
    // A folder imported whole needs no offer.
    const fs::path whole = m_dir->path() / "whole";
    write_note(whole / "x.md", "X.\n");
    ASSERT_TRUE(import(whole).ok);
    const auto items = wiki_items();

    const json::Value expected = json::Value::array({json::Value{{"notes", 2}, {"present", true}, {"sourceRoot", root}}});
    EXPECT_EQ(offers(), expected);
    // Counted, not filed.
    EXPECT_EQ(wiki_items(), items);
    // Kept: a note added to the folder since is not counted in.
    write_note(folder / "later.md", "Later.\n");
    EXPECT_EQ(offers(), expected);
    fs::remove(folder / "later.md");

    auto imported = import_offer(root, folder);
    ASSERT_TRUE(imported.ok) << imported.error();
    EXPECT_EQ(imported.value["imported"], 2);
    EXPECT_EQ(imported.value["preserved"], 3);
    EXPECT_EQ(imported.value["sourceRoot"], root);
    EXPECT_EQ(wiki_items(), items + 2);
    // The line goes, and is not counted again.
    EXPECT_EQ(offers(), json::Value::array());

    // A second run files nothing.
    const std::string before = footprint(7);
    auto again = import_offer(root, folder);
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["imported"], 0);
    EXPECT_EQ(again.value["preserved"], 5);
    EXPECT_EQ(footprint(7), before);
}

TEST_F(EarlierSkips, AFolderMovedSinceIsOfferedToPickAndOnlyItsMissingNotesAreFiled) {
    const fs::path folder = imported_with_two_left_out("vault");
    const std::string root = fs::canonical(folder).string();
    const fs::path moved = m_dir->path() / "moved";
    fs::rename(folder, moved);
    const auto items = wiki_items();

    EXPECT_EQ(offers(),
              json::Value::array({json::Value{{"notes", nullptr}, {"present", false}, {"sourceRoot", root}}}));

    auto imported = import_offer(root, moved);
    ASSERT_TRUE(imported.ok) << imported.error();
    // The three notes already filed from its earlier place are not filed
    // again under the new one.
    EXPECT_EQ(imported.value["imported"], 2);
    EXPECT_EQ(wiki_items(), items + 2);
    EXPECT_EQ(offers(), json::Value::array());
}

TEST_F(EarlierSkips, AnImportOfTheFolderItselfTakesItsLineAway) {
    const fs::path folder = imported_with_two_left_out("vault");
    ASSERT_EQ(offers().size(), 1u);
    auto imported = import(folder);
    ASSERT_TRUE(imported.ok) << imported.error();
    EXPECT_EQ(imported.value["imported"], 2);
    EXPECT_EQ(offers(), json::Value::array());
}

TEST_F(EarlierSkips, AnotherAccountsRequestFilesNothing) {
    const fs::path folder = imported_with_two_left_out("vault");
    const std::string root = fs::canonical(folder).string();
    ASSERT_EQ(offers().size(), 1u);
    const std::string before = footprint(7);
    auto refused = call("import_earlier_skipped_notes",
                        json::Value{{"accountRef", "account.8"}, {"sourceRoot", root}, {"path", folder.string()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Account changed before knowledge import.");
    EXPECT_EQ(footprint(7), before);
    EXPECT_EQ(offers().size(), 1u);
}

}  // namespace earlier_skips_test
}  // namespace talix::memory::commands::test
