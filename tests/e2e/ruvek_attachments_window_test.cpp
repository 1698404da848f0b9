// Attaching a file to a Ruvek message in the real window at 1280×800: Attach
// file opens the native file chooser, which is answered from the keyboard
// (xdotool types the path, as a user can); the chip shows the file's name
// and size; Send carries it to the provider (the loopback OpenAI API
// stand-in) as marked context; the sent message shows it and opens it again.
// A file goes alone; a paste longer than a message, put on the display's
// clipboard and pasted with Ctrl+V, becomes a text file's chip; and an
// answer that passes what a message holds is cut there and kept.
// A picture put on the display's clipboard (xclip, as a screenshot tool
// does) and pasted with Ctrl+V into the composer becomes a chip the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/clipboard_owner.h"
#include "e2e/file_dialog.h"
#include "e2e/openai_standin.h"
#include "e2e/selection_owner.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/build_tree.h"
#include "support/child_process.h"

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
        if (m_endless) {
            // A model that loops, paced as one writes, until the client goes.
            const std::string piece = std::string(999, 'z') + " ";
            for (int i = 0; i < 2000; ++i)
                if (!exchange.send_chunk(chunk({{"content", piece}}, nullptr)) ||
                    !exchange.pause(std::chrono::milliseconds(2)))
                    return;
        }
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", "Fourteen poles are out."}}, nullptr));
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(stream_end());
        exchange.end_chunked();
    }
    // The user turns' texts of every streamed request.
    std::vector<std::string> texts_of(std::string_view role) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const json& body : m_bodies)
            for (const json& m : body.value("messages", json::array()))
                if (m.value("role", "") == role && m["content"].is_string()) out.push_back(m["content"]);
        return out;
    }
    std::vector<std::string> user_texts() { return texts_of("user"); }
    // Answers the open file chooser as a user does.
    Result<void> choose_in_dialog(const std::filesystem::path& path) {
        return choose_file_in_dialog(m_harness->environment(), "Attach a file", path);
    }

    // The street notes written and chosen in the dialog from the chat, once
    // its chip shows.
    Result<void> attach_notes() {
        const std::filesystem::path notes = m_harness->root() / "documents" / "street-notes.md";
        std::filesystem::create_directories(notes.parent_path());
        std::ofstream(notes) << NOTES;
        TRY(click("#ruvek-attach"));
        TRY(choose_in_dialog(notes));
        return wait_until("the chip of the chosen file", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-name")) ==
                   std::vector<std::string>{"street-notes.md"};
        });
    }
    Result<void> open_chat() {
        TRY(click("#nav-ruvek"));
        return settle({"#ruvek-composer", "#ruvek-attach"});
    }
    Result<void> answered() {
        return wait_until("the answer", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-message-assistant .ruvek-message-content")) ==
                   std::vector<std::string>{"Fourteen poles are out."};
        });
    }

    // The longest gap between two frames the page drew since
    // watch_frames(), in milliseconds.
    Result<void> watch_frames() {
        TRY(driver().execute(
            "window.__frames = {max: 0, last: performance.now()};"
            "const tick = (t) => { const f = window.__frames; f.max = Math.max(f.max, t - f.last); f.last = t;"
            " requestAnimationFrame(tick); };"
            "requestAnimationFrame(tick); return null;",
            json::array()));
        return {};
    }
    Result<double> longest_frame_gap() {
        const json gap = TRY(driver().execute("return window.__frames.max;", json::array()));
        return gap.is_number() ? gap.get<double>() : -1.0;
    }
    // The composer's text and where its caret is.
    struct Composer {
        std::string text;
        std::int64_t caret = -1;
        friend bool operator==(const Composer&, const Composer&) = default;
    };
    Result<Composer> composer() {
        const json read = TRY(driver().execute(
            "const box = document.querySelector('#ruvek-composer');"
            "return {text: box.value, caret: box.selectionStart};",
            json::array()));
        return Composer{read.value("text", std::string("?")), read.value("caret", std::int64_t{-1})};
    }
    Result<void> put_caret(std::int64_t at) {
        TRY(driver().execute("const box = document.querySelector('#ruvek-composer'); box.focus();"
                             "box.setSelectionRange(arguments[0], arguments[0]); return null;",
                             json::array({at})));
        return {};
    }
    // Ctrl+V in the composer, its caret kept where it is, as a user pastes.
    Result<void> paste_into_composer() {
        const std::string composer_element = TRY(element("#ruvek-composer"));
        return driver().send_keys(composer_element, std::string(keys::CTRL_V));
    }
    // A worker's log of `bytes` bytes as a file.
    std::filesystem::path log_of(std::size_t bytes, const std::string& name) {
        const std::filesystem::path log = m_harness->root() / name;
        std::ofstream(log, std::ios::binary) << log_text(bytes);
        return log;
    }

    talix::test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::vector<json> m_bodies;
    std::atomic<bool> m_endless{false};
};

