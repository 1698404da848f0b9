// "My notes" as a knowledge source over a real memory ledger: notes
// imported through the folder import, a wiki page and memory records, found
// by the questions a user asks; what the brain keeps to itself (sensitive,
// sealed, removed, suppressed, contradicted records) never answered unless
// the user opened a sealed record for the conversation; a follow-up that
// still finds its subject; fusion with a second source; two accounts apart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/store.h"
#include "knowledge/notes/notes_source.h"
#include "base/unicode.h"
#include "knowledge/passages.h"
#include "knowledge/retrieval/conversation_sources.h"
#include "knowledge/retrieval/retriever.h"
#include "memory/commands/knowledge_import.h"
#include "memory/commands/records.h"
#include "memory/commands/sealed.h"
#include "memory/commands/wiki_commands.h"
#include "memory/projection/projection.h"
#include "memory/commands/local_state.h"
#include "knowledge/query_words.h"
#include "memory/ledger/search_index.h"

namespace talix::knowledge::notes {
namespace notes_test {

namespace fs = std::filesystem;
using memory::commands::test::LocalMemoryState;
namespace types = memory::types;

constexpr std::string_view ACCOUNT = "account.7";

const std::string BREAD =
    "# Sourdough bread\n\n"
    "## Starter\n\n"
    "Feed the starter with equal parts flour and water every morning. Keep it in a jar on the shelf. " +
    std::string(900, ' ') +
    "\n\nA healthy starter doubles within six hours and smells of yoghurt.\n\n"
    "## Rising\n\n"
    "Let the dough rise for twelve hours in the fridge, then two hours on the counter before baking.\n\n"
    "## Baking\n\n"
    "Bake at 250 degrees in a covered pot for twenty minutes, then uncovered until brown.\n";

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

types::MemoryRecordMutation note(std::string title, std::string markdown) {
    types::MemoryRecordMutation mutation;
    mutation.title = std::move(title);
    mutation.markdown = std::move(markdown);
    mutation.field_classification = types::MemoryFieldClassification::standard;
    mutation.confidence = 1.0;
    return mutation;
}

// A second source in the shape a folder's answers take: its passages as
// given, best first, at most the limit.
class ListedSource final : public Source {
public:
    explicit ListedSource(std::vector<Passage> passages, std::optional<std::string> refusal = std::nullopt)
        : m_passages(std::move(passages)), m_refusal(std::move(refusal)) {}
    Result<std::vector<Passage>> search(const Query& query) override {
        if (m_refusal) return fail(*m_refusal);
        std::vector<Passage> out(m_passages.begin(),
                                 m_passages.begin() + static_cast<std::ptrdiff_t>(std::min(query.limit, m_passages.size())));
        return out;
    }

private:
    std::vector<Passage> m_passages;
    std::optional<std::string> m_refusal;
};

Passage file_passage(std::string path, std::string text) {
    return Passage{.kind = SourceKind::file, .source_id = "folder.1/" + path, .title = path,
                   .open_target = "/home/user/docs/" + path, .text = std::move(text)};
}

class NotesSourceTest : public LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        activate(7);
        if (HasFatalFailure()) return;
        // A notes folder, imported as the user imports one.
        const fs::path folder = m_dir->path() / "notes";
        write_file(folder / "Lake house.md",
                   "# Lake house\n\nThe cabin by the lake needs a new roof before winter. The dock was repaired in "
                   "June by Henrik.\n");
        write_file(folder / "Garden.md", "# Garden\n\nTomatoes and basil grow in the raised beds behind the shed.\n");
        write_file(folder / "Recipes" / "Bread.md", BREAD);
        auto imported = memory::commands::import_knowledge_folder(*m_state, std::string(ACCOUNT), folder.string());
        ASSERT_TRUE(imported) << imported.error();
        // A wiki page.
        memory::wiki::WikiMutation page;
        page.account_ref = std::string(ACCOUNT);
        page.request_id = "req.budget";
        page.id = "page.budget";
        page.title = "Quarterly budget";
        page.body = "Marketing spend is capped at forty thousand euros per quarter; travel comes out of it.";
        auto saved = memory::commands::mutate_default_wiki(*m_state, page);
        ASSERT_TRUE(saved) << saved.error();
        m_budget_id = memory::projection::wiki_memory_id(ACCOUNT, "page.budget");
        // Memory records: one plain, and those the brain keeps back.
        m_dentist_id = write(note("Dentist", "Appointment with the dentist every March, at the clinic on Elm street."));
        m_sensitive_id = write(note("Lake house alarm", "The lake house alarm code is kept with the neighbour."));
        seal(m_sensitive_id);
        m_sealed_id = write(note("Lake house deed", "The lake house deed sits in the bank's safe deposit box."));
        auto marked = memory::commands::mark_record_sensitive(*m_state, m_sealed_id);
        ASSERT_TRUE(marked) << marked.error();
        m_removed_id = write(note("Old lake house plan", "Sell the lake house in spring."));
        change(m_removed_id, [](types::MemoryRecordMutation& m) { m.tombstone = true; });
        m_suppressed_id = write(note("Lake house rumour", "The lake house might flood, says a lake neighbour."));
        change(m_suppressed_id, [](types::MemoryRecordMutation& m) {
            m.assertion_state = types::MemoryAssertionState::suppressed;
        });
        m_contradicted_id = write(note("Lake house colour", "The lake house is painted blue by the lake."));
        change(m_contradicted_id, [](types::MemoryRecordMutation& m) {
            m.assertion_state = types::MemoryAssertionState::contradicted;
        });
    }

