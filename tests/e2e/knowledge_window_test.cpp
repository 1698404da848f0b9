// Folders as knowledge end to end in the real window, for an account signed
// in the way sign-in leaves it. The user adds a folder made here under the
// program's HOME in Memory › Import and watches it indexed; the home folder
// itself is refused with the core's sentence and the step that helps, and
// what was typed stays. Then, in the chat, the user turns the folder on for a
// conversation and asks; the provider is a loopback HTTPS stand-in for the
// OpenAI API that answers with what it was sent, so the answer shows the
// passage the request carried, and the sources under it name the file, which
// opens with the desktop's opener (the harness's stand-in xdg-open). The same
// with "My notes": a notes folder imported into the wiki, the answer's source
// the note, which opens in Memory's wiki editor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/file_dialog.h"
#include "e2e/knowledge_window.h"
#include "e2e/openai_window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/http_server.h"
#include "support/pdf_files.h"

namespace talix::e2e {
namespace knowledge_window_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view API_KEY = "sk-e2e-knowledge-window-key";
// Words only the folder's note holds: the request carries them only when the
// passage was retrieved from it.
constexpr std::string_view ANSWER_WORDS = "under the blue flowerpot";

class KnowledgeWindowTest : public knowledge_window::KnowledgeWindow<OpenAiWindowTest> {
protected:
    void serve(talix::test::HttpExchange& exchange) override { answer(exchange); }

    Result<void> set_up_provider() {
        TRY(invoke("save_provider_setup",
                   {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(API_KEY)}}}}));
        auto verified = TRY(invoke("verify_ruvek_provider", json::object()));
        if (verified.value("ok", false) != true) return fail("the provider check failed: " + verified.dump());
        return {};
    }

    void ask_about_the_lake_house() { ask("Where is the spare key of the lake house?"); }

    // The provider set up and a folder of two notes, the lake house's and
    // the garden's, indexed through Memory › Import.
    void index_two_notes(const fs::path& folder) {
        auto provider = set_up_provider();
        ASSERT_TRUE(provider) << failure(provider.error());
        talix::test::write_file_text(folder / "lake-house.md", "# Lake house\n\nThe spare key is under the blue flowerpot.\n");
        talix::test::write_file_text(folder / "garden.md", "# Garden\n\nWater the tomatoes every morning.\n");
        auto opened = open_folders();
        ASSERT_TRUE(opened) << failure(opened.error());
        auto added = add_folder_and_wait(folder, "2 files");
        ASSERT_TRUE(added) << failure(added.error());
    }
};

TEST_F(KnowledgeWindowTest, AFolderIsIndexedAndTheHomeFolderIsRefusedWithItsStep) {
    // The window's smallest size, and a path longer than its width.
    auto size = driver().set_window_size(1000, 720);
    ASSERT_TRUE(size) << size.error();
    const fs::path home = m_harness->root() / "home";
    const fs::path folder = home / "Projects-of-the-lake-house-and-everything-that-belongs-to-the-cabin-by-the-water";
    talix::test::write_file_text(folder / "lake-house.md", "# Lake house\n\nThe spare key is under the blue flowerpot.\n");
    talix::test::write_file_text(folder / "budget.csv", "item,cost\nboat,1200\n");
    talix::test::write_file_text(folder / "notes" / "todo.txt", "Call the plumber about the boiler.\n");
    // Left out by default: a hidden folder and a build folder.
    talix::test::write_file_text(folder / ".git" / "HEAD", "ref: refs/heads/main\n");
    talix::test::write_file_text(folder / "node_modules" / "left" / "index.js", "module.exports = 1;\n");
    auto opened = open_folders();
    ASSERT_TRUE(opened) << failure(opened.error());

    auto added = add_folder_and_wait(folder, "3 files");
    ASSERT_TRUE(added) << failure(added.error());
    auto status = one_text("#knowledge-folder-add-done");
    ASSERT_TRUE(status) << failure(status.error());

    // The home folder as a whole is refused: its sentence, the step offered
    // beside it, and what was typed kept.
    ASSERT_TRUE(type("#knowledge-folder-path", home.string()));
    ASSERT_TRUE(click("#knowledge-folder-add:not([disabled])"));
    auto refusal = one_text("#knowledge-folder-add-error");
    ASSERT_TRUE(refusal) << failure(refusal.error());
    EXPECT_NE(refusal->find("home folder"), std::string::npos) << *refusal;
    auto step = one_text("#knowledge-folder-refused-step");
    ASSERT_TRUE(step) << failure(step.error());
    EXPECT_EQ(*step, "Choose a folder inside it…");
    auto kept = driver().execute("return document.querySelector('#knowledge-folder-path').value;", json::array());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, json(home.string()));
    auto rows = texts(".knowledge-folder .knowledge-folder-path");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, std::vector<std::string>{folder.string()});
    auto fits = fits_sideways("Memory › Import");
    EXPECT_TRUE(fits) << fits.error();
    screenshot("knowledge-folders");
}