TEST_F(RuvekAttachmentsWindowTest, AFileChosenInTheDialogIsSentWithTheMessageAndOpensAgain) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();
    auto shown = open_chat();
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(type("#ruvek-composer", "How many poles are out?"));
    auto chip = attach_notes();
    ASSERT_TRUE(chip) << failure(chip.error());
    EXPECT_EQ(texts(".ruvek-attachment-chip .ruvek-attachment-size").value_or(std::vector<std::string>{}),
              std::vector<std::string>{std::to_string(NOTES.size()) + " bytes"});

    ASSERT_TRUE(click("#ruvek-send"));
    auto sent = wait_until("the sent message with its attachment", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-message-user .ruvek-attachment-open")) ==
               std::vector<std::string>{"Open street-notes.md"};
    });
    ASSERT_TRUE(sent) << failure(sent.error());
    auto answer = answered();
    ASSERT_TRUE(answer) << failure(answer.error());
    EXPECT_TRUE(texts(".ruvek-attachment-chip").value_or(std::vector<std::string>{"?"}).empty());
    const std::string expected = "How many poles are out?\n\n[Attached file \"street-notes.md\" (text/markdown)]\n" +
                                 std::string(NOTES) + "\n[End of attached file \"street-notes.md\"]";
    EXPECT_EQ(user_texts(), std::vector<std::string>{expected});

    ASSERT_TRUE(click(".ruvek-message-user .ruvek-attachment-open"));
    auto reopened = one_text(".ruvek-attachment-text");
    ASSERT_TRUE(reopened) << failure(reopened.error());
    EXPECT_EQ(*reopened, NOTES);
}

TEST_F(RuvekAttachmentsWindowTest, AFileGoesAloneAsItsMessage) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();
    auto shown = open_chat();
    ASSERT_TRUE(shown) << failure(shown.error());
    auto chip = attach_notes();
    ASSERT_TRUE(chip) << failure(chip.error());
    // Nothing typed: the file is the message.
    ASSERT_TRUE(click("#ruvek-send"));
    auto answer = answered();
    ASSERT_TRUE(answer) << failure(answer.error());
    EXPECT_EQ(texts(".ruvek-message-user .ruvek-attachment-open").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"Open street-notes.md"});
    EXPECT_EQ(one_text("#ruvek-conversation-title").value_or(""), "street-notes.md");
    EXPECT_EQ(user_texts(), std::vector<std::string>{"[Attached file \"street-notes.md\" (text/markdown)]\n" +
                                                     std::string(NOTES) + "\n[End of attached file \"street-notes.md\"]"});
}

