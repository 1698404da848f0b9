// A Ruvek conversation saved to a file and brought back in the real window
// at 1280×800: Escape in the message box stops the answer being written, as
// Stop does; Export › As JSON asks for the file in the native save dialog
// (answered with real key presses), shows the file written owner-only;
// the conversation deleted, Import conversation… reads the file back through
// the native open dialog and shows it as it was; Ctrl+plus zooms the window,
// the zoom stays after a restart, and Ctrl+0 resets it. The provider is the
// loopback OpenAI API stand-in, whose stream stays open until the program
// lets go of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/file_dialog.h"
#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace ruvek_files_window_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using keys::ESCAPE;
using keys::CTRL_PLUS;
using keys::CTRL_ZERO;
using openai_standin::chunk;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-files-key";
constexpr std::string_view PROMPT = "Plan a weekend in Porto.";
constexpr std::string_view ANSWER_HEAD = "Day one: the river walk,";

class RuvekFilesWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }
    void TearDown() override {
        m_release = true;
        StandinWindowTest::TearDown();
    }

    // The answer's first words, then the stream held open until the program
    // closes it or the test ends.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(ANSWER_HEAD)}}, nullptr));
        // More words after a moment: the run passes text on once what
        // follows shows it whole.
        if (!exchange.pause(300ms)) return;
        exchange.send_chunk(chunk({{"content", " then port tasting in Gaia."}}, nullptr));
        while (!m_release.load()) {
            if (!exchange.pause(50ms)) return;
            if (!exchange.send_chunk(": still writing\n\n")) {
                m_stream_closed = true;
                return;
            }
        }
    }

    Result<void> keys(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        return driver().send_keys(found, text);
    }
    Result<void> open_title_is(const std::string& title) {
        return wait_until("the open conversation " + title, [&]() -> Result<bool> {
            auto shown = TRY(texts("#ruvek-conversation-title"));
            return shown.size() == 1 && shown[0] == title;
        });
    }
    Result<double> zoom() {
        auto level = TRY(invoke("shell:window.zoom", json::object()));
        return level.get<double>();
    }
    Result<void> zoom_is(double expected) {
        return wait_until("the zoom " + std::to_string(expected), [&]() -> Result<bool> {
            return std::abs(TRY(zoom()) - expected) < 1e-9;
        });
    }

    talix::test::ScopedEnv m_env;
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_stream_closed{false};
};

TEST_F(RuvekFilesWindowTest, EscapeStopsExportThroughTheDialogImportBackAndZoomKeptAfterARestart) {
    auto signed_in = sign_in_test_account(*m_harness, m_env);
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(driver().set_window_size(1280, 800));
    auto set_up = set_up_openai_key(API_KEY);
    ASSERT_TRUE(set_up) << set_up.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));

    // A first message, its answer streaming; Escape in the message box stops it.
    ASSERT_TRUE(keys("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto streaming = wait_until("the answer streaming", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run-stream"));
        return shown.size() == 1 && shown[0].starts_with(ANSWER_HEAD);
    });
    ASSERT_TRUE(streaming) << streaming.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(keys("#ruvek-composer", ESCAPE));
    auto stopped = wait_until("the provider stream closed", [&]() -> Result<bool> { return m_stream_closed.load(); });
    ASSERT_TRUE(stopped) << stopped.error();
    auto ended = wait_until("the stopped answer kept", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-run-stream")).empty() && TRY(texts(".ruvek-message-content")).size() >= 2;
    });
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(open_title_is(std::string(PROMPT)));
    auto shown = texts(".ruvek-message-content");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->front(), PROMPT);
    EXPECT_TRUE(shown->back().starts_with(ANSWER_HEAD)) << shown->back();

    // Export › As JSON, the file named in the save dialog.
    const std::filesystem::path file = m_harness->root() / "porto.json";
    ASSERT_TRUE(click("#ruvek-title-export"));
    ASSERT_TRUE(click("#ruvek-export-json"));
    auto saved = name_file_in_save_dialog(m_harness->environment(), "Export conversation as JSON", file);
    ASSERT_TRUE(saved) << saved.error();
    auto done = one_text("#ruvek-export-done");
    ASSERT_TRUE(done) << done.error() << "\nlog: " << m_harness->log_tail();
    EXPECT_EQ(*done, "Exported. No credentials were found to leave out.");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto written = json::parse(talix::test::file_text(file));
    EXPECT_EQ(written["format"], "talix-os.ruvek-conversation");
    EXPECT_EQ(written["messages"].size(), shown->size());
    screenshot("ruvek-exported");

    // Deleted, then imported from the file through the open dialog.
    ASSERT_TRUE(click("#ruvek-title-delete"));
    ASSERT_TRUE(click(".ruvek-delete-confirm-button"));
    auto empty = wait_until("no conversation left", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-open-conversation")).empty();
    });
    ASSERT_TRUE(empty) << empty.error();
    ASSERT_TRUE(click("#ruvek-import"));
    auto opened = choose_file_in_dialog(m_harness->environment(), "Import a conversation", file);
    ASSERT_TRUE(opened) << opened.error();
    auto back = open_title_is(std::string(PROMPT));
    ASSERT_TRUE(back) << back.error() << "\nlog: " << m_harness->log_tail();
    auto again = wait_until("the messages as they were", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-message-content")) == *shown;
    });
    ASSERT_TRUE(again) << again.error();

    // Ctrl+plus zooms the whole window; the zoom is there after a restart.
    ASSERT_TRUE(zoom_is(1.0));
    ASSERT_TRUE(keys("#ruvek-composer", CTRL_PLUS));
    auto zoomed = zoom_is(1.1);
    ASSERT_TRUE(zoomed) << zoomed.error();
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    auto kept = zoom_is(1.1);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(click("#nav-ruvek"));
    // The zoom keys work wherever the focus is: here on the area's button.
    auto pressed = keys("#nav-ruvek", CTRL_ZERO);
    ASSERT_TRUE(pressed) << pressed.error();
    auto reset = zoom_is(1.0);
    ASSERT_TRUE(reset) << reset.error();
}

}  // namespace ruvek_files_window_test
}  // namespace talix::e2e
