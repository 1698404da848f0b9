// Retrieval over a real document collection: the manuals installed on this
// machine, added as a knowledge folder and indexed by the real indexer, and
// imported as a notes folder into a real memory ledger; the table of
// questions asked of the real folder source and of "My notes". Prints each
// table and holds recall and MRR above their floors, so a change to the
// passage cut, the tokenizer, the stop words or the ranking that loses
// answers fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>

#include "base/files.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/notes/notes_source.h"
#include "knowledge/quality/quality.h"
#include "memory/commands/knowledge_import.h"
#include "memory/commands/local_state.h"
#include "support/temp_dir.h"

namespace quality_test {
namespace fs = std::filesystem;
using namespace talix;
using namespace talix::knowledge_quality;

// A few points below what BM25 alone measures over this table (see the
// report printed by the test; 0.586 and 0.396); a ranking change that loses
// answers drops below them.
constexpr double RECALL_5_FLOOR = 0.55;
constexpr double MRR_10_FLOOR = 0.36;
// The same for the collection imported as notes (0.485 and 0.329).
constexpr double NOTES_RECALL_5_FLOOR = 0.45;
constexpr double NOTES_MRR_10_FLOOR = 0.30;
// The same for the held-back table (0.472 and 0.333 as a folder, 0.472 and
// 0.322 as notes).
constexpr double HELD_BACK_RECALL_5_FLOOR = 0.43;
constexpr double HELD_BACK_MRR_10_FLOOR = 0.30;
constexpr double HELD_BACK_NOTES_RECALL_5_FLOOR = 0.43;
constexpr double HELD_BACK_NOTES_MRR_10_FLOOR = 0.29;
// The same for the second table kept apart (it measured 0.618 and 0.371 as
// a folder, 0.513 and 0.340 as notes, when it was written).
constexpr double FRESH_RECALL_5_FLOOR = 0.56;
constexpr double FRESH_MRR_10_FLOOR = 0.32;
constexpr double FRESH_NOTES_RECALL_5_FLOOR = 0.46;
constexpr double FRESH_NOTES_MRR_10_FLOOR = 0.29;
// As many passages as a request's retrieval asks a source for by default.
constexpr std::size_t GIVEN = knowledge::Query{}.limit;
// A question copies its answering file when it shares this many words in a
// row with it.
constexpr std::size_t COPIED_RUN = 5;

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}


// The collection and its index, made once for the program.
struct Shared {
    std::optional<test::TempDir> dir;
    std::size_t files = 0;
    std::optional<IndexedCollection> indexed;
    std::string absent;   // why the collection cannot be written on this machine
    std::string failure;  // what went wrong writing or indexing it
};

Shared& shared() {
    static Shared made = [] {
        Shared s;
        auto dir = test::TempDir::create("knowledge-quality");
        if (!dir) {
            s.failure = dir.error();
            return s;
        }
        s.dir.emplace(std::move(*dir));
        const fs::path folder = s.dir->path() / "manuals";
        auto collection = make_collection(folder);
        if (!collection) {
            s.failure = collection.error();
            return s;
        }
        s.absent = collection->absent;
        s.files = collection->files;
        if (!s.absent.empty()) return s;
        auto indexed = index_collection(folder, s.dir->path());
        if (!indexed) s.failure = indexed.error();
        else s.indexed.emplace(std::move(*indexed));
        return s;
    }();
    return made;
}

// The collection, or the test skips (not on this machine) or fails.
#define NEED_COLLECTION(s)                                \
    do {                                                  \
        if (!(s).absent.empty()) GTEST_SKIP() << (s).absent; \
        ASSERT_TRUE((s).indexed) << (s).failure;          \
    } while (false)

// Prints the table and its scores, and holds them above their floors;
// skipped when most answering files are absent, as the figures then say
// nothing of the ranking (another distribution, or manuals left out).
void hold_floors(const std::string& heading, const Scores& scores, std::size_t questions, double recall_5_floor,
                 double mrr_10_floor) {
    std::printf("%s\n%s", heading.c_str(), format_scores(scores).c_str());
    if (scores.skipped * 5 > questions) {
        GTEST_SKIP() << scores.skipped << " of " << questions
                     << " questions have no answering file installed here; the measurement needs most of them.";
    }
    EXPECT_GE(scores.recall_5(), recall_5_floor);
    EXPECT_GE(scores.mrr_10, mrr_10_floor);
}

std::vector<Question> questions(const fs::path& file = questions_file()) {
    auto read = read_questions(file);
    if (!read) ADD_FAILURE() << read.error();
    return read ? *read : std::vector<Question>{};
}

// Each table with its name and the floors it is held above.
struct Table {
    std::string name;
    std::vector<Question> questions;
    double recall_5_floor, mrr_10_floor;          // the folder source
    double notes_recall_5_floor, notes_mrr_10_floor;  // "My notes"
};

std::vector<Table> tables() {
    return {
        {"the measured table", questions(), RECALL_5_FLOOR, MRR_10_FLOOR, NOTES_RECALL_5_FLOOR, NOTES_MRR_10_FLOOR},
        {"the held-back table", questions(held_back_questions_file()), HELD_BACK_RECALL_5_FLOOR,
         HELD_BACK_MRR_10_FLOOR, HELD_BACK_NOTES_RECALL_5_FLOOR, HELD_BACK_NOTES_MRR_10_FLOOR},
        {"the second held-back table", questions(fresh_questions_file()), FRESH_RECALL_5_FLOOR, FRESH_MRR_10_FLOOR,
         FRESH_NOTES_RECALL_5_FLOOR, FRESH_NOTES_MRR_10_FLOOR},
    };
}

