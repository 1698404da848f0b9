// The indexer over real folders in a temporary directory, a real index file
// and the real PDF reader child: what a walk takes and leaves, files that
// change or go between passes, a refused file among good ones, Stop between
// files and inside a PDF's read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "ruvek/attachments/pdf_reader.h"
#include "support/build_tree.h"
#include "support/pdf_files.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace talix::knowledge::folders::indexer_test {
namespace {

namespace fs = std::filesystem;

// Whether this process has a PDF reader child running now.
bool reader_child_running() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::proc_stat_text(name);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != "talix-pdf-text") continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && state != "Z") return true;
    }
    return false;
}

class PdfReaderProgram : public ::testing::Environment {
public:
    void SetUp() override {
        ruvek::attachments::set_pdf_reader_program(test::in_build_tree("lib/talix-os/talix-pdf-text"));
    }
};
const auto* const PDF_READER = ::testing::AddGlobalTestEnvironment(new PdfReaderProgram());

class Indexer : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("knowledge-indexer");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "notes";
        fs::create_directories(m_root);
        auto store = FolderStore::open(m_dir->path() / "index" / "knowledge.db");
        ASSERT_TRUE(store) << store.error();
        m_store.emplace(std::move(*store));
    }

    void write(const std::string& relative, const std::string& contents) {
        const fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    }

    std::string add(const std::vector<std::string>& exclude = {}) {
        auto folder = m_store->add_folder(m_root.string(), exclude, [](const std::vector<Folder>&) -> Result<void> {
            return {};
        });
        EXPECT_TRUE(folder) << (folder ? "" : folder.error());
        return folder ? folder->folder_id : std::string();
    }

    PassOutcome index(const std::string& folder_id, const IndexControl& control = {}) {
        auto outcome = index_folder(*m_store, folder_id, control);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        return outcome ? *outcome : PassOutcome::folder_gone;
    }

    // Relative path -> the file's row.
    std::map<std::string, FileRow> rows(const std::string& folder_id) {
        std::map<std::string, FileRow> out;
        auto paths = m_store->file_paths(folder_id);
        EXPECT_TRUE(paths);
        for (const std::string& path : *paths) out.emplace(path, **m_store->file(folder_id, path));
        return out;
    }

    std::set<std::string> paths(const std::string& folder_id) {
        std::set<std::string> out;
        for (const auto& [path, row] : rows(folder_id)) out.insert(path);
        return out;
    }

    // The text of every passage of a file, in order, with its page (0: none).
    std::vector<std::pair<std::string, std::int64_t>> passages(std::int64_t file_id) {
        auto got = m_store->connection().query_all(
            "SELECT t.text, coalesce(p.page, 0) FROM knowledge_passages p JOIN knowledge_passage_text t"
            " ON t.rowid = p.passage_id WHERE p.file_id = ?1 ORDER BY p.offset",
            [](const storage::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1)); }, file_id);
        EXPECT_TRUE(got);
        return got ? *got : std::vector<std::pair<std::string, std::int64_t>>{};
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_root;
    std::optional<FolderStore> m_store;
};