TEST_F(KnowledgeWindowTest, AConversationAnswersFromAFolderWithItsSourceThatOpens) {
    auto size = driver().set_window_size(1000, 720);
    ASSERT_TRUE(size) << size.error();
    const fs::path folder = m_harness->root() / "home" / "Cabin-notes-with-a-name-longer-than-the-chat-is-wide-at-the-smallest-window";
    ASSERT_NO_FATAL_FAILURE(index_two_notes(folder));

    // A new conversation answers from nothing until the user turns the folder on.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto toggle = one_text("#ruvek-knowledge-toggle");
    ASSERT_TRUE(toggle) << failure(toggle.error());
    EXPECT_EQ(*toggle, "Knowledge: off");
    ASSERT_TRUE(click("#ruvek-knowledge-toggle"));
    auto said = one_text("#ruvek-knowledge-provider");
    ASSERT_TRUE(said) << failure(said.error());
    EXPECT_EQ(*said, "Passages are sent to OpenAI (cloud).");
    ASSERT_TRUE(click(".ruvek-knowledge-folder:not([disabled])"));
    auto on = wait_until("the folder is on for new conversations", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-knowledge-toggle")) == std::vector<std::string>{"Knowledge: 1 folder"};
    });
    ASSERT_TRUE(on) << failure(on.error());
    auto fits = fits_sideways("the chat with its knowledge open");
    EXPECT_TRUE(fits) << fits.error();
    screenshot("knowledge-chat-choice");

    ASSERT_NO_FATAL_FAILURE(ask_about_the_lake_house());
    auto sources = texts(".ruvek-message-assistant .ruvek-answer-source");
    ASSERT_TRUE(sources) << sources.error();
    ASSERT_FALSE(sources->empty());
    EXPECT_EQ(sources->front(), "lake-house.md");
    screenshot("knowledge-chat-sources");

    // The source opens with the desktop's opener, by the file's path.
    ASSERT_TRUE(click(".ruvek-message-assistant .ruvek-answer-source-open"));
    const std::string path = (folder / "lake-house.md").string();
    auto asked = wait_until("the file is opened", [&]() -> Result<bool> {
        const auto all = m_harness->opened_by_xdg_open();
        return std::find(all.begin(), all.end(), path) != all.end();
    });
    ASSERT_TRUE(asked) << failure(asked.error());
}

