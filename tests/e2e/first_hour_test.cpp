// A newcomer's first hour in the real window, as one walk: sign in from the
// Workspace page's steps, save an OpenAI key (checked at once), find the
// chat's model picker on the model the route can run, send with Enter and
// read the answer as Markdown, stop a slowly streaming reply and keep what
// arrived, and open, edit and save a vault note without losing it. The
// account service and the OpenAI API are loopback HTTPS stand-ins the
// program reaches through its ordinary settings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/private_files.h"
#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"
#include "support/http_server.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace first_hour_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view API_KEY = "sk-e2e-first-hour-key";
constexpr std::string_view FIRST = "Show me a plan";
constexpr std::string_view MARKDOWN_ANSWER =
    "## Plan\n\n| step | when |\n|---|---|\n| pack | Monday |\n\n```python\nprint(\"go\")\n```\n\n<b>raw</b>\n";
constexpr std::string_view SLOW = "Tell me a long story";
// WebDriver's key codes.
constexpr std::string_view ENTER = "\xee\x80\x87";   // U+E007
constexpr std::string_view ESCAPE = "\xee\x80\x8c";  // U+E00C
constexpr int STORY_WORDS = 600;
const std::string NOTE = "# Plan\nline two\nline three\nline four\nline five\nline six\n";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class FirstHourWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        open_with_standins(
            {.account_service = true, .serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }});
    }

    void TearDown() override {
        m_release = true;
        StandinWindowTest::TearDown();
    }

    // The stand-in OpenAI API: the model list and the live check, then a
    // Markdown answer, or for the long story one word every 30 ms.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4", "gpt-5.4-mini"}, body)) return;
        bool story = false;
        for (const auto& message : body.value("messages", json::array()))
            if (message.value("role", "") == "user" && message.value("content", "") == SLOW) story = true;
        {
            std::lock_guard lock(m_mutex);
            m_run_models.push_back(body.value("model", ""));
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        if (!story) {
            exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"content", std::string(MARKDOWN_ANSWER)}}, nullptr));
            exchange.send_chunk(openai_standin::chunk(json::object(), "stop"));
            exchange.send_chunk(openai_standin::stream_end());
            exchange.end_chunked();
            return;
        }
        exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
        for (int i = 0; i < STORY_WORDS && !m_release; ++i) {
            if (!exchange.send_chunk(openai_standin::chunk({{"content", "word "}}, nullptr))) return;
            m_story_words_sent = i + 1;
            if (!exchange.pause(30ms)) return;
        }
        exchange.send_chunk(openai_standin::chunk(json::object(), "stop"));
        exchange.send_chunk(openai_standin::stream_end());
        exchange.end_chunked();
    }

    std::vector<std::string> run_models() {
        std::lock_guard lock(m_mutex);
        return m_run_models;
    }

    Result<void> wait_for_text(std::string_view css, std::string_view expected) {
        return wait_until(fmt::format("{} showing \"{}\"", css, expected), [&]() -> Result<bool> {
            auto shown = TRY(texts(css));
            return !shown.empty() && shown.front() == expected;
        });
    }

    std::atomic<bool> m_release{false};
    std::atomic<int> m_story_words_sent{0};
    std::mutex m_mutex;
    std::vector<std::string> m_run_models;
};