TEST_F(Indexer, TakesWhatTheUserWroteAndLeavesHiddenBuildExcludedAndLinkedOut) {
    write("readme.md", "# Lake house\n\nThe key is under the blue pot.\n");
    write("code/main.cpp", "int main() { return 0; }\n");
    write("data/table.csv", "name,age\nada,36\n");
    write("data/config.json", "{\"port\": 8080}\n");
    write("drafts/private.txt", "excluded by the user\n");
    write("notes.log", "excluded by a pattern\n");
    write(".hidden.txt", "hidden file\n");
    write(".git/config", "hidden folder\n");
    write("node_modules/lib/index.js", "dependency\n");
    write("build/out.txt", "build output\n");
    write("app/target/classes.txt", "build output deeper down\n");
    write("photo.png", "\x89PNG\r\n\x1a\n not read");
    // Links are not followed, out of the folder or within it.
    const fs::path outside = m_dir->path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "outside the folder\n";
    fs::create_symlink(outside, m_root / "linked-folder");
    fs::create_symlink(outside / "secret.txt", m_root / "linked-file.txt");

    const std::string folder = add({"drafts/", "*.log"});
    EXPECT_EQ(index(folder), PassOutcome::finished);
    EXPECT_EQ(paths(folder),
              (std::set<std::string>{"code/main.cpp", "data/config.json", "data/table.csv", "readme.md"}));
    const auto stored = m_store->folder(folder);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state, STATE_READY);
    EXPECT_EQ((*stored)->files, 4u);
    EXPECT_EQ((*stored)->skipped, 0u);
    // Markdown keeps its heading on the passage.
    const auto readme = rows(folder).at("readme.md");
    auto heading = m_store->connection().query_one(
        "SELECT heading FROM knowledge_passages WHERE file_id = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, readme.file_id);
    ASSERT_TRUE(heading && *heading);
    EXPECT_EQ(**heading, "Lake house");
}