// Regression: pasting 1 to 4 MiB froze the window for seconds, and Send then
// refused the message and left an empty conversation behind. Then the page
// still took the text itself, and the web view's own read of 16 MiB held it
// for over 100 ms: the core reads the clipboard now, and the page gets only
// the chip; what was typed and the caret stay.
TEST_F(RuvekAttachmentsWindowTest, APasteLongerThanAMessageBecomesATextFile) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();
    auto shown = open_chat();
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(type("#ruvek-composer", "Before after"));
    ASSERT_TRUE(put_caret(7));
    const Composer typed{"Before after", 7};
    struct Case {
        const char* label;
        std::size_t bytes;
        const char* shown_size;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a log of 400 KiB", 400 * 1024, "400.0 KiB", nullptr},
        // Past what a text file may be, refused once the owner says its size.
        {"4 MiB", 4 * 1024 * 1024, "", "The clipboard holds more than the 1 MiB a pasted text may be; copy a shorter part."},
        {"16 MiB", 16 * 1024 * 1024, "",
         "The clipboard holds more than the 1 MiB a pasted text may be; copy a shorter part."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An owner that offers only text, as an editor or a terminal does.
        SelectionOwner clipboard({.display = m_harness->display_name(), .bytes = log_text(c.bytes)});
        ASSERT_TRUE(clipboard.owns());
        ASSERT_TRUE(watch_frames());
        ASSERT_TRUE(paste_into_composer());
        // Its chip, after those of the pastes before it.
        auto chip = wait_until("the pasted text's chip", [&]() -> Result<bool> {
            const auto names = TRY(texts(".ruvek-attachment-chip .ruvek-attachment-name"));
            const auto sizes = TRY(texts(".ruvek-attachment-chip .ruvek-attachment-size"));
            return names.size() == 2 - (c.error == nullptr ? 1 : 0) && names.back() == "pasted.txt" &&
                   sizes.back() == c.shown_size;
        });
        ASSERT_TRUE(chip) << failure(chip.error());
        EXPECT_EQ(composer().value_or(Composer{}), typed);
        if (c.error != nullptr) {
            EXPECT_EQ(one_text(".ruvek-attachment-chip.is-refused .ruvek-attachment-error").value_or(""), c.error);
            ASSERT_TRUE(click(".ruvek-attachment-chip.is-refused .ruvek-attachment-remove"));
        }
        // The text was asked for once; a refused one, whose size the owner
        // gave first, crossed not at all.
        const auto asked = clipboard.asked();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "UTF8_STRING"), 1);
        EXPECT_EQ(clipboard.sent(), c.error == nullptr ? c.bytes : 0);
        const double gap = longest_frame_gap().value_or(-1);
        RecordProperty(std::string("longest_frame_gap_ms_") + std::to_string(c.bytes), std::to_string(gap));
        std::printf("paste of %zu bytes: longest frame gap %.1f ms\n", c.bytes, gap);
    }
    {
        // Two long pastes, the second while the first is still read: each
        // becomes its own chip. Then a short one goes in at the caret.
        ClipboardOwner clipboard(m_harness->display_name(), "UTF8_STRING", log_of(600 * 1024, "second.txt").string());
        ASSERT_TRUE(clipboard.started());
        ASSERT_TRUE(put_caret(7));
        ASSERT_TRUE(paste_into_composer());
        ASSERT_TRUE(paste_into_composer());
        auto both = wait_until("the chips of both pastes", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-size")) ==
                   std::vector<std::string>{"400.0 KiB", "600.0 KiB", "600.0 KiB"};
        });
        ASSERT_TRUE(both) << failure(both.error());
        EXPECT_EQ(composer().value_or(Composer{}), typed);
        ASSERT_TRUE(click(".ruvek-attachment-chip:last-child .ruvek-attachment-remove"));
        ASSERT_TRUE(click(".ruvek-attachment-chip:last-child .ruvek-attachment-remove"));
    }
    {
        const std::filesystem::path word = m_harness->root() / "word.txt";
        std::ofstream(word) << "and ";
        ClipboardOwner clipboard(m_harness->display_name(), "UTF8_STRING", word.string());
        ASSERT_TRUE(clipboard.started());
        ASSERT_TRUE(put_caret(7));
        ASSERT_TRUE(paste_into_composer());
        auto inserted = wait_until("the short paste in the message", [&]() -> Result<bool> {
            return TRY(composer()) == Composer{"Before and after", 11};
        });
        ASSERT_TRUE(inserted) << failure(inserted.error());
        EXPECT_EQ(texts(".ruvek-attachment-chip .ruvek-attachment-name").value_or(std::vector<std::string>{}),
                  std::vector<std::string>{"pasted.txt"});
    }
    // The message itself, written once what was there is erased.
    ASSERT_TRUE(put_caret(16));
    std::string erase;
    for (int i = 0; i < 16; ++i) erase += "\xEE\x80\x83";  // Backspace
    ASSERT_TRUE(type("#ruvek-composer", erase + "What failed?"));
    ASSERT_EQ(composer().value_or(Composer{}).text, "What failed?");
    // The 400 KiB file is more than the model's context leaves room for: the
    // message names it, and the parts of it that answer go with the request
    // as excerpts.
    ASSERT_TRUE(click("#ruvek-send"));
    auto answer = answered();
    ASSERT_TRUE(answer) << failure(answer.error());
    const auto sent = user_texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "What failed?\n\n[Attached file \"pasted.txt\" is too long to send whole: the excerpts of it that "
                       "answer this message are given as knowledge]");
    std::string excerpts;
    for (const std::string& text : texts_of("system"))
        if (text.find("[Knowledge:") != std::string::npos) excerpts = text;
    EXPECT_NE(excerpts.find("pasted.txt"), std::string::npos) << excerpts.substr(0, 300);
    EXPECT_NE(excerpts.find("12:00:01 worker 7 retried the upload"), std::string::npos) << excerpts.substr(0, 300);
    EXPECT_LT(excerpts.size(), std::size_t{400 * 1024});
}