    std::string write(types::MemoryRecordMutation mutation) {
        auto written = memory::commands::write_memory_record(*m_state, mutation);
        if (!written) ADD_FAILURE() << written.error();
        m_written[written ? written->record.memory_id : ""] = mutation;
        return written ? written->record.memory_id : "";
    }

    template <class F>
    void change(const std::string& id, F&& edit) {
        types::MemoryRecordMutation next = m_written.at(id);
        next.memory_id = id;
        next.expected_revision = 1;
        edit(next);
        auto written = memory::commands::write_memory_record(*m_state, next);
        ASSERT_TRUE(written) << written.error();
    }

    void seal(const std::string& id) {
        change(id, [](types::MemoryRecordMutation& m) { m.field_classification = types::MemoryFieldClassification::sensitive; });
    }

    std::vector<Passage> search(std::string_view text, std::set<std::string> opened = {}, std::size_t limit = 8) {
        NotesSource source(m_state, std::string(ACCOUNT), std::move(opened));
        auto found = source.search(Query{.text = std::string(text), .limit = limit});
        if (!found) {
            ADD_FAILURE() << found.error();
            return {};
        }
        m_withheld = source.withheld_sensitive();
        return *found;
    }

    std::map<std::string, types::MemoryRecordMutation> m_written;
    std::string m_budget_id, m_dentist_id, m_sensitive_id, m_sealed_id, m_removed_id, m_suppressed_id,
        m_contradicted_id;
    std::uint64_t m_withheld = 0;
};

TEST_F(NotesSourceTest, NaturalQuestionsFindTheNoteThatAnswers) {
    const struct {
        std::string_view question;
        std::string title;
        std::string holds;    // the passage that answers
        std::string heading;
    } cases[] = {
        {"what did I write about the lake house?", "Lake house", "needs a new roof", "Lake house"},
        {"How long should the dough rise?", "Bread", "twelve hours in the fridge", "Rising"},
        {"what temperature do I bake the bread at", "Bread", "250 degrees", "Baking"},
        {"What is the marketing budget cap?", "Quarterly budget", "forty thousand euros", ""},
        {"when is my dentist appointment", "Dentist", "every March", ""},
        {"who repaired the dock", "Lake house", "Henrik", "Lake house"},
        {"tomatoes", "Garden", "raised beds", "Garden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.question));
        const auto found = search(c.question);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].kind, SourceKind::note);
        EXPECT_NE(found[0].title.find(c.title), std::string::npos) << found[0].title;
        EXPECT_NE(found[0].text.find(c.holds), std::string::npos) << found[0].text;
        EXPECT_EQ(found[0].heading, c.heading);
        EXPECT_EQ(found[0].open_target, found[0].source_id);
        EXPECT_FALSE(found[0].page.has_value());
        EXPECT_GT(found[0].score, 0.0);
    }
    // The budget page is found as the wiki's record, opened by its memory id.
    const auto budget = search("marketing budget");
    ASSERT_FALSE(budget.empty());
    EXPECT_EQ(budget[0].source_id, m_budget_id);
    // A long note answers with its passage, not its whole text.
    const auto rising = search("dough rise fridge");
    ASSERT_FALSE(rising.empty());
    EXPECT_LT(rising[0].text.size(), BREAD.size());
    EXPECT_GT(rising[0].offset, 0u);
    // Its offset is into the note as memory holds it (the import puts its
    // header lines above the file's text).
    EXPECT_NE(BREAD.find(rising[0].text), std::string::npos);
}