// My notes: a notes folder imported into the wiki through Memory › Import,
// turned on for a new conversation; the answer's source is the note, which
// opens in Memory's wiki editor.
TEST_F(KnowledgeWindowTest, AConversationAnswersFromMyNotesWithTheNoteThatOpensInMemory) {
    auto provider = set_up_provider();
    ASSERT_TRUE(provider) << failure(provider.error());
    const fs::path vault = m_harness->root() / "home" / "Vault";
    talix::test::write_file_text(vault / "lake-house.md", "# Lake house\n\nThe spare key is under the blue flowerpot.\n");
    talix::test::write_file_text(vault / "garden.md", "# Garden\n\nWater the tomatoes every morning.\n");
    auto opened = open_folders();
    ASSERT_TRUE(opened) << failure(opened.error());
    ASSERT_TRUE(type("#knowledge-import-path", vault.string()));
    ASSERT_TRUE(click("#knowledge-import-run:not([disabled])"));
    auto imported = element("#knowledge-import-report");
    ASSERT_TRUE(imported) << failure(imported.error());

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click("#ruvek-knowledge-toggle"));
    ASSERT_TRUE(click("#ruvek-knowledge-notes:not([disabled])"));
    auto on = wait_until("My notes is on for new conversations", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-knowledge-toggle")) == std::vector<std::string>{"Knowledge: My notes"};
    });
    ASSERT_TRUE(on) << failure(on.error());

    ASSERT_NO_FATAL_FAILURE(ask_about_the_lake_house());
    // The conversation made by the message took the default.
    auto toggle = one_text("#ruvek-knowledge-toggle");
    ASSERT_TRUE(toggle) << failure(toggle.error());
    EXPECT_EQ(*toggle, "Knowledge: My notes");

    // The note opens in Memory's wiki editor.
    ASSERT_TRUE(click(".ruvek-message-assistant .ruvek-answer-source-open"));
    auto shown = wait_until("the note is open in the wiki", [&]() -> Result<bool> {
        auto body = TRY(driver().execute(
            "const e = document.querySelector('#wiki-item-body'); return e ? e.value : '';", json::array()));
        return body.is_string() && body.get<std::string>().find(ANSWER_WORDS) != std::string::npos;
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    auto tab = attributes("#memory-tab-wiki", "aria-selected");
    ASSERT_TRUE(tab) << tab.error();
    EXPECT_EQ(*tab, std::vector<std::string>{"true"});
}

// Kept in step through the window: a file changed and another added on disk
// while Memory › Import is open; the row's counts move by themselves within
// seconds (nothing lists the folders again), and the next question is
// answered from the new text with the file as its source.
TEST_F(KnowledgeWindowTest, AFileChangedOnDiskIsFoundWithinSecondsWithItsRowsCountsMoving) {
    const fs::path folder = m_harness->root() / "home" / "Cabin";
    ASSERT_NO_FATAL_FAILURE(index_two_notes(folder));

    const auto changed_at = std::chrono::steady_clock::now();
    talix::test::write_file_text(folder / "lake-house.md", "# Lake house\n\nThe spare key is now in the red mailbox.\n");
    talix::test::write_file_text(folder / "boat.md", "# Boat\n\nThe oars hang in the shed.\n");
    auto moved = ready_with(folder, "3 files", std::chrono::seconds(30));
    ASSERT_TRUE(moved) << failure(moved.error());
    RecordProperty("seconds until the row moved",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - changed_at).count()));
    screenshot("knowledge-folder-kept-in-step");

    auto on = answer_from_the_folder();
    ASSERT_TRUE(on) << failure(on.error());
    answer_from("in the red mailbox");
    ASSERT_NO_FATAL_FAILURE(ask("Where is the spare key of the lake house now?"));
    EXPECT_EQ(sent().back().find(ANSWER_WORDS), std::string::npos) << "the old text is gone from the index";
    auto sources = newest_sources();
    ASSERT_TRUE(sources) << failure(sources.error());
    ASSERT_FALSE(sources->empty());
    EXPECT_EQ(sources->front(), "lake-house.md");
}

