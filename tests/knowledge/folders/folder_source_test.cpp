// The folders as a ranked source over a real index: the answering file
// first, only the chosen folders, queries that try to change the full-text
// syntax, bounds, and two accounts each with their own index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "support/temp_dir.h"

namespace talix::knowledge::folders::folder_source_test {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("knowledge-source");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_workspace = m_dir->path() / "workspace";
    }

    // A folder of `files` (relative path -> text) indexed for the account.
    std::string indexed_folder(const std::string& account_ref, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path root = m_dir->path() / name;
        for (const auto& [relative, text] : files) {
            fs::create_directories((root / relative).parent_path());
            std::ofstream(root / relative) << text;
        }
        auto store = FolderStore::open(index_path(m_workspace, account_ref));
        EXPECT_TRUE(store) << (store ? "" : store.error());
        auto folder = store->add_folder(root.string(), {}, [](const std::vector<Folder>&) -> Result<void> { return {}; });
        EXPECT_TRUE(folder);
        auto done = index_folder(*store, folder->folder_id, {});
        EXPECT_TRUE(done && *done == PassOutcome::finished);
        return folder->folder_id;
    }

    std::vector<Passage> search(const std::string& account_ref, std::vector<std::string> folders,
                                const std::string& text, std::size_t limit = 8) {
        FolderSource source(index_path(m_workspace, account_ref), std::move(folders));
        auto found = source.search(Query{.text = text, .limit = limit});
        EXPECT_TRUE(found) << (found ? "" : found.error());
        return found ? *found : std::vector<Passage>{};
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_workspace;
};

TEST_F(Folders, TheFileThatAnswersComesFirstWithWhereToOpenIt) {
    const std::string folder = indexed_folder(
        "account.7", "home-notes",
        {{"garden.md", "# Garden\n\nTomatoes need sun and water every morning.\n"},
         {"trips/lake-house.md", "# The lake house\n\nThe spare key of the lake house hangs in the boat shed.\n"},
         {"recipes.txt", "Bread: flour, water, salt and a little yeast. A house favourite.\n"},
         {"work/report.txt", "Quarterly figures went up. Nothing about houses here.\n"}});
    const auto found = search("account.7", {folder}, "What did I write about the lake house?");
    ASSERT_FALSE(found.empty());
    const Passage& first = found.front();
    EXPECT_EQ(first.title, "trips/lake-house.md");
    EXPECT_EQ(first.kind, SourceKind::file);
    EXPECT_EQ(first.source_id, folder + "/trips/lake-house.md");
    EXPECT_EQ(first.open_target, (m_dir->path() / "home-notes" / "trips" / "lake-house.md").string());
    EXPECT_EQ(first.heading, "The lake house");
    EXPECT_NE(first.text.find("boat shed"), std::string::npos);
    EXPECT_EQ(first.page, std::nullopt);
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LE(found[i].score, found[i - 1].score);
}

// A long file whose every passage matches better does not take every
// place: the other file that matches is given too, before the long file's
// weaker passages.
TEST_F(Folders, TheSourcesGivenNameEveryFileThatMatches) {
    std::string manual;
    for (int i = 0; i < 6; ++i)
        manual += "## Part " + std::to_string(i) + "\n\nThe walrus walrus walrus section " + std::to_string(i) + ".\n\n" +
                  std::string(1300, 'x') + "\n\n";
    const std::string folder = indexed_folder(
        "account.7", "manuals", {{"long.md", manual}, {"short.txt", "Once, a walrus swam past the pier.\n"}});
    const auto found = search("account.7", {folder}, "walrus", 3);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].title, "long.md");
    EXPECT_EQ(found[1].title, "short.txt");
    EXPECT_EQ(found[2].title, "long.md");
    EXPECT_GT(found[2].offset, found[0].offset);
}

TEST_F(Folders, OnlyTheChosenFoldersAnswerAndTheLimitHolds) {
    const std::string chosen = indexed_folder("account.7", "chosen", {{"a.txt", "the walrus sings\n"}});
    const std::string other = indexed_folder("account.7", "other", {{"b.txt", "the walrus dances\n"}});
    const auto found = search("account.7", {chosen}, "walrus");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "a.txt");
    EXPECT_EQ(search("account.7", {chosen, other}, "walrus").size(), 2u);
    EXPECT_EQ(search("account.7", {chosen, other}, "walrus", 1).size(), 1u);
    EXPECT_TRUE(search("account.7", {"knowledge-folder-unknown"}, "walrus").empty());
    // A folder whose passages rank below many of another folder's is still
    // answered from.
    std::vector<std::pair<std::string, std::string>> loud;
    for (int i = 0; i < 60; ++i) loud.emplace_back("w" + std::to_string(i) + ".txt", "walrus walrus walrus\n");
    const std::string crowd = indexed_folder("account.7", "crowd", loud);
    const auto quiet = search("account.7", {other}, "walrus", 8);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].title, "b.txt");
    EXPECT_EQ(search("account.7", {crowd}, "walrus", 8).size(), 8u);
    EXPECT_TRUE(search("account.7", {}, "walrus").empty());
}

