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

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/openai_window_test.h"
#include "support/file_text.h"
#include "support/http_server.h"

namespace talix::e2e {
namespace knowledge_window_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view API_KEY = "sk-e2e-knowledge-window-key";
// Words only the folder's note holds: the request carries them only when the
// passage was retrieved from it.
constexpr std::string_view ANSWER_WORDS = "under the blue flowerpot";

// The text of every message of a chat request, one after another.
std::string sent_text(const json& body) {
    std::string all;
    for (const auto& message : body.value("messages", json::array())) {
        const auto& content = message.value("content", json());
        if (content.is_string()) {
            all += content.get<std::string>();
        } else if (content.is_array()) {
            for (const auto& part : content)
                if (part.value("type", "") == "text") all += part.value("text", "");
        }
        all += "\n";
    }
    return all;
}

class KnowledgeWindowTest : public OpenAiWindowTest {
protected:
    // The stand-in OpenAI API: the model list and the live check, then for
    // each run an answer that is what the request was sent: the line of it
    // that holds ANSWER_WORDS when there is one, else that none did.
    void serve(talix::test::HttpExchange& exchange) override {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini"}, body)) return;
        const std::string sent = sent_text(body);
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(sent);
        }
        std::string answer = "The request held no passage about the key.";
        if (const auto at = sent.find(ANSWER_WORDS); at != std::string::npos) {
            const auto begin = sent.rfind('\n', at);
            const auto end = sent.find('\n', at);
            answer = "I was sent: " + sent.substr(begin == std::string::npos ? 0 : begin + 1,
                                                  end == std::string::npos ? std::string::npos : end - begin - 1);
        }
        openai_standin::stream_answer(exchange, answer);
    }

    // The area pane lays out within its width: nothing scrolls it sideways.
    Result<void> fits_sideways(std::string_view where) {
        auto measured = TRY(driver().execute(
            "const m = document.querySelector('.frame-main'); return [m.scrollWidth, m.clientWidth];", json::array()));
        if (!measured.is_array() || measured.size() != 2) return fail("the page measured nothing");
        if (measured[0].get<double>() > measured[1].get<double>() + 1)
            return fail(fmt::format("{}: the pane scrolls sideways ({} of {})", where, measured[0].dump(), measured[1].dump()));
        return {};
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    Result<void> set_up_provider() {
        TRY(invoke("save_provider_setup",
                   {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(API_KEY)}}}}));
        auto verified = TRY(invoke("verify_ruvek_provider", json::object()));
        if (verified.value("ok", false) != true) return fail("the provider check failed: " + verified.dump());
        return {};
    }

    // Memory › Import, with the folders section read.
    Result<void> open_folders() {
        TRY(click("#nav-memory"));
        TRY(settle({"#knowledge-import-form", "#knowledge-folder-form"}));
        TRY(memory_tab("import"));
        return wait_until("the folders are read", [&]() -> Result<bool> {
            return !TRY(texts(".knowledge-folders-none")).empty() || !TRY(texts(".knowledge-folder")).empty();
        });
    }

    // Adds `folder` through the form and waits until its row says it is ready.
    Result<void> add_folder_and_wait(const fs::path& folder, std::string_view files) {
        TRY(type("#knowledge-folder-path", folder.string()));
        TRY(click("#knowledge-folder-add:not([disabled])"));
        const std::string row = ".knowledge-folder[data-state=\"ready\"]";
        return wait_until("the folder is indexed", [&]() -> Result<bool> {
            const auto paths = TRY(texts(row + " .knowledge-folder-path"));
            if (std::find(paths.begin(), paths.end(), folder.string()) == paths.end()) return false;
            const auto counts = TRY(texts(row + " .knowledge-folder-counts"));
            return counts.size() == 1 && counts[0].starts_with(files);
        });
    }

    std::mutex m_mutex;
    std::vector<std::string> m_sent;

    // Asks the lake house question and waits for the answer with its
    // sources: the one request carried the answering passage, and the
    // stand-in's answer, which repeats what it was given, shows it.
    void ask_about_the_lake_house() {
        ASSERT_TRUE(type("#ruvek-composer", "Where is the spare key of the lake house?"));
        ASSERT_TRUE(click("#ruvek-send"));
        auto answered = element(".ruvek-message-assistant[data-run-status=\"completed\"] .ruvek-answer-source-open");
        ASSERT_TRUE(answered) << failure(answered.error());
        const auto requests = sent();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find(ANSWER_WORDS), std::string::npos) << requests[0];
        auto answer = one_text(".ruvek-message-assistant .ruvek-message-content");
        ASSERT_TRUE(answer) << failure(answer.error());
        EXPECT_NE(answer->find(ANSWER_WORDS), std::string::npos) << *answer;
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
    auto provider = set_up_provider();
    ASSERT_TRUE(provider) << failure(provider.error());
    const fs::path folder = m_harness->root() / "home" / "Cabin-notes-with-a-name-longer-than-the-chat-is-wide-at-the-smallest-window";
    talix::test::write_file_text(folder / "lake-house.md", "# Lake house\n\nThe spare key is under the blue flowerpot.\n");
    talix::test::write_file_text(folder / "garden.md", "# Garden\n\nWater the tomatoes every morning.\n");
    auto opened = open_folders();
    ASSERT_TRUE(opened) << failure(opened.error());
    auto added = add_folder_and_wait(folder, "2 files");
    ASSERT_TRUE(added) << failure(added.error());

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

}  // namespace knowledge_window_test
}  // namespace talix::e2e