TEST_F(NotesSourceTest, WhatTheBrainKeepsBackIsNeverAnswered) {
    const std::set<std::string> kept_back = {m_sensitive_id, m_sealed_id, m_removed_id, m_suppressed_id,
                                             m_contradicted_id};
    for (std::string_view question : {"lake house", "alarm code neighbour", "deed bank safe deposit", "sell spring",
                                      "flood rumour", "painted blue", "protected memory"}) {
        SCOPED_TRACE(std::string(question));
        for (const Passage& p : search(question, {}, 25)) {
            EXPECT_FALSE(kept_back.contains(p.source_id)) << p.title;
            EXPECT_EQ(p.text.find("alarm code"), std::string::npos);
            EXPECT_EQ(p.text.find("deposit box"), std::string::npos);
        }
        // The two sealed records are counted as withheld.
        EXPECT_EQ(m_withheld, 2u);
    }
    // Opened for this conversation, the sealed record is answered with its
    // own text; the other stays withheld, and opening a removed record
    // brings nothing back.
    const auto opened = search("deed bank safe deposit", {m_sealed_id, m_removed_id, "memory.unknown"});
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened[0].source_id, m_sealed_id);
    EXPECT_EQ(opened[0].title, "Lake house deed");
    EXPECT_NE(opened[0].text.find("safe deposit box"), std::string::npos);
    EXPECT_EQ(m_withheld, 1u);
    for (const Passage& p : search("lake house sell spring", {m_removed_id}, 25)) EXPECT_NE(p.source_id, m_removed_id);
}

TEST_F(NotesSourceTest, QueryTextCannotChangeTheIndexQuery) {
    for (std::string_view text : {"lake\" OR NEAR(house", "title:lake*", "\"", ")", "lake AND NOT house",
                                  "{title markdown}: lake", "^lake", "lake -- house; DROP TABLE memory_records"}) {
        SCOPED_TRACE(std::string(text));
        NotesSource source(m_state, std::string(ACCOUNT));
        auto found = source.search(Query{.text = std::string(text), .limit = 5});
        ASSERT_TRUE(found) << found.error();
        // Every one of them holds "lake" as a word, except the lone marks.
        if (std::string_view(text).find("lake") != std::string_view::npos) {
            ASSERT_FALSE(found->empty());
            EXPECT_EQ((*found)[0].title.find("Lake house") != std::string::npos, true);
        } else {
            EXPECT_TRUE(found->empty());
        }
    }
    // No word to look for answers nothing.
    EXPECT_TRUE(search("the and of it?").empty());
    EXPECT_TRUE(search("lake", {}, 0).empty());
}

TEST_F(NotesSourceTest, RecordsWrittenSinceTheIndexCaughtUpAreFound) {
    // Another connection holds the ledger's write lock, so the search cannot
    // fold the new record into the index first: it is read from the queue.
    const std::string id = write(note("Boat", "The canoe is stored under the cabin's porch."));
    auto other = open_ledger(7);
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    const auto found = search("where is the canoe stored");
    ASSERT_TRUE(other.exec("ROLLBACK"));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].source_id, id);
}