TEST_F(Indexer, AFileChangedOrDeletedBetweenPassesIsIndexedAnewOrLeavesAndUnchangedOnesStay) {
    write("a.txt", "alpha first version\n");
    write("b.txt", "bravo stays as it is\n");
    write("c.txt", "charlie goes away\n");
    const std::string folder = add();
    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto before = rows(folder);

    write("a.txt", "alpha second version, longer than the first\n");
    fs::remove(m_root / "c.txt");
    // Touched without a change of bytes: read again, only its stamp changes.
    const auto b_time = fs::last_write_time(m_root / "b.txt");
    fs::last_write_time(m_root / "b.txt", b_time + std::chrono::seconds(5));
    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto after = rows(folder);

    EXPECT_EQ(paths(folder), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_NE(after.at("a.txt").digest, before.at("a.txt").digest);
    const auto a_passages = passages(after.at("a.txt").file_id);
    ASSERT_EQ(a_passages.size(), 1u);
    EXPECT_EQ(a_passages[0].first, "alpha second version, longer than the first");
    EXPECT_EQ(after.at("b.txt").file_id, before.at("b.txt").file_id) << "an unchanged file keeps its passages";
    EXPECT_NE(after.at("b.txt").stamp, before.at("b.txt").stamp);
    // No passage of the deleted file is left behind.
    auto orphans = m_store->connection().query_one(
        "SELECT count(*) FROM knowledge_passage_text WHERE rowid NOT IN (SELECT passage_id FROM knowledge_passages)",
        [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(orphans && *orphans);
    EXPECT_EQ(**orphans, 0);
}

// An index made before words were found by their stem: opened, its
// passages go and its folder indexes again, file by file, and what comes
// back is found by stem.
TEST_F(Indexer, AnIndexOfTheEarlierCutIsReadAgainWhenOpened) {
    write("boat.md", "# Boats\n\nThe boats are painted in spring.\n");
    write("garden.txt", "Tomatoes need sun.\n");
    const std::string id = add();
    ASSERT_EQ(index(id), PassOutcome::finished);
    const std::uint64_t passages_before = (*m_store->folder(id))->passages;
    // As the earlier version left it: its full-text table, unstemmed and
    // without titles, and no record of the later version.
    ASSERT_TRUE(m_store->connection().exec(
        "CREATE TABLE saved AS SELECT rowid AS id, text, path, heading FROM knowledge_passage_text;"
        "DROP TRIGGER knowledge_passages_text_gone;"
        "DROP TABLE knowledge_passage_text;"
        "CREATE VIRTUAL TABLE knowledge_passage_text USING fts5(text, path, heading,"
        " tokenize = 'unicode61 remove_diacritics 2');"
        "INSERT INTO knowledge_passage_text (rowid, text, path, heading) SELECT id, text, path, heading FROM saved;"
        "DROP TABLE saved;"
        "CREATE TRIGGER knowledge_passages_text_gone AFTER DELETE ON knowledge_passages BEGIN"
        " DELETE FROM knowledge_passage_text WHERE rowid = old.passage_id; END;"
        "DELETE FROM knowledge_schema_migrations WHERE version = 3;"));
    m_store.reset();
    auto reopened = FolderStore::open(m_dir->path() / "index" / "knowledge.db");
    ASSERT_TRUE(reopened) << reopened.error();
    m_store.emplace(std::move(*reopened));

    const auto waiting = *m_store->folder(id);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, "indexing");
    EXPECT_EQ(waiting->passages, 0u);
    for (const auto& [path, row] : rows(id)) {
        SCOPED_TRACE(path);
        EXPECT_EQ(row.stamp, FileStamp{}) << "a stamp that matches would keep the file from being read again";
    }

    ASSERT_EQ(index(id), PassOutcome::finished);
    const auto ready = *m_store->folder(id);
    EXPECT_EQ(ready->state, "ready");
    EXPECT_EQ(ready->passages, passages_before);
    auto found = m_store->connection().query_all(
        "SELECT path, title FROM knowledge_passage_text WHERE knowledge_passage_text MATCH '\"boat\"'",
        [](const storage::Statement& row) { return row.column_text(0) + ": " + row.column_text(1); });
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::vector<std::string>{"boat.md: Boats"});
}

TEST_F(Indexer, ARefusedFileGetsItsSentenceAndTheRestOfTheFolderIsIndexed) {
    write("good-1.txt", "first good file\n");
    write("binary.dat", std::string("\x00\x01\x02\x03 binary", 11));
    write("broken.pdf", "%PDF-1.4\nthis is no PDF at all");
    write("huge.txt", std::string(1024 * 1024 + 10, 'x'));
    write("good-2.md", "second good file\n");
    const std::string folder = add();
    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto got = rows(folder);
    const struct {
        const char* path;
        std::string_view state;
        const char* sentence;
    } cases[] = {
        {"good-1.txt", FILE_INDEXED, nullptr},
        {"good-2.md", FILE_INDEXED, nullptr},
        {"binary.dat", FILE_SKIPPED, "The file is neither text nor a PDF."},
        {"broken.pdf", FILE_SKIPPED, "The PDF cannot be read"},
        {"huge.txt", FILE_SKIPPED, "The file is larger than the 1 MiB a text may be"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(got.contains(row.path));
        EXPECT_EQ(got.at(row.path).state, row.state);
        if (row.sentence) {
            EXPECT_EQ(got.at(row.path).problem, std::optional<std::string>(row.sentence));
            EXPECT_TRUE(passages(got.at(row.path).file_id).empty());
        } else {
            EXPECT_EQ(got.at(row.path).problem, std::nullopt);
            EXPECT_EQ(passages(got.at(row.path).file_id).size(), 1u);
        }
    }
    const auto stored = m_store->folder(folder);
    EXPECT_EQ((*stored)->files, 2u);
    EXPECT_EQ((*stored)->skipped, 3u);
    EXPECT_EQ((*stored)->state, STATE_READY);
}

// Files are read by several threads ahead of the writer: far more files
// than are read ahead, refused ones among them, each land with their own
// text and sentence, written in the walk's order.
TEST_F(Indexer, FilesReadAheadLandEachWithItsOwnTextInWalkOrder) {
    constexpr int FILES = 90;
    const auto name = [](int i) { return "f" + std::to_string(100 + i) + (i % 9 == 4 ? ".dat" : ".txt"); };
    for (int i = 0; i < FILES; ++i) {
        write(name(i), i % 9 == 4 ? std::string("\x00\x01 binary ", 10) + std::to_string(i)
                                  : "the text of file " + std::to_string(i) + " " + std::string(i * 50, 'w') + "\n");
    }
    const std::string folder = add();
    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto got = rows(folder);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(FILES));
    std::int64_t previous_id = 0;
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE(name(i));
        const FileRow& row = got.at(name(i));
        EXPECT_GT(row.file_id, previous_id) << "not written in the walk's order";
        previous_id = row.file_id;
        if (i % 9 == 4) {
            EXPECT_EQ(row.state, FILE_SKIPPED);
            EXPECT_EQ(row.problem, std::optional<std::string>("The file is neither text nor a PDF."));
            EXPECT_TRUE(passages(row.file_id).empty());
        } else {
            EXPECT_EQ(row.state, FILE_INDEXED);
            const auto texts = passages(row.file_id);
            ASSERT_FALSE(texts.empty());
            const std::string head = "the text of file " + std::to_string(i);
            const std::string& text = texts[0].first;
            EXPECT_TRUE(text.starts_with(head) && (text.size() == head.size() || text[head.size()] == ' ')) << text;
        }
    }
}