// Knowledge that cannot be searched for a message (the folder index
// replaced by a file that is no database) leaves the request without its
// passages, and the answer says so under it: which knowledge, and what to
// do, never the database's own words.
TEST_F(KnowledgeWindowTest, AnAnswerWhoseKnowledgeCouldNotBeSearchedSaysSoUnderIt) {
    const fs::path folder = m_harness->root() / "home" / "Cabin";
    ASSERT_NO_FATAL_FAILURE(index_two_notes(folder));
    auto on = answer_from_the_folder();
    ASSERT_TRUE(on) << failure(on.error());
    ASSERT_TRUE(m_harness->workspace_root().has_value());
    const fs::path index = *m_harness->workspace_root() / "system" / "memory" / "accounts" / "account.7" / "knowledge.db";
    ASSERT_TRUE(fs::exists(index));
    // A new file under the name, and no log beside it to read its pages
    // from: what the program holds open keeps the old ones.
    talix::test::write_file_text(index.string() + ".garbled", std::string(8192, 'x'));
    fs::rename(index.string() + ".garbled", index);
    for (const char* beside : {"-wal", "-shm"}) fs::remove(index.string() + beside);

    ASSERT_TRUE(type("#ruvek-composer", "Where is the spare key of the lake house?"));
    ASSERT_TRUE(click("#ruvek-send"));
    auto said = one_text(".ruvek-message-assistant .ruvek-answer-knowledge-problem");
    ASSERT_TRUE(said) << failure(said.error());
    EXPECT_EQ(*said,
              "This answer was written without passages from your knowledge. Your knowledge folders could not be "
              "searched: their index could not be read. Add the folders again under Memory › Import.");
    auto answer = newest_answer();
    ASSERT_TRUE(answer) << failure(answer.error());
    EXPECT_EQ(*answer, "The request held no passage about it.") << "the answer went on without the passages";
    EXPECT_EQ(sent().back().find(ANSWER_WORDS), std::string::npos);
    screenshot("knowledge-not-searched");
}

// Search your knowledge in Memory › Import over a folder index replaced by
// a file that is no database: the search answers, and above its results one
// line says which knowledge was left out and what to do, in the same
// sentence an answer shows.
TEST_F(KnowledgeWindowTest, TheKnowledgeSearchSaysWhichKnowledgeItCouldNotSearch) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const fs::path folder = m_harness->root() / "home" / "Cabin";
    ASSERT_NO_FATAL_FAILURE(index_two_notes(folder));
    ASSERT_TRUE(type("#knowledge-search-query", "spare key"));
    ASSERT_TRUE(click("#knowledge-search-run:not([disabled])"));
    auto found = wait_until("the folder's passage found", [&]() -> Result<bool> {
        return TRY(texts(".knowledge-search-source")) == std::vector<std::string>{"lake-house.md"};
    });
    ASSERT_TRUE(found) << failure(found.error());
    auto none = texts(".knowledge-search-left-out-line");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(m_harness->workspace_root().has_value());
    const fs::path index = *m_harness->workspace_root() / "system" / "memory" / "accounts" / "account.7" / "knowledge.db";
    talix::test::write_file_text(index.string() + ".garbled", std::string(8192, 'x'));
    fs::rename(index.string() + ".garbled", index);
    for (const char* beside : {"-wal", "-shm"}) fs::remove(index.string() + beside);
    ASSERT_TRUE(click("#knowledge-search-run:not([disabled])"));
    auto said = wait_until("the line of what was left out", [&]() -> Result<bool> {
        return TRY(texts(".knowledge-search-left-out-line")) ==
               std::vector<std::string>{"Your knowledge folders could not be searched: their index could not be read. "
                                        "Add the folders again under Memory › Import."};
    });
    ASSERT_TRUE(said) << failure(said.error());
    auto empty = one_text(".knowledge-search-none");
    ASSERT_TRUE(empty) << failure(empty.error());
    EXPECT_EQ(*empty, "No passage found.");
    auto fits = fits_sideways("Memory › Import with the search's lines");
    EXPECT_TRUE(fits) << fits.error();
    screenshot("knowledge-search-left-out");
}

// A 400-page PDF in a folder, answered from by retrieval: the request
// carries the page that answers, and the source under the answer names it.
TEST_F(KnowledgeWindowTest, A400PagePdfInAFolderIsAnsweredFromThePageTheSourceNames) {
    auto provider = set_up_provider();
    ASSERT_TRUE(provider) << failure(provider.error());
    const fs::path folder = m_harness->root() / "home" / "Harbour";
    talix::test::write_file_text(
        folder / "harbour.pdf",
        talix::test::haystack_pdf(400, 287, "Page 287: the tidal ledger of the\nvessel Marrowind was kept by\nharbour master Ilse Vantor"));
    auto opened = open_folders();
    ASSERT_TRUE(opened) << failure(opened.error());
    auto added = add_folder_and_wait(folder, "1 file");
    ASSERT_TRUE(added) << failure(added.error());

    auto on = answer_from_the_folder();
    ASSERT_TRUE(on) << failure(on.error());
    answer_from("harbour master Ilse Vantor");
    ASSERT_NO_FATAL_FAILURE(ask("Who kept the tidal ledger of the vessel Marrowind?"));
    EXPECT_EQ(sent().back().find("Page 12: routine weather"), std::string::npos) << "not sent whole";
    auto sources = newest_sources();
    ASSERT_TRUE(sources) << failure(sources.error());
    ASSERT_FALSE(sources->empty());
    EXPECT_EQ(sources->front(), "harbour.pdf, page 287");
    screenshot("knowledge-pdf-page-source");
}