// A ledger whose notes were indexed before the word index existed ranks by
// the trigram index until the word index holds them all, with the same
// answers; a search does none of the build (the mark stays), which the
// background slices take to the end.
TEST_F(NotesSourceTest, NotesIndexedBeforeTheWordIndexAreFoundWhileItIsBuilt) {
    const std::vector<std::string_view> questions = {"what did I write about the lake house?", "who repaired the dock",
                                                     "How long should the dough rise?", "marketing budget cap"};
    std::vector<std::vector<Passage>> by_words;
    for (std::string_view q : questions) by_words.push_back(search(q));
    auto db = open_ledger(7);
    ASSERT_TRUE(db.exec("INSERT INTO memory_search_words (memory_search_words) VALUES ('delete-all');"
                        " UPDATE memory_search_words_build SET last_doc = 0, complete = 0"));
    const auto mark = [&db] {
        auto row = db.query_one(
            "SELECT last_doc, complete, (SELECT COUNT(*) FROM memory_search_words_docsize) FROM memory_search_words_build",
            [](const storage::Statement& s) {
                return std::tuple(s.column_int64(0), s.column_int64(1), s.column_int64(2));
            });
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : std::tuple<std::int64_t, std::int64_t, std::int64_t>(-1, -1, -1);
    };
    const auto check_answers = [&] {
        for (std::size_t i = 0; i < questions.size(); ++i) {
            SCOPED_TRACE(std::string(questions[i]));
            const auto found = search(questions[i]);
            ASSERT_FALSE(found.empty());
            ASSERT_FALSE(by_words[i].empty());
            EXPECT_EQ(found[0].source_id, by_words[i][0].source_id);
            EXPECT_EQ(found[0].text, by_words[i][0].text);
        }
    };
    check_answers();
    EXPECT_EQ(mark(), std::tuple(std::int64_t{0}, std::int64_t{0}, std::int64_t{0}));
    auto built = memory::ledger::build_word_index_slice(db, std::chrono::minutes(1));
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(*built);
    EXPECT_EQ(std::get<1>(mark()), 1);
    check_answers();
}

// The ranking reads the index alone: each hit finds its record id, its
// record and its queue row by key, never by walking the documents, the
// records or the queue.
// A word is found in the passage that holds it wherever it stands there:
// as the passage's first or last word, in capitals, or in a note that is
// not all ASCII (lowered passage by passage); and a passage that only holds
// the start of it, where a long run without spaces is cut, is not credited
// with it.
TEST_F(NotesSourceTest, AWordCountsForThePassageThatHoldsIt) {
    const std::string filler = [] {
        std::string out;
        // Longer than a passage packs two of, so each paragraph is a passage.
        while (out.size() < PASSAGE_TARGET_BYTES) out += "plain words about nothing in particular ";
        return out;
    }();
    const std::string run(PASSAGE_MAX_BYTES - 3, 'q');
    const struct {
        std::string name;
        std::string markdown;
        std::string question;
        std::string answer;  // the passage that must come first holds it
        std::size_t offset;  // where that passage starts in the note
    } cases[] = {
        {"last word", filler + "\n\n" + filler + "zephyrine", "zephyrine", "zephyrine", filler.size() + 2},
        {"first word", filler + "\n\nzephyrine " + filler + "\n\n" + filler, "zephyrine", "zephyrine plain words",
         filler.size() + 2},
        {"in capitals", filler + "\n\n" + filler + "\n\nZEPHYRINE closes it", "zephyrine", "ZEPHYRINE closes it",
         2 * filler.size() + 4},
        {"not all ASCII", "Über " + filler + "\n\nDas Café heißt Zephyrine.", "zephyrine", "Das Café heißt Zephyrine.",
         std::string("Über ").size() + filler.size() + 2},
        // The run is cut after PASSAGE_MAX_BYTES bytes, three letters into
        // the word that ends it: only the passage after the cut holds the
        // word whole (and the index finds the note by its second, a word of
        // its own).
        {"cut through", run + "zephyrine zephyrine end", "zephyrine", "zephyrine end", PASSAGE_MAX_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = write(note("Boundary " + c.name, c.markdown));
        const auto found = search(c.question);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].source_id, id);
        EXPECT_EQ(found[0].offset, c.offset);
        EXPECT_NE(found[0].text.find(c.answer), std::string::npos) << found[0].text.substr(0, 80);
        for (const Passage& passage : found) {
            if (passage.source_id != id) continue;
            EXPECT_NE(unicode::to_lower_full(passage.text).find(c.question), std::string::npos)
                << "passage at " << passage.offset;
        }
        change(id, [](types::MemoryRecordMutation& m) { m.tombstone = true; });
    }
}