TEST_F(Folders, NoQueryTextChangesTheSearchSyntax) {
    const std::string folder = indexed_folder("account.7", "syntax",
                                              {{"a.txt", "alpha beta gamma\n"}, {"near.txt", "NEAR and OR words\n"}});
    const struct {
        const char* query;
        std::size_t found;
    } cases[] = {
        {"alpha", 1},
        {"\"alpha", 1},
        {"alpha\" OR \"near", 1},
        {"text:alpha", 1},
        {"alph*", 0},
        {"NEAR(alpha beta)", 1},
        {"alpha AND nothing", 1},
        {"-alpha", 1},
        {"^alpha", 1},
        {"{text path}: alpha", 1},
        {"the and of", 0},
        {"", 0},
        {"\"\"\"", 0},
        {"\xff\xfe broken", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.query);
        const auto found = search("account.7", {folder}, row.query);
        std::size_t alpha = 0;
        for (const Passage& passage : found) alpha += passage.title == "a.txt" ? 1 : 0;
        EXPECT_EQ(alpha, row.found);
    }
    EXPECT_EQ(match_expression("Lake \"house\" OR *"), "\"lake\" OR \"house\"");
    EXPECT_EQ(match_expression(std::string(10000, 'a') + " lake").find("lake"), std::string::npos)
        << "what lies past the query's cap is not searched";
}

TEST_F(Folders, TwoAccountsEachHaveTheirOwnIndex) {
    const std::string seven = indexed_folder("account.7", "seven", {{"a.txt", "pelican harbour\n"}});
    const std::string eight = indexed_folder("account.8", "eight", {{"b.txt", "pelican mountain\n"}});
    EXPECT_NE(index_path(m_workspace, "account.7"), index_path(m_workspace, "account.8"));
    const auto as_seven = search("account.7", {seven, eight}, "pelican");
    ASSERT_EQ(as_seven.size(), 1u);
    EXPECT_EQ(as_seven[0].title, "a.txt");
    const auto as_eight = search("account.8", {seven, eight}, "pelican");
    ASSERT_EQ(as_eight.size(), 1u);
    EXPECT_EQ(as_eight[0].title, "b.txt");
    EXPECT_EQ(fs::status(index_path(m_workspace, "account.8")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(index_path(m_workspace, "account.8").parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A question in a user's words: other forms of the text's words, the
// file's title, the everyday word for the text's one, and words of asking
// that name nothing.
TEST_F(Folders, AQuestionFindsTheTextThatSaysItOtherwise) {
    std::string manual = "TAR(1)      User Commands      TAR(1)\n\nNAME\n       tar - an archiving utility\n\n";
    for (int i = 0; i < 3; ++i)
        manual += "OPTION " + std::to_string(i) + "\n       " + std::string(1300, 'o') + " member list.\n\n";
    const std::string folder = indexed_folder(
        "account.7", "home",
        {{"packing.txt", "The box of photos is compressed before it goes to the attic.\n"},
         {"tar.1.txt", manual},
         {"rmdir.txt", "rmdir removes empty directories, one at a time.\n"},
         {"spare.txt", "The spare key hangs in the boat shed.\n"},
         {"wishes.txt", "The way you want it, the way you need it, any way at all.\n"},
         {"other.txt", "Nothing here but the garden and its tomatoes.\n"}});
    const struct {
        std::string question;
        std::string first;
    } cases[] = {
        {"Which things were compressing?", "packing.txt"},
        {"What do I use for archiving?", "tar.1.txt"},
        {"How do I delete a folder?", "rmdir.txt"},
        {"I want a way to find the spare key", "spare.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto found = search("account.7", {folder}, c.question);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().title, c.first);
    }
    // Every passage of the manual speaks of what its title says, not only
    // the one that holds the title.
    std::size_t manual_passages = 0;
    for (const Passage& passage : search("account.7", {folder}, "archiving utility"))
        manual_passages += passage.title == "tar.1.txt" ? 1 : 0;
    EXPECT_GE(manual_passages, 3u);
}

TEST_F(Folders, TheSearchUsesTheFullTextIndexAndThePassagesKeys) {
    const std::string folder = indexed_folder("account.7", "plan", {{"a.txt", "alpha\n"}});
    auto store = FolderStore::open(index_path(m_workspace, "account.7"));
    ASSERT_TRUE(store);
    // The shape FolderSource asks (folder_source.cpp).
    auto plan = store->connection().query_all(
        "EXPLAIN QUERY PLAN WITH best AS (SELECT rowid, rank FROM knowledge_passage_text"
        " WHERE knowledge_passage_text MATCH '\"alpha\"' ORDER BY rank LIMIT 32)"
        " SELECT t.text FROM best JOIN knowledge_passage_text t ON t.rowid = best.rowid"
        " JOIN knowledge_passages p ON p.passage_id = best.rowid JOIN knowledge_files k ON k.file_id = p.file_id"
        " JOIN knowledge_folders f ON f.folder_id = k.folder_id WHERE k.folder_id IN (SELECT value FROM json_each(?1))"
        " ORDER BY best.rank, p.passage_id LIMIT 8",
        [](const storage::Statement& row) { return row.column_text(3); }, std::string("[\"" + folder + "\"]"));
    ASSERT_TRUE(plan);
    std::string text;
    for (const std::string& line : *plan) text += line + "\n";
    EXPECT_NE(text.find("VIRTUAL TABLE INDEX"), std::string::npos) << text;
    EXPECT_NE(text.find("SEARCH p USING INTEGER PRIMARY KEY"), std::string::npos) << text;
    EXPECT_NE(text.find("SEARCH k USING INTEGER PRIMARY KEY"), std::string::npos) << text;
    for (const std::string& line : *plan)
        for (const char* table : {"p", "k", "f"})
            EXPECT_FALSE(line == std::string("SCAN ") + table || line.starts_with(std::string("SCAN ") + table + " "))
                << text;
}

}  // namespace
}  // namespace talix::knowledge::folders::folder_source_test