TEST_F(Indexer, AFileThatChangesWhileThePassReadsItIsLeftForTheNextPassWithItsSentence) {
    write("stable.txt", "stays the same\n");
    write("moving.txt", "first words\n");
    const std::string folder = add();
    // Between the walk and the reading of the files.
    IndexControl control{.progress = [&](const IndexProgress& at) {
        if (at.done == 0) write("moving.txt", "other words, and more of them\n");
    }};
    ASSERT_EQ(index(folder, control), PassOutcome::finished);
    const auto first = rows(folder);
    EXPECT_EQ(first.at("stable.txt").state, FILE_INDEXED);
    EXPECT_EQ(first.at("moving.txt").state, FILE_SKIPPED);
    EXPECT_EQ(first.at("moving.txt").problem, std::optional<std::string>(FILE_CHANGED_WHILE_READ));
    EXPECT_TRUE(passages(first.at("moving.txt").file_id).empty()) << "nothing of a changing file is kept";

    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto second = rows(folder);
    EXPECT_EQ(second.at("moving.txt").state, FILE_INDEXED);
    ASSERT_EQ(passages(second.at("moving.txt").file_id).size(), 1u);
    EXPECT_EQ(passages(second.at("moving.txt").file_id)[0].first, "other words, and more of them");
    EXPECT_EQ(second.at("stable.txt").file_id, first.at("stable.txt").file_id);
}

TEST_F(Indexer, APdfsPassagesKnowTheirPagesAndCredentialsNeverReachTheIndex) {
    write("manual.pdf", test::pdf_of_pages({"Chapter one tells of boats", "", "Chapter three tells of lakes"}));
    write("keys.txt", "deploy with token ghp_abcdefghijklmnopqrstuvwxyz0123456789 today\n");
    const std::string folder = add();
    ASSERT_EQ(index(folder), PassOutcome::finished);
    const auto got = rows(folder);
    EXPECT_EQ(passages(got.at("manual.pdf").file_id),
              (std::vector<std::pair<std::string, std::int64_t>>{{"Chapter one tells of boats", 1},
                                                                 {"Chapter three tells of lakes", 3}}));
    const auto keys = passages(got.at("keys.txt").file_id);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].first.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << keys[0].first;
    EXPECT_NE(keys[0].first.find("[redacted]"), std::string::npos);
}