TEST(KnowledgeQuality, QuestionTableAsksManyThingsOfManyFiles) {
    const auto table = questions();
    ASSERT_GE(table.size(), 60u);
    std::set<std::string> texts;
    std::set<std::string> first_files;
    const std::regex file_shape(R"((man/man[1578]|info|doc/[^/]+)/[^/ ]+\.txt)");
    for (const Question& question : table) {
        SCOPED_TRACE(question.text);
        EXPECT_TRUE(texts.insert(question.text).second) << "asked twice";
        first_files.insert(question.answers.front());
        for (const std::string& file : question.answers) {
            EXPECT_TRUE(std::regex_match(file, file_shape)) << file << " is no file make-collection writes";
        }
    }
    // Spread over the collection, not a few pages asked many ways.
    EXPECT_GE(first_files.size(), 80u);
    // Each table kept apart asks other things of other files, in the same
    // form.
    const struct {
        fs::path file;
        std::size_t least;
    } apart[] = {{held_back_questions_file(), 40}, {fresh_questions_file(), 50}};
    for (const auto& table : apart) {
        SCOPED_TRACE(table.file.filename().string());
        const auto held_back = questions(table.file);
        ASSERT_GE(held_back.size(), table.least);
        std::set<std::string> held_back_files;
        for (const Question& question : held_back) {
            SCOPED_TRACE(question.text);
            EXPECT_TRUE(texts.insert(question.text).second) << "asked twice or in two tables";
            EXPECT_FALSE(first_files.contains(question.answers.front())) << "its file is asked in an earlier table";
            held_back_files.insert(question.answers.front());
            for (const std::string& file : question.answers) {
                EXPECT_TRUE(std::regex_match(file, file_shape)) << file << " is no file make-collection writes";
            }
        }
        EXPECT_GE(held_back_files.size(), table.least);
        first_files.insert(held_back_files.begin(), held_back_files.end());
    }
}

TEST(KnowledgeQuality, QuestionsAreInTheirOwnWords) {
    const Shared& s = shared();
    NEED_COLLECTION(s);
    std::vector<Question> all = questions();
    for (const fs::path& file : {held_back_questions_file(), fresh_questions_file()}) {
        for (Question& question : questions(file)) all.push_back(std::move(question));
    }
    for (const Question& question : all) {
        SCOPED_TRACE(question.text);
        const auto asked = words_of(question.text);
        for (const std::string& file : question.answers) {
            const fs::path path = s.indexed->folder / file;
            if (!fs::is_regular_file(path)) continue;
            // The file's words, one space apart and between spaces, so a run
            // of the question's words is found as a whole-word substring.
            const auto bytes = files::read_file(path);
            ASSERT_TRUE(bytes) << bytes.error();
            std::string text = " ";
            for (const std::string& word : words_of(*bytes)) text += word + " ";
            for (std::size_t i = 0; i + COPIED_RUN <= asked.size(); ++i) {
                std::string run = " ";
                for (std::size_t w = i; w < i + COPIED_RUN; ++w) run += asked[w] + " ";
                EXPECT_EQ(text.find(run), std::string::npos) << file << " holds \"" << run << "\"";
            }
        }
    }
}

TEST(KnowledgeQuality, FolderSourceFindsTheAnsweringFile) {
    const Shared& s = shared();
    NEED_COLLECTION(s);
    knowledge::folders::FolderSource source(s.indexed->index_file, {s.indexed->folder_id});
    for (const Table& table : tables()) {
        SCOPED_TRACE(table.name);
        auto scores = ask(source, table.questions, s.indexed->folder, GIVEN);
        ASSERT_TRUE(scores) << scores.error();
        hold_floors("The manuals' collection as a folder, " + table.name + ": " + std::to_string(s.files) +
                        " files, " + std::to_string(s.indexed->passages) + " passages.",
                    *scores, table.questions.size(), table.recall_5_floor, table.mrr_10_floor);
    }
}

// The same collection imported as the user imports a notes folder: each
// file as a Markdown note, titled by its path.
class NotesQuality : public talix::memory::commands::test::LocalMemoryState {};

std::string as_note(const std::string& file) { return fs::path(file).replace_extension(".md").string(); }

TEST_F(NotesQuality, NotesSourceFindsTheAnsweringNote) {
    const Shared& s = shared();
    NEED_COLLECTION(s);
    activate(7);
    if (HasFatalFailure()) return;
    const fs::path notes = m_dir->path() / "notes";
    for (const auto& entry : fs::recursive_directory_iterator(s.indexed->folder)) {
        if (!entry.is_regular_file()) continue;
        const fs::path note = notes / as_note(fs::relative(entry.path(), s.indexed->folder).string());
        fs::create_directories(note.parent_path());
        fs::copy_file(entry.path(), note);
    }
    auto imported = talix::memory::commands::import_knowledge_folder(*m_state, "account.7", notes.string());
    ASSERT_TRUE(imported) << imported.error();
    knowledge::notes::NotesSource source(m_state, "account.7");
    for (Table& table : tables()) {
        SCOPED_TRACE(table.name);
        for (Question& question : table.questions) {
            for (std::string& file : question.answers) file = as_note(file);
        }
        auto scores = ask(source, table.questions, notes, GIVEN);
        ASSERT_TRUE(scores) << scores.error();
        hold_floors("The manuals' collection as notes, " + table.name + ":", *scores, table.questions.size(),
                    table.notes_recall_5_floor, table.notes_mrr_10_floor);
    }
}

}  // namespace quality_test
