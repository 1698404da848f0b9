// Attaching a file to a Ruvek message in the real window at 1280×800: Attach
// file opens the native file chooser, which is answered from the keyboard
// (xdotool types the path, as a user can); the chip shows the file's name
// and size; Send carries it to the provider (the loopback OpenAI API
// stand-in) as marked context; the sent message shows it and opens it again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/file_dialog.h"
#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_attachments_window_test {

using json = nlohmann::json;
using openai_standin::chunk;
using openai_standin::stream_end;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-attachments-key";
constexpr std::string_view NOTES = "Mill Street lights: out since April, 14 poles, council ticket 5521.";

class RuvekAttachmentsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(body);
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", "Fourteen poles are out."}}, nullptr));
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(stream_end());
        exchange.end_chunked();
    }
    // The user turns' texts of every streamed request.
    std::vector<std::string> user_texts() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const json& body : m_bodies)
            for (const json& m : body.value("messages", json::array()))
                if (m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"]);
        return out;
    }
    // Answers the open file chooser as a user does.
    Result<void> choose_in_dialog(const std::filesystem::path& path) {
        return choose_file_in_dialog(m_harness->environment(), "Attach a file", path);
    }

    talix::test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::vector<json> m_bodies;
};

TEST_F(RuvekAttachmentsWindowTest, AFileChosenInTheDialogIsSentWithTheMessageAndOpensAgain) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();

    const std::filesystem::path notes = m_harness->root() / "documents" / "street-notes.md";
    std::filesystem::create_directories(notes.parent_path());
    std::ofstream(notes) << NOTES;

    ASSERT_TRUE(click("#nav-ruvek"));
    auto shown = settle({"#ruvek-composer", "#ruvek-attach"});
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(type("#ruvek-composer", "How many poles are out?"));
    ASSERT_TRUE(click("#ruvek-attach"));
    auto chosen = choose_in_dialog(notes);
    ASSERT_TRUE(chosen) << failure(chosen.error());
    auto chip = wait_until("the chip of the chosen file", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-name")) == std::vector<std::string>{"street-notes.md"};
    });
    ASSERT_TRUE(chip) << failure(chip.error());
    EXPECT_EQ(texts(".ruvek-attachment-chip .ruvek-attachment-size").value_or(std::vector<std::string>{}),
              std::vector<std::string>{std::to_string(NOTES.size()) + " bytes"});

    ASSERT_TRUE(click("#ruvek-send"));
    auto sent = wait_until("the sent message with its attachment", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-message-user .ruvek-attachment-open")) ==
               std::vector<std::string>{"Open street-notes.md"};
    });
    ASSERT_TRUE(sent) << failure(sent.error());
    auto answered = wait_until("the answer", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-message-assistant .ruvek-message-content")) ==
               std::vector<std::string>{"Fourteen poles are out."};
    });
    ASSERT_TRUE(answered) << failure(answered.error());
    EXPECT_TRUE(texts(".ruvek-attachment-chip").value_or(std::vector<std::string>{"?"}).empty());
    const std::string expected = "How many poles are out?\n\n[Attached file \"street-notes.md\" (text/markdown)]\n" +
                                 std::string(NOTES) + "\n[End of attached file \"street-notes.md\"]";
    EXPECT_EQ(user_texts(), std::vector<std::string>{expected});

    ASSERT_TRUE(click(".ruvek-message-user .ruvek-attachment-open"));
    auto reopened = one_text(".ruvek-attachment-text");
    ASSERT_TRUE(reopened) << failure(reopened.error());
    EXPECT_EQ(*reopened, NOTES);
}

}  // namespace ruvek_attachments_window_test
}  // namespace talix::e2e