TEST_F(Indexer, StopEndsThePassBetweenFilesAndTheNextPassGoesOn) {
    for (int i = 0; i < 6; ++i) write("file-" + std::to_string(i) + ".txt", "text number " + std::to_string(i) + "\n");
    const std::string folder = add();
    std::atomic<bool> stop{false};
    IndexControl control{.stop = &stop, .progress = [&](const IndexProgress& at) {
                             EXPECT_EQ(at.total, 6u);
                             if (at.done == 2) stop = true;
                         }};
    EXPECT_EQ(index(folder, control), PassOutcome::stopped);
    EXPECT_EQ(rows(folder).size(), 2u);
    // A stopped pass never marks the folder ready.
    EXPECT_EQ((*m_store->folder(folder))->state, STATE_INDEXING);
    const auto first_two = rows(folder);

    EXPECT_EQ(index(folder), PassOutcome::finished);
    const auto all = rows(folder);
    EXPECT_EQ(all.size(), 6u);
    for (const auto& [path, row] : first_two) EXPECT_EQ(all.at(path).file_id, row.file_id) << path << " read again";
}

TEST_F(Indexer, StopGivesUpAPdfWhileItsReaderIsBusy) {
    write("slow.pdf", test::slow_pdf());
    const std::string folder = add();
    std::atomic<bool> stop{false};
    std::jthread stopper;
    // Far beyond how long the test may take: only Stop ends this read.
    IndexControl control{.stop = &stop,
                         .progress =
                             [&](const IndexProgress& at) {
                                 if (at.done != 0) return;
                                 stopper = std::jthread([&](std::stop_token ending) {
                                     while (!ending.stop_requested() && !reader_child_running())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     stop = true;
                                 });
                             },
                         .pdf_time_limit = std::chrono::minutes(10)};
    EXPECT_EQ(index(folder, control), PassOutcome::stopped);
    EXPECT_TRUE(rows(folder).empty()) << "nothing of a stopped read is kept";
}

TEST_F(Indexer, AFolderThatVanishesSaysSoOnItsRow) {
    write("a.txt", "alpha\n");
    const std::string folder = add();
    ASSERT_EQ(index(folder), PassOutcome::finished);
    fs::remove_all(m_root);
    EXPECT_EQ(index(folder), PassOutcome::missing);
    const auto stored = *m_store->folder(folder);
    EXPECT_EQ(stored->state, STATE_MISSING);
    EXPECT_EQ(stored->problem, std::optional<std::string>(FOLDER_GONE));
    EXPECT_EQ(stored->files, 1u) << "what was indexed stays until the folder comes back or goes";
}

TEST_F(Indexer, TheWatchersCallsIndexOneFileRemoveItAndSkipExcludedPaths) {
    write("a.txt", "alpha\n");
    const std::string folder = add({"private/"});
    ASSERT_EQ(index(folder), PassOutcome::finished);

    write("b.txt", "bravo arrives later\n");
    ASSERT_TRUE(reindex_file(*m_store, folder, "b.txt"));
    write("private/c.txt", "excluded\n");
    ASSERT_TRUE(reindex_file(*m_store, folder, "private/c.txt"));
    write(".hidden/d.txt", "hidden\n");
    ASSERT_TRUE(reindex_file(*m_store, folder, ".hidden/d.txt"));
    ASSERT_TRUE(reindex_file(*m_store, folder, "../outside.txt"));
    EXPECT_EQ(paths(folder), (std::set<std::string>{"a.txt", "b.txt"}));

    fs::remove(m_root / "a.txt");
    ASSERT_TRUE(reindex_file(*m_store, folder, "a.txt"));
    EXPECT_EQ(paths(folder), (std::set<std::string>{"b.txt"}));
    ASSERT_TRUE(remove_file(*m_store, folder, "b.txt"));
    EXPECT_TRUE(paths(folder).empty());

    ASSERT_TRUE(mark_folder_missing(*m_store, folder, "The folder was moved or deleted."));
    const auto roots = folder_roots(*m_store);
    ASSERT_TRUE(roots);
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ((*roots)[0].root, m_root.string());
    EXPECT_EQ((*roots)[0].exclude, std::vector<std::string>{"private/"});
    EXPECT_EQ((*m_store->folder(folder))->state, STATE_MISSING);
}

}  // namespace
}  // namespace talix::knowledge::folders::indexer_test