TEST_F(NotesSourceTest, TheRankingQueryIsAnsweredByTheIndex) {
    auto db = open_ledger(7);
    auto statement = db.prepare("EXPLAIN QUERY PLAN " + std::string(NOTES_RANKED_SQL));
    ASSERT_TRUE(statement) << statement.error();
    ASSERT_TRUE(statement->bind(1, match_any_word({"lake", "house"})));
    ASSERT_TRUE(statement->bind(2, std::int64_t{64}));
    auto plan = statement->query_all([](const storage::Statement& s) { return s.column_text(3); });
    ASSERT_TRUE(plan) << plan.error();
    bool index = false, doc_by_key = false, queue_by_key = false, record_by_key = false;
    for (const std::string& step : *plan) {
        EXPECT_EQ(step.find("SCAN d"), std::string::npos) << step;
        EXPECT_EQ(step.find("SCAN q"), std::string::npos) << step;
        EXPECT_EQ(step.find("SCAN r"), std::string::npos) << step;
        if (step.starts_with("SEARCH r USING INDEX sqlite_autoindex_memory_records_1")) record_by_key = true;
        if (step.find("VIRTUAL TABLE INDEX") != std::string::npos) index = true;
        if (step.starts_with("SEARCH d USING INTEGER PRIMARY KEY")) doc_by_key = true;
        if (step.starts_with("SEARCH q USING PRIMARY KEY")) queue_by_key = true;
    }
    EXPECT_TRUE(index && doc_by_key && queue_by_key && record_by_key) << ::testing::PrintToString(*plan);
}

TEST_F(NotesSourceTest, AFollowUpStillFindsItsSubject) {
    const std::vector<std::string> turns = {
        "what did I write about the lake house?",
        "Your note says the cabin by the lake needs a new roof before winter, and the dock was repaired.",
    };
    const std::string query = retrieval::retrieval_query("and who repaired it?", turns);
    EXPECT_TRUE(query.starts_with("and who repaired it?"));
    const auto found = search(query);
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].title.find("Lake house"), std::string::npos);
    // The message alone has nothing to find it by.
    EXPECT_TRUE(search("and the second one?").empty());
    EXPECT_FALSE(search(retrieval::retrieval_query("and the second one?", turns)).empty());
}

TEST_F(NotesSourceTest, TheRetrieverFusesItsSourcesByRank) {
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<NotesSource>(m_state, std::string(ACCOUNT)));
    sources.push_back(std::make_unique<ListedSource>(std::vector<Passage>{
        file_passage("roof-quote.pdf", "Roofing quote for the lake cabin"),
        file_passage("dock.txt", "Dock invoice"),
    }));
    sources.push_back(nullptr);
    retrieval::Retriever retriever(std::move(sources));
    auto found = retriever.search(Query{.text = "lake house roof", .limit = 3});
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 3u);
    // Each list's first passage ranks equally; the first source's wins the tie.
    EXPECT_EQ((*found)[0].kind, SourceKind::note);
    EXPECT_NE((*found)[0].title.find("Lake house"), std::string::npos);
    EXPECT_EQ((*found)[1].title, "roof-quote.pdf");
    EXPECT_DOUBLE_EQ((*found)[0].score, (*found)[1].score);
    EXPECT_GT((*found)[1].score, (*found)[2].score);

    // A source that fails is left out, named by its sentence and not by
    // its own text; only when every source fails is the search refused.
    const std::string unsearched(ListedSource(std::vector<Passage>{}).unsearched("database is locked"));
    struct Case {
        const char* label;
        bool notes_refused;
        bool refused;
    };
    for (const Case& c : {Case{"the folder fails", false, false}, Case{"every source fails", true, true}}) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<Source>> failing;
        failing.push_back(c.notes_refused ? std::unique_ptr<Source>(std::make_unique<ListedSource>(
                                                std::vector<Passage>{}, "database is locked"))
                                          : std::make_unique<NotesSource>(m_state, std::string(ACCOUNT)));
        failing.push_back(std::make_unique<ListedSource>(std::vector<Passage>{}, "database is locked"));
        retrieval::Retriever partly(std::move(failing));
        auto answered = partly.search(Query{.text = "lake house", .limit = 3});
        // Listed one by one for a caller that hands them on, also after a refusal.
        EXPECT_EQ(partly.left_out_sources(), std::vector<std::string>{unsearched});
        if (c.refused) {
            ASSERT_FALSE(answered);
            EXPECT_EQ(answered.error(), unsearched) << "one sentence for both, said once";
            continue;
        }
        ASSERT_TRUE(answered) << answered.error();
        ASSERT_FALSE(answered->empty());
        EXPECT_NE((*answered)[0].title.find("Lake house"), std::string::npos);
        EXPECT_EQ(partly.left_out(), unsearched);
    }
    // No source: nothing.
    retrieval::Retriever none({});
    EXPECT_TRUE(none.empty());
    auto nothing = none.search(Query{.text = "lake", .limit = 3});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