// A long file attached to a message is searched, not sent whole: its chip
// says which each file will be (a short one sent whole beside it), the
// request carries the passage that answers and not the file's far end, and
// the source under the answer names the file. The provider's model is one
// whose context the program does not know, so it counts on 32,768 tokens:
// a file is sent whole up to 43,008 bytes.
TEST_F(KnowledgeWindowTest, ALongAttachmentIsSearchedAsItsChipSaysAndTheAnswerNamesIt) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto provider = set_up_provider();
    ASSERT_TRUE(provider) << failure(provider.error());
    const fs::path documents = m_harness->root() / "home" / "Documents";
    talix::test::write_file_text(documents / "packing-list.txt", "Packing list: rope, two lanterns, the spare oars.\n");
    constexpr std::string_view ANSWER = "The harbour key hangs behind the third lantern in the boathouse.";
    std::string log;
    for (int line = 1; log.size() < 60000; ++line) {
        if (line == 300) log += std::string(ANSWER) + "\n";
        log += "Weather entry " + std::to_string(line) + ": calm seas, light wind, gulls over the pier at dawn.\n";
    }
    const std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    talix::test::write_file_text(documents / "harbour-log.txt", log);

    ASSERT_TRUE(click("#nav-ruvek"));
    const auto attach = [&](const fs::path& file, const std::vector<std::string>& chips) -> Result<void> {
        TRY(click("#ruvek-attach:not([disabled])"));
        TRY(choose_file_in_dialog(m_harness->environment(), "Attach a file", file));
        return wait_until("the chips judged", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-delivery")) == chips;
        });
    };
    const std::string whole = " · Sent whole";
    const std::string searched = " · Too long to send whole — the parts that answer your message are sent";
    auto judged = attach(documents / "packing-list.txt", {whole});
    ASSERT_TRUE(judged) << failure(judged.error());
    judged = attach(documents / "harbour-log.txt", {whole, searched});
    ASSERT_TRUE(judged) << failure(judged.error());
    auto fits = fits_sideways("the composer with its chips");
    EXPECT_TRUE(fits) << fits.error();
    screenshot("long-attachment-chips");

    answer_from("behind the third lantern");
    ASSERT_NO_FATAL_FAILURE(ask("Where does the harbour key hang?"));
    const std::string request = sent().back();
    EXPECT_NE(request.find("rope, two lanterns"), std::string::npos) << "the short file went whole";
    EXPECT_EQ(request.find(last_line.substr(0, last_line.size() - 1)), std::string::npos) << "the long file went whole";
    auto sources = newest_sources();
    ASSERT_TRUE(sources) << failure(sources.error());
    EXPECT_EQ(*sources, std::vector<std::string>{"harbour-log.txt"});
    screenshot("long-attachment-source");
}

// The files of the index and the first passage of each, read from the
// account's index file beside its memory.
std::map<std::string, std::int64_t> indexed_files(const fs::path& workspace) {
    std::map<std::string, std::int64_t> out;
    auto db = storage::Connection::open(
        (workspace / "system" / "memory" / "accounts" / "account.7" / "knowledge.db").string());
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto rows = db->query_all(
        "SELECT f.relative_path, MIN(p.passage_id) FROM knowledge_files f"
        " JOIN knowledge_passages p ON p.file_id = f.file_id GROUP BY f.file_id",
        [](const storage::Statement& row) { return std::make_pair(row.column_text(0), row.column_int64(1)); });
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
        for (auto& [path, passage] : *rows) out.emplace(std::move(path), passage);
    return out;
}