TEST_F(FirstHourWindowTest, SignInSetUpAProviderChatStopAReplyAndEditANote) {
    // 1. The Workspace page shows three steps; Sign in opens the form.
    auto step = element("#setup-step-sign-in[data-done=\"false\"]");
    ASSERT_TRUE(step) << failure(step.error());
    ASSERT_TRUE(click("#setup-sign-in"));
    auto signed_in = submit_sign_in("ada@example.com", "correct horse battery");
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    ASSERT_TRUE(click("#nav-workspace"));
    auto done = element("#setup-step-sign-in[data-done=\"true\"]");
    ASSERT_TRUE(done) << failure(done.error());

    // 2. The provider step: Save with a key runs the live check at once, and
    // "Current setup" is read again after it.
    ASSERT_TRUE(click("#setup-provider"));
    auto saved_form = save_provider_form("openai", API_KEY);
    ASSERT_TRUE(saved_form) << failure(saved_form.error());
    auto verified = wait_for_text("#provider-status", "Verified");
    ASSERT_TRUE(verified) << failure(verified.error());
    auto outcome = one_text("#provider-check-outcome");
    ASSERT_TRUE(outcome) << failure(outcome.error());
    EXPECT_EQ(*outcome, "Verified");

    // 6. The chat's picker starts on the route's model and says why.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto changed = one_text("#ruvek-chat-model-changed");
    ASSERT_TRUE(changed) << failure(changed.error());
    // The provider by its name, not its id ("… is not offered by openai").
    EXPECT_NE(changed->find("\"openai/gpt-4.1-mini\" is not offered by OpenAI"), std::string::npos) << *changed;
    auto picked = value_of("#ruvek-chat-model");
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, "gpt-5.4");

    // 2. Enter sends; the answer reads as Markdown, its HTML as text; the new
    // conversation is named after the message.
    ASSERT_TRUE(type("#ruvek-composer", std::string(FIRST) + std::string(ENTER)));
    auto heading = one_text(".ruvek-message-assistant .markdown h2");
    ASSERT_TRUE(heading) << failure(heading.error());
    EXPECT_EQ(*heading, "Plan");
    auto cells = texts(".ruvek-message-assistant .markdown table td");
    ASSERT_TRUE(cells) << cells.error();
    EXPECT_EQ(*cells, (std::vector<std::string>{"pack", "Monday"}));
    auto copy = element(".ruvek-message-assistant .code-block .code-copy");
    EXPECT_TRUE(copy) << copy.error();
    auto highlighted = texts(".ruvek-message-assistant .code-block code .hljs-built_in");
    ASSERT_TRUE(highlighted) << highlighted.error();
    EXPECT_EQ(*highlighted, std::vector<std::string>{"print"});
    auto raw = texts(".ruvek-message-assistant .markdown b");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_TRUE(raw->empty()) << "the model's HTML became markup";
    auto titles = texts(".ruvek-open-conversation");
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_EQ(*titles, std::vector<std::string>{std::string(FIRST)});
    auto composer = value_of("#ruvek-composer");
    ASSERT_TRUE(composer) << composer.error();
    EXPECT_EQ(*composer, "");

    // 4. A slow reply streams in; Escape stops it, and what arrived stays.
    ASSERT_TRUE(type("#ruvek-composer", std::string(SLOW) + std::string(ENTER)));
    auto streaming = wait_until("the story streaming in", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run-stream"));
        return !shown.empty() && shown.front().size() >= 50;
    });
    ASSERT_TRUE(streaming) << failure(streaming.error());
    ASSERT_TRUE(type("#ruvek-composer", ESCAPE));
    auto cancelled = element(".ruvek-run[data-status=\"cancelled\"]");
    ASSERT_TRUE(cancelled) << failure(cancelled.error());
    const int sent_at_end = m_story_words_sent.load();
    EXPECT_LT(sent_at_end, STORY_WORDS) << "the provider's whole reply went out";
    auto answers = texts(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(answers) << answers.error();
    ASSERT_EQ(answers->size(), 2u);
    const std::string kept = answers->back();
    EXPECT_TRUE(kept.starts_with("word word")) << kept;
    EXPECT_LT(kept.size(), std::string("word ").size() * STORY_WORDS);
    auto stopped = texts(".ruvek-message-assistant .ruvek-message-status");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, std::vector<std::string>{" (stopped)"});

    // Every run went out with the route's model.
    for (const auto& model : run_models()) EXPECT_EQ(model, "gpt-5.4");

    // 5. A six-line note: Open loads it, a save keeps it and adds the line;
    // a save over a note that was not opened is refused.
    auto workspace = invoke("bootstrap_workspace", json::object());
    ASSERT_TRUE(workspace) << workspace.error();
    const std::filesystem::path vault = workspace->at("memoryVault").value("rootPath", "");
    ASSERT_FALSE(vault.empty());
    {
        std::ofstream out(vault / "plan.md", std::ios::binary);
        out << NOTE;
        std::ofstream other(vault / "other.md", std::ios::binary);
        other << "keep me\n";
    }
    ASSERT_TRUE(click("#nav-memory"));
    auto vault_tab = memory_tab("vault");
    ASSERT_TRUE(vault_tab) << failure(vault_tab.error());
    screenshot("memory-tab-vault");
    auto notice = element("#vault-first-sync");
    EXPECT_TRUE(notice) << notice.error();
    ASSERT_TRUE(click("#vault-sync"));
    ASSERT_TRUE(click("button[aria-label=\"Open plan.md\"]"));
    auto loaded = wait_until("the note's text in the editor", [&]() -> Result<bool> {
        return TRY(value_of("#note-content")) == NOTE;
    });
    ASSERT_TRUE(loaded) << failure(loaded.error());
    ASSERT_TRUE(type("#note-content", "line seven"));
    ASSERT_TRUE(click("#note-save"));
    auto saved = one_text("#note-saved");
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(read_all(vault / "plan.md"), NOTE + "line seven");

    ASSERT_TRUE(driver().execute(
        "const f = document.querySelector('#note-path');"
        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "set.call(f, arguments[0]); f.dispatchEvent(new Event('input', {bubbles: true}));",
        json::array({(vault / "other.md").string()})));
    ASSERT_TRUE(click("#note-save"));
    auto refused = one_text("#note-error");
    ASSERT_TRUE(refused) << failure(refused.error());
    EXPECT_EQ(*refused, "Open the note before saving over it.");
    EXPECT_EQ(read_all(vault / "other.md"), "keep me\n");

    // 6. An import of a small folder; then, after a sign-in, a chat and an
    // import, nothing the program wrote is open to other local users.
    const std::filesystem::path notes = m_harness->root() / "outside" / "notes";
    std::filesystem::create_directories(notes);
    std::ofstream(notes / "supply.md", std::ios::binary) << "# Supply\n\nShips on Mondays.\n";
    auto import_tab = memory_tab("import");
    ASSERT_TRUE(import_tab) << failure(import_tab.error());
    ASSERT_TRUE(type("#knowledge-import-path", notes.string()));
    ASSERT_TRUE(click("#knowledge-import-run:not([disabled])"));
    auto imported = wait_until("the import's report", [&]() -> Result<bool> {
        auto errors = TRY(texts("#knowledge-import-error"));
        if (!errors.empty()) return fail(errors.front());
        return TRY(texts("#knowledge-import-count-imported")) == std::vector<std::string>{"1"};
    });
    ASSERT_TRUE(imported) << failure(imported.error());

    // The regression: system/talix.db and its -wal were 0644 until sign-in,
    // the snapshots 0644 for good, and the default location's folders 0755.
    // Left out: the private tree's own folders, which the harness made, the
    // harness's keyring, the graphics driver's shader cache, the two notes
    // this test wrote as a user's editor would, and what WebKit writes
    // inside the web view's folders (those folders themselves must be
    // owner-only).
    const auto& root = m_harness->root();
    ASSERT_TRUE(m_harness->workspace_root());
    const std::filesystem::path web_data = root / "data" / "talix-os";
    const std::vector<std::filesystem::path> not_ours = {
        root / "runtime" / "keyring", root / "cache" / "mesa_shader_cache", vault / "plan.md", vault / "other.md", web_data / "", root / "cache" / "talix-os" / ""};
    std::vector<std::string> open;
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) {
        if (!std::filesystem::exists(root / folder)) continue;
        for (const std::string& entry : open_to_others(root / folder)) {
            const std::string path = entry.substr(0, entry.rfind(' '));
            if (path == (root / folder).string()) continue;
            const bool skipped = std::any_of(not_ours.begin(), not_ours.end(), [&](const std::filesystem::path& p) {
                return path == p.string() || path.starts_with(p.string());
            });
            if (!skipped) open.push_back(entry);
        }
    }
    for (const std::string& entry : open_to_others(*m_harness->workspace_root())) {
        const std::string path = entry.substr(0, entry.rfind(' '));
        if (path != (vault / "plan.md").string() && path != (vault / "other.md").string()) open.push_back(entry);
    }
    EXPECT_EQ(open, std::vector<std::string>{});
    ASSERT_TRUE(std::filesystem::is_directory(web_data));
    EXPECT_EQ(std::filesystem::status(web_data).permissions(), std::filesystem::perms::owner_all);
    for (const std::filesystem::path& folder : {*m_harness->workspace_root(), web_data}) {
        SCOPED_TRACE(folder.string());
        auto readable = readable_by_another_user(folder);
        ASSERT_TRUE(readable) << readable.error();
        EXPECT_EQ(*readable, std::vector<std::string>{});
    }
}

}  // namespace first_hour_test
}  // namespace talix::e2e