// A folder index that is no database (damaged, or another file under its
// name) costs the folders alone: the notes still answer and the run is told
// which knowledge was left out, in a sentence with what to do. The search
// leaves the file as it is; the user's own commands on the folders make it
// anew, empty, so adding the folders again works.
TEST_F(NotesSourceTest, ADamagedFolderIndexLeavesTheNotesAnswering) {
    const fs::path workspace = m_dir->path() / "workspace";
    const fs::path index = folders::index_path(workspace, ACCOUNT);
    write_file(index, std::string(8192, 'x'));
    const auto retriever = [&] {
        return retrieval::conversation_retriever(retrieval::ConversationSources{
            .memory = m_state,
            .owner_account_ref = std::string(ACCOUNT),
            .workspace_root = workspace,
            .notes = true,
            .folder_ids = {"knowledge-folder.1"},
        });
    };
    auto damaged = retriever();
    auto found = damaged->search(Query{.text = "what did I write about the lake house?", .limit = 5});
    ASSERT_TRUE(found) << found.error();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].kind, SourceKind::note);
    EXPECT_NE((*found)[0].title.find("Lake house"), std::string::npos);
    EXPECT_EQ(damaged->left_out(), std::string(folders::FOLDERS_INDEX_UNREADABLE));
    EXPECT_EQ(damaged->left_out_sources(), std::vector<std::string>{std::string(folders::FOLDERS_INDEX_UNREADABLE)});
    auto again = folders::FolderStore::open(index);
    ASSERT_FALSE(again);
    EXPECT_TRUE(folders::index_unreadable(again.error())) << again.error();

    auto renewed = folders::FolderStore::open_or_renew(index);
    ASSERT_TRUE(renewed) << renewed.error();
    auto listed = renewed->folders();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    auto mended = retriever();
    auto answered = mended->search(Query{.text = "what did I write about the lake house?", .limit = 5});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(answered->empty());
    EXPECT_EQ(mended->left_out(), std::nullopt);
    EXPECT_TRUE(mended->left_out_sources().empty());
}

TEST_F(NotesSourceTest, TwoAccountsKeepTheirNotesApart) {
    activate(8);
    // A source made for the first account is refused once memory binds the
    // second; the second's own finds none of the first's notes.
    NotesSource first(m_state, std::string(ACCOUNT));
    auto refused = first.search(Query{.text = "lake house", .limit = 5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), memory::commands::CAPTURED_ACCOUNT_MISMATCH);
    NotesSource second(m_state, "account.8");
    auto empty = second.search(Query{.text = "lake house dentist budget bread", .limit = 5});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(memory::commands::write_memory_record(*m_state, note("Lake house", "Account eight's lake house.")));
    auto own = second.search(Query{.text = "lake house", .limit = 5});
    ASSERT_TRUE(own) << own.error();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].text, "Account eight's lake house.");
}

TEST(RetrievalQuery, TheMessageComesFirstAndTheTextIsBounded) {
    EXPECT_EQ(retrieval::retrieval_query("lake house", {}), "lake house");
    // Newest turn first, each word once, the message's words not repeated.
    EXPECT_EQ(retrieval::retrieval_query("and the roof?", {"garden shed", "lake roof dock"}),
              "and the roof? lake dock garden shed");
    // Only the last turns are read.
    std::vector<std::string> many = {"oldest", "second", "third", "fourth", "fifth"};
    EXPECT_EQ(retrieval::retrieval_query("hi", many), "hi fifth fourth third second");
    // A long message is cut to its share on a character; the turns fill at
    // most the rest.
    const std::string long_message = std::string(retrieval::MESSAGE_SHARE_BYTES - 1, 'a') + "é and more";
    const std::string cut = retrieval::retrieval_query(long_message, {});
    EXPECT_EQ(cut, std::string(retrieval::MESSAGE_SHARE_BYTES - 1, 'a'));
    std::string wordy;
    for (int i = 0; i < 200; ++i) wordy += "turnword" + std::to_string(i) + " ";
    const std::string bounded = retrieval::retrieval_query("lake", {wordy});
    EXPECT_LE(bounded.size(), retrieval::RETRIEVAL_QUERY_MAX_BYTES);
    EXPECT_EQ(query_words(bounded).size(), QUERY_WORDS_MAX);
    EXPECT_EQ(query_words(bounded).front(), "lake");
}

}  // namespace notes_test
}  // namespace talix::knowledge::notes