// The number a row's counts begin with ("1,234 files · …" is 1234).
std::size_t files_counted(const std::string& counts) {
    std::size_t n = 0;
    for (const char c : counts) {
        if (c == ',') continue;
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// A kill -9 of the program while a large folder is indexed, then a start:
// the row goes on from the count it had (never from zero) and ends ready,
// and each file committed before the kill kept its passages (it was not
// read again), so every file is indexed once.
TEST_F(KnowledgeWindowTest, AKillDuringIndexingGoesOnWhereItStoppedAfterTheRestart) {
    constexpr std::size_t FILES = 1500;
    const fs::path folder = m_harness->root() / "home" / "Archive";
    // Every other one a PDF, each read by a child process of its own: with
    // the readers working side by side the pass still takes seconds, long
    // enough to be cut whatever the machine (the row counts only what is
    // committed, a batch at a time).
    for (std::size_t i = 0; i < FILES; ++i) {
        const std::string name = fmt::format("note-{:05}", i);
        if (i % 2 == 0)
            talix::test::write_file_text(folder / (name + ".pdf"), talix::test::pdf_with("Ledger page " + std::to_string(i)));
        else
            talix::test::write_file_text(folder / (name + ".txt"), fmt::format("Note {} of the archive.\n", i));
    }
    auto opened = open_folders();
    ASSERT_TRUE(opened) << failure(opened.error());
    auto added = add_folder(folder);
    ASSERT_TRUE(added) << failure(added.error());
    std::size_t shown = 0;
    bool ended_first = false;
    auto under_way = wait_until("files counted while indexing", [&]() -> Result<bool> {
        const std::string state = TRY(state_of(folder));
        ended_first = state == "ready";
        shown = files_counted(TRY(counts_of(folder)));
        return ended_first || (state == "indexing" && shown > 0);
    });
    ASSERT_TRUE(under_way) << failure(under_way.error());
    ASSERT_FALSE(ended_first) << "the pass ended before it could be cut";
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    for (pid_t program : m_harness->programs_under_driver(binary)) ::kill(program, SIGKILL);
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << failure(closed.error());
    ASSERT_TRUE(m_harness->workspace_root().has_value());
    const fs::path workspace = *m_harness->workspace_root();
    const auto before = indexed_files(workspace);
    ASSERT_GE(before.size(), shown) << "what the row counted was committed";
    ASSERT_LT(before.size(), FILES) << "the kill cut the pass";
    RecordProperty("files indexed before the kill", std::to_string(before.size()));

    auto restarted = open_window();
    ASSERT_TRUE(restarted) << failure(restarted.error()) << "\nlog: " << m_harness->log_tail();
    auto again = open_folders();
    ASSERT_TRUE(again) << failure(again.error());
    std::size_t least = FILES;
    auto ended = wait_until("the row ready with every file", [&]() -> Result<bool> {
        const std::string counts = TRY(counts_of(folder));
        if (counts.empty()) return false;
        least = std::min(least, files_counted(counts));
        return TRY(state_of(folder)) == "ready" && files_counted(counts) == FILES;
        // The rest of the pass reads some 700 PDFs, each in a child of its
        // own: on two busy cores that takes minutes, not seconds.
    }, std::chrono::seconds(420));
    ASSERT_TRUE(ended) << failure(ended.error());
    EXPECT_GE(least, before.size()) << "the row went on from its count, not from zero";
    screenshot("knowledge-folder-resumed");

    const auto after = indexed_files(workspace);
    EXPECT_EQ(after.size(), FILES);
    std::size_t kept = 0;
    for (const auto& [path, passage] : before) {
        const auto found = after.find(path);
        if (found != after.end() && found->second == passage) ++kept;
    }
    EXPECT_EQ(kept, before.size()) << "a file committed before the kill was read again";
}

}  // namespace knowledge_window_test
}  // namespace talix::e2e