// Regression: an answer past 100,000 characters streamed to its end, then
// vanished whole, and nothing of it was there after a reload.
TEST_F(RuvekAttachmentsWindowTest, AnAnswerPastWhatAMessageHoldsIsCutAndKept) {
    m_endless = true;
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();
    auto shown = open_chat();
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(type("#ruvek-composer", "Tell me a story that never ends"));
    ASSERT_TRUE(click("#ruvek-send"));
    const auto kept = [&]() -> Result<bool> {
        const auto problem = TRY(texts(".ruvek-run-problem"));
        if (problem != std::vector<std::string>{"The answer passed 100,000 characters and was cut"}) return false;
        const json length = TRY(driver().execute(
            "const m = document.querySelectorAll('.ruvek-message-assistant .ruvek-message-content');"
            "return m.length === 1 ? m[0].textContent.trim().length : -1;",
            json::array()));
        // All that a message holds, the last piece's space aside.
        return length.is_number_integer() && length.get<std::int64_t>() >= 99999 && length.get<std::int64_t>() <= 100000;
    };
    auto cut = wait_until("the cut answer and its reason", kept);
    ASSERT_TRUE(cut) << failure(cut.error());
    // Kept, not only shown: the page read again shows it too.
    ASSERT_TRUE(driver().execute("location.reload(); return null;", json::array()));
    auto reloaded = settle({"#nav-ruvek"});
    ASSERT_TRUE(reloaded) << failure(reloaded.error());
    ASSERT_TRUE(click("#nav-ruvek"));
    auto again = wait_until("the cut answer after a reload", kept);
    ASSERT_TRUE(again) << failure(again.error());
}

// A 1×1 PNG, whole (signature, IHDR, IDAT, IEND with their checksums).
constexpr unsigned char TINY_PNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d,
    0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Regression: a picture pasted from the clipboard did nothing (no chip, no
// sentence): it comes to the page as an item without a name or a path.
TEST_F(RuvekAttachmentsWindowTest, APicturePastedFromTheClipboardBecomesAChip) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error();
    const std::filesystem::path picture = m_harness->root() / "documents" / "screenshot.png";
    std::filesystem::create_directories(picture.parent_path());
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(TINY_PNG), sizeof TINY_PNG);

    // xclip offers the picture for as long as it runs.
    talix::test::SpawnOptions options;
    options.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", picture.string()};
    options.env = m_harness->environment();
    auto offering = talix::test::ChildProcess::spawn(options);
    ASSERT_TRUE(offering) << offering.error();
    auto offered = wait_until("the clipboard offering the picture", [&]() -> Result<bool> {
        auto targets = TRY(talix::test::run_command({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"},
                                                    std::chrono::seconds(30), m_harness->environment()));
        return targets.exit_code == 0 && targets.output.find("image/png") != std::string::npos;
    });
    ASSERT_TRUE(offered) << failure(offered.error());

    ASSERT_TRUE(click("#nav-ruvek"));
    auto shown = settle({"#ruvek-composer", "#ruvek-attach"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto composer = element("#ruvek-composer");
    ASSERT_TRUE(composer) << failure(composer.error());
    ASSERT_TRUE(driver().send_keys(*composer, std::string(keys::CTRL_V)));
    auto chip = wait_until("the chip of the pasted picture", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-name")) ==
               std::vector<std::string>{"Pasted image.png"};
    });
    ASSERT_TRUE(chip) << failure(chip.error());
    // The chip's name is the core's reading of the file: the picture was
    // taken, as a PNG of its own (the clipboard hands over pixels).
    auto size = texts(".ruvek-attachment-chip .ruvek-attachment-size");
    ASSERT_TRUE(size) << failure(size.error());
    ASSERT_EQ(size->size(), 1u);
    EXPECT_TRUE(size->front().ends_with(" bytes")) << size->front();
    EXPECT_TRUE(texts(".ruvek-attachment-error, .ruvek-attachment-chip.is-refused")
                    .value_or(std::vector<std::string>{"?"})
                    .empty());
}

}  // namespace ruvek_attachments_window_test
}  // namespace talix::e2e
