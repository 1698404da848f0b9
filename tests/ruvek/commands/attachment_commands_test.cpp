// Attachments through the real dispatcher: a chosen file's chip, a turn whose
// file reaches the provider as marked context and stays sealed with the
// message, opened again by id; the refusals that send nothing (a file gone,
// empty, of no kind, an image for a model that reads none); a deleted
// conversation leaving nothing of its attachments; a chip's read used by
// the send while its file is unchanged, a chip's read stopped; a file sent
// alone; a refused first turn that leaves no conversation; and a paste the
// core reads from the clipboard itself: text for the composer, or past a
// message the chip of a text file sent and sealed like any other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/clipboard_text.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/commands/run_fixture.h"
#include "support/build_tree.h"
#include "support/pdf_files.h"

namespace talix::ruvek::commands::test {
namespace attachment_commands_test {

namespace fs = std::filesystem;

constexpr std::string_view NOTE = "Budget line: the bridge repair costs 41 thousand";
constexpr std::string_view NOTE_NAME = "bridge-notes-q3.md";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under the folder that holds the words in clear.
std::vector<std::string> files_holding(const fs::path& root, std::string_view words) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (file_bytes(entry.path()).find(words) != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
}

class AttachmentCommands : public RunCommands {
protected:
    fs::path write(const std::string& name, std::string_view contents) {
        const fs::path path = m_root / "chosen" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    fs::path picture() {
        const fs::path path = m_root / "chosen" / "photo.png";
        fs::create_directories(path.parent_path());
        EXPECT_EQ(std::system(("convert -size 8x6 xc:orange " + path.string()).c_str()), 0);
        return path;
    }
    Answer turn(const json::Value& attachments, const std::string& content = "Please summarise the attachment") {
        return call("execute_ruvek_turn",
                    {{"input",
                      {{"content", content},
                       {"requestId", "req-attach-" + std::to_string(++m_requests)},
                       {"attachments", attachments}}}});
    }
};

TEST_F(AttachmentCommands, AChosenFileReachesTheProviderAsMarkedContextAndStaysSealed) {
    const fs::path notes = write(std::string(NOTE_NAME), std::string(NOTE) + "\n");
    auto sent = turn(json::Value::array({{{"path", notes.string()}}}));
    ASSERT_TRUE(sent.ok) << sent.error();
    const std::string failed = sent.value["run"]["runId"].get<std::string>();
    settle(failed);
    // The store froze no provider into the run: give it the verified one and
    // run it again, as a retry of the same turn.
    exec("UPDATE ruvek_runs SET provider = 'openai', provider_method = 'api_key', credential_ref = '" +
         std::string(CREDENTIAL_REF) + "' WHERE run_id = '" + failed + "'");
    m_provider->push_all({answer("It is about a bridge.")});
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    const std::string run_id = retry.value["run"]["runId"].get<std::string>();
    settle(run_id);
    EXPECT_EQ(status_of(run_id), "completed");

    const auto requests = m_provider->requests();
    ASSERT_FALSE(requests.empty());
    const json::Value& messages = requests.back().at("messages");
    const std::string expected = "Please summarise the attachment\n\n[Attached file \"" + std::string(NOTE_NAME) +
                                 "\" (text/markdown)]\n" + std::string(NOTE) + "\n\n[End of attached file \"" +
                                 std::string(NOTE_NAME) + "\"]";
    bool found = false;
    for (const json::Value& m : messages) found = found || (m.at("role") == "user" && m.at("content") == expected);
    EXPECT_TRUE(found) << messages.dump();

    // The message lists it; opened again by its id it reads as it was sent.
    const std::string conversation = sent.value["run"]["conversationId"].get<std::string>();
    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(read.ok) << read.error();
    const json::Value listed = read.value["messages"][0]["metadata"]["attachments"];
    ASSERT_EQ(listed.size(), 1u) << read.value.dump();
    EXPECT_EQ(listed[0]["name"], NOTE_NAME);
    EXPECT_EQ(listed[0]["kind"], "text");
    EXPECT_EQ(listed[0]["size"], NOTE.size() + 1);
    auto opened = call("read_ruvek_attachment", {{"attachmentId", listed[0]["attachmentId"]}});
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.value["text"], std::string(NOTE) + "\n");
    EXPECT_EQ(opened.value["name"], NOTE_NAME);
    auto unknown = call("read_ruvek_attachment", {{"attachmentId", "ruvek.attachment.none"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error(), "Ruvek attachment was not found");

    // Sealed at rest: neither its words nor its name in any file of the
    // workspace but the chosen file itself.
    fs::remove_all(m_root / "chosen");
    EXPECT_EQ(files_holding(m_root, NOTE), std::vector<std::string>{});
    EXPECT_EQ(files_holding(m_root, NOTE_NAME), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments"), 1);

    // Deleting the conversation takes its attachments.
    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", conversation}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments"), 0);
    auto gone = call("read_ruvek_attachment", {{"attachmentId", listed[0]["attachmentId"]}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.error(), "Ruvek attachment was not found");
}

TEST_F(AttachmentCommands, ARefusedAttachmentSendsNothing) {
    const fs::path ok = write("fine.txt", "fine words");
    const fs::path empty = write("empty.txt", "");
    const fs::path binary = write("tool.txt", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10));
    const fs::path photo = picture();
    struct Case {
        const char* label;
        json::Value attachments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"a file gone since it was chosen",
         json::Value::array({{{"path", ok.string()}}, {{"path", (m_root / "chosen" / "gone.txt").string()}}}),
         "gone.txt: The file is no longer there"},
        {"an empty file", json::Value::array({{{"path", empty.string()}}}), "empty.txt: The file is empty"},
        {"a binary named as text", json::Value::array({{{"path", binary.string()}}}),
         "tool.txt: This kind of file cannot be attached: only text, Markdown, source code, CSV, JSON, PDF and PNG, "
         "JPEG, WebP or GIF images"},
        // The account's model is not one known to read images.
        {"an image for a model that reads none", json::Value::array({{{"path", photo.string()}}}),
         std::string(attachments::NO_IMAGES)},
        {"dropped bytes that are not base64", json::Value::array({{{"name", "drop.txt"}, {"data", "%%%"}}}),
         "drop.txt: The dropped file's bytes did not arrive whole; drop it again"},
        {"a name with a control character",
         json::Value::array({{{"name", "a\x1b[2Jb.txt"}, {"data", crypto::base64_encode(std::string_view("x"))}}}),
         "The attachment: The file name contains control characters"},
        {"both a path and bytes", json::Value::array({{{"path", ok.string()}, {"name", "x"}, {"data", "eA=="}}}),
         "fine.txt: An attachment is either a chosen file or dropped bytes, not both"},
    };
    const std::string before = footprint() + std::to_string(count("SELECT COUNT(*) FROM ruvek_message_attachments"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto sent = turn(c.attachments);
        ASSERT_FALSE(sent.ok);
        EXPECT_EQ(sent.error(), c.sentence);
        EXPECT_EQ(footprint() + std::to_string(count("SELECT COUNT(*) FROM ruvek_message_attachments")), before);
    }
}

TEST_F(AttachmentCommands, TheChipSaysWhatEachFileIs) {
    const fs::path notes = write("plan.csv", "a,b\n1,2\n");
    // Longer than half of what a model of unknown context is assumed to take.
    std::string book;
    while (book.size() < 60000) book += "A paragraph of the long handbook about the lake house.\n\n";
    const fs::path handbook = write("handbook.md", book);
    const fs::path photo = picture();
    const std::string key = "ghp_" + std::string(36, 'k');
    const json::Value whole = std::string(knowledge_context::SENT_WHOLE);
    const json::Value retrieved = std::string(knowledge_context::SENT_RETRIEVED);
    struct Case {
        const char* label;
        json::Value input;
        const char* name;
        json::Value kind;
        json::Value error;
        std::int64_t redactions;
        json::Value delivery;
    };
    const std::vector<Case> cases = {
        {"a chosen CSV", {{"path", notes.string()}}, "plan.csv", "text", nullptr, 0, whole},
        {"dropped text with a token",
         {{"name", "pasted.txt"}, {"data", crypto::base64_encode(std::string_view("token " + key))}}, "pasted.txt",
         "text", nullptr, 1, whole},
        {"a text too long to send whole", {{"path", handbook.string()}}, "handbook.md", "text", nullptr, 0, retrieved},
        {"an image the model cannot read", {{"path", photo.string()}}, "photo.png", "image",
         std::string(attachments::NO_IMAGES), 0, nullptr},
        {"a file gone", {{"path", (m_root / "chosen" / "gone.md").string()}}, "gone.md", nullptr,
         "The file is no longer there", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto chip = call("inspect_ruvek_attachment", {{"input", c.input}});
        ASSERT_TRUE(chip.ok) << chip.error();
        EXPECT_EQ(chip.value["name"], c.name);
        EXPECT_EQ(chip.value.value("kind", json::Value()), c.kind);
        EXPECT_EQ(chip.value["error"], c.error);
        EXPECT_EQ(chip.value.value("redactions", std::int64_t{0}), c.redactions);
        EXPECT_EQ(chip.value.value("deliveryText", json::Value()), c.delivery);
        if (c.delivery.is_string())
            EXPECT_EQ(chip.value["delivery"], c.delivery == whole ? "whole" : "retrieved");
    }
}

class ChipReadCommands : public AttachmentCommands {
protected:
    void SetUp() override {
        AttachmentCommands::SetUp();
        attachments::set_pdf_reader_program(talix::test::in_build_tree("lib/talix-os/talix-pdf-text"));
    }
    void TearDown() override {
        attachments::set_pdf_reader_program(talix::test::in_build_tree("lib/talix-os/talix-pdf-text"));
        AttachmentCommands::TearDown();
    }
    json::Value messages_of(const Answer& sent) {
        auto read = call("read_ruvek_conversation", {{"conversationId", sent.value["run"]["conversationId"]}});
        EXPECT_TRUE(read.ok) << read.error();
        return read.value["messages"];
    }
};

// Regression: the send read each file again, a PDF's text in the Ruvek lane
// where every other write waited behind it.
TEST_F(ChipReadCommands, TheSendUsesTheChipsReadWhileTheFileIsUnchanged) {
    const fs::path report = write("report.pdf", talix::test::pdf_with("Quarterly figures"));
    auto chip = call("inspect_ruvek_attachment", {{"input", {{"path", report.string()}, {"readId", "chip-1"}}}});
    ASSERT_TRUE(chip.ok) << chip.error();
    ASSERT_EQ(chip.value["error"], nullptr) << chip.value.dump();
    // A send that read the PDF again would fail now.
    attachments::set_pdf_reader_program("/bin/false");
    auto sent = turn(json::Value::array({{{"path", report.string()}}}));
    ASSERT_TRUE(sent.ok) << sent.error();
    settle(sent.value["run"]["runId"].get<std::string>());
    const json::Value listed = messages_of(sent)[0]["metadata"]["attachments"];
    ASSERT_EQ(listed.size(), 1u);
    auto opened = call("read_ruvek_attachment", {{"attachmentId", listed[0]["attachmentId"]}});
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.value["text"], "Quarterly figures");

    // Changed since its chip read it: not sent from an earlier read, and
    // not read in the send either.
    const std::string before = footprint();
    std::ofstream(report, std::ios::binary | std::ios::trunc) << talix::test::pdf_with("Revised figures");
    auto changed = turn(json::Value::array({{{"path", report.string()}}}));
    ASSERT_FALSE(changed.ok);
    EXPECT_EQ(changed.error(),
              "report.pdf: The PDF has not been read yet; wait for its chip to read it, then send again");
    EXPECT_EQ(footprint(), before);
    // Dropped bytes: the same bytes under the same name are the same read.
    attachments::set_pdf_reader_program(talix::test::in_build_tree("lib/talix-os/talix-pdf-text"));
    const json::Value dropped = {{"name", "drop.pdf"},
                                 {"data", crypto::base64_encode(std::string_view(talix::test::pdf_with("Dropped")))}};
    ASSERT_TRUE(call("inspect_ruvek_attachment", {{"input", dropped}}).ok);
    attachments::set_pdf_reader_program("/bin/false");
    auto again = turn(json::Value::array({dropped}));
    ASSERT_TRUE(again.ok) << again.error();
    settle(again.value["run"]["runId"].get<std::string>());
}

TEST_F(ChipReadCommands, A400PagePdfIsAnsweredFromTheRetrievedPageNotSentWhole) {
    const std::string needle =
        "Page 287: the tidal ledger of the\nvessel Marrowind was kept by\nharbour master Ilse Vantor";
    const fs::path harbour = write("harbour.pdf", talix::test::haystack_pdf(400, 287, needle));
    auto chip = call("inspect_ruvek_attachment", {{"input", {{"path", harbour.string()}, {"readId", "chip-long"}}}});
    ASSERT_TRUE(chip.ok) << chip.error();
    ASSERT_EQ(chip.value["error"], nullptr) << chip.value.dump();
    EXPECT_EQ(chip.value["delivery"], "retrieved");
    EXPECT_EQ(chip.value["deliveryText"], knowledge_context::SENT_RETRIEVED);
    const fs::path small = write("small.txt", "The spare key hangs by the door.");

    const std::string run_id =
        retried({answer("Harbour master Ilse Vantor kept it.")}, "Who kept the tidal ledger of the Marrowind?",
                json::Value::array({{{"path", harbour.string()}}, {{"path", small.string()}}}));
    settle(run_id);
    EXPECT_EQ(status_of(run_id), "completed");

    const std::vector<json::Value> requests = m_provider->requests();
    ASSERT_FALSE(requests.empty());
    const std::string asked = requests.back().dump();
    EXPECT_NE(asked.find("[Excerpt 1, attached file \\\"harbour.pdf\\\", page 287]"), std::string::npos)
        << asked.substr(0, 4000);
    EXPECT_NE(asked.find("Ilse Vantor"), std::string::npos);
    EXPECT_NE(asked.find("is too long to send whole"), std::string::npos);
    // Not sent whole: of the 399 pages of filler, at most the few excerpts
    // the budget holds.
    std::size_t filler = 0;
    for (std::size_t at = asked.find("routine weather"); at != std::string::npos;
         at = asked.find("routine weather", at + 1))
        ++filler;
    EXPECT_LT(filler, knowledge_context::PASSAGES_ASKED);
    // The short file beside it goes whole, as before.
    EXPECT_NE(asked.find("The spare key hangs by the door."), std::string::npos);

    const std::string conversation =
        text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(read.ok) << read.error();
    const json::Value& messages = read.value["messages"];
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].count("sources"), 0u);
    const json::Value& sources = messages.back()["sources"];
    ASSERT_FALSE(sources.empty()) << messages.back().dump();
    EXPECT_EQ(sources[0]["kind"], "attachment");
    EXPECT_EQ(sources[0]["title"], "harbour.pdf");
    EXPECT_EQ(sources[0]["page"], 287);
    EXPECT_EQ(sources[0]["sourceId"], messages[0]["metadata"]["attachments"][0]["attachmentId"]);
    EXPECT_EQ(sources[0]["openTarget"], "");
    EXPECT_GT(sources[0]["characters"].get<std::int64_t>(), 0);
}

TEST_F(ChipReadCommands, ARemovedChipStopsItsRead) {
    const fs::path slow = write("slow.pdf", talix::test::slow_pdf());
    // Removed before its read reached a worker: the read stops as it begins.
    ASSERT_TRUE(call("cancel_ruvek_attachment_read", {{"readId", "chip-gone"}}).ok);
    const auto started = std::chrono::steady_clock::now();
    auto chip = call("inspect_ruvek_attachment", {{"input", {{"path", slow.string()}, {"readId", "chip-gone"}}}});
    ASSERT_TRUE(chip.ok) << chip.error();
    EXPECT_EQ(chip.value["error"], attachments::READ_STOPPED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ChipReadCommands, AFileMayBeSentAloneAndARefusedFirstTurnLeavesNoConversation) {
    const fs::path notes = write("notes.txt", "just the file");
    const std::int64_t conversations = count("SELECT COUNT(*) FROM ruvek_conversations");
    // Regression: the window made the conversation first, so a refused
    // first message left an empty one titled from it.
    auto refused = call("execute_ruvek_turn", {{"input",
                                                {{"content", std::string(100001, 'x')},
                                                 {"title", "xxxx"},
                                                 {"requestId", "req-too-long"}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Ruvek turn content exceeds 100000 characters");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversations"), conversations);

    auto alone = call("execute_ruvek_turn", {{"input",
                                              {{"content", "  "},
                                               {"title", "notes.txt"},
                                               {"requestId", "req-alone"},
                                               {"attachments", json::Value::array({{{"path", notes.string()}}})}}}});
    ASSERT_TRUE(alone.ok) << alone.error();
    settle(alone.value["run"]["runId"].get<std::string>());
    const json::Value messages = messages_of(alone);
    EXPECT_EQ(messages[0]["content"], "");
    EXPECT_EQ(messages[0]["metadata"]["attachments"].size(), 1u);
    auto summary = call("read_ruvek_conversation", {{"conversationId", alone.value["run"]["conversationId"]}});
    EXPECT_EQ(summary.value["summary"]["title"], "notes.txt") << summary.value["summary"].dump();

    auto empty = call("execute_ruvek_turn", {{"input", {{"content", " "}, {"requestId", "req-empty"}}}});
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.error(), "Ruvek turn content is required");
}

// The desktop's clipboard as the shell's reader hands it over (the window
// tests paste from the real one).
class ClipboardPasteCommands : public ChipReadCommands {
protected:
    void SetUp() override {
        ChipReadCommands::SetUp();
        attachments::set_clipboard_text_reader([this](std::size_t limit) -> Result<std::optional<std::string>> {
            std::lock_guard lock(m_clipboard_mutex);
            m_asked_limit = limit;
            if (m_clipboard_error) return fail(*m_clipboard_error);
            // As the shell's reader does, past the limit it stops and says so.
            if (m_clipboard && m_clipboard->size() > limit) return fail(std::string(TOO_LONG));
            return m_clipboard;
        });
    }
    void TearDown() override {
        attachments::set_clipboard_text_reader(nullptr);
        ChipReadCommands::TearDown();
    }
    void hold(std::optional<std::string> text, std::optional<std::string> error = std::nullopt) {
        std::lock_guard lock(m_clipboard_mutex);
        m_clipboard = std::move(text);
        m_clipboard_error = std::move(error);
    }
    Answer paste() {
        return call("inspect_ruvek_attachment", {{"input", {{"name", "pasted.txt"}, {"clipboard", true}}}});
    }

    std::size_t asked_limit() {
        std::lock_guard lock(m_clipboard_mutex);
        return m_asked_limit;
    }

    static constexpr std::string_view TOO_LONG = "The clipboard holds more than a pasted text may be.";
    std::mutex m_clipboard_mutex;
    std::optional<std::string> m_clipboard;
    std::optional<std::string> m_clipboard_error;
    std::size_t m_asked_limit = 0;
};

// Regression: a long paste went through the page, whose own read of 16 MiB
// stalled it, and was handed back to the core as base64.
TEST_F(ClipboardPasteCommands, APasteIsTextForTheComposerUntilItIsMoreThanAMessageHolds) {
    const std::string e_acute = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 100000; ++i) accented += e_acute;
    struct Case {
        const char* label;
        std::optional<std::string> clipboard;
        std::optional<std::string> reader_error;
        bool text;  // answered as text for the composer
        json::Value error;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {"a line", "Mill Street lights are out", std::nullopt, true, nullptr, 0},
        {"all a message holds", std::string(100000, 'a'), std::nullopt, true, nullptr, 0},
        // Counted in characters, not bytes: 200,000 bytes of 100,000.
        {"as many two-byte characters", accented, std::nullopt, true, nullptr, 0},
        {"nothing on the clipboard", std::nullopt, std::nullopt, true, nullptr, 0},
        {"one character more", std::string(100001, 'a'), std::nullopt, false, nullptr, 100001},
        // The clipboard is read no further than a text attachment may be.
        {"all a text file may be", std::string(1024 * 1024, 'a'), std::nullopt, false, nullptr, 1024 * 1024},
        {"a byte more", std::string(1024 * 1024 + 1, 'a'), std::nullopt, false, std::string(TOO_LONG), 0},
        {"16 MiB", std::string(16 * 1024 * 1024, 'a'), std::nullopt, false, std::string(TOO_LONG), 0},
        {"a clipboard that does not answer", std::nullopt, "The clipboard did not answer in time.", false,
         "The clipboard did not answer in time.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold(c.clipboard, c.reader_error);
        auto pasted = paste();
        ASSERT_TRUE(pasted.ok) << pasted.error();
        EXPECT_EQ(asked_limit(), attachments::TEXT_LIMIT);
        EXPECT_EQ(pasted.value["name"], "pasted.txt");
        if (c.text) {
            EXPECT_EQ(pasted.value.value("text", std::string("?")), c.clipboard.value_or(""));
            EXPECT_FALSE(pasted.value.contains("pasted"));
            continue;
        }
        EXPECT_FALSE(pasted.value.contains("text"));
        EXPECT_EQ(pasted.value["error"], c.error) << pasted.value.dump().substr(0, 300);
        EXPECT_EQ(pasted.value.contains("pasted"), c.error.is_null());
        if (c.error.is_null()) {
            EXPECT_EQ(pasted.value["kind"], "text");
            EXPECT_EQ(pasted.value["size"], c.size);
        }
    }
}

TEST_F(ClipboardPasteCommands, ALongPasteIsSentFromTheCoresReadAndSealed) {
    const std::string marker = "crane 7 of the north quay stalled at 04:12";
    std::string log;
    while (log.size() < 120000) log += "12:00:01 worker 7 retried the upload of part 42 after a timeout\n";
    log += marker + "\n";
    hold(log);
    auto chip = paste();
    ASSERT_TRUE(chip.ok) << chip.error();
    ASSERT_EQ(chip.value["error"], nullptr) << chip.value.dump().substr(0, 300);
    const std::string key = chip.value["pasted"].get<std::string>();
    // The clipboard changed since: the send takes what the chip read.
    hold("something else");
    // The chip read again (the model changed) is the same read.
    auto again = call("inspect_ruvek_attachment", {{"input", {{"name", "pasted.txt"}, {"pasted", key}}}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["size"], chip.value["size"]);

    const std::string run_id = retried({answer("Crane 7 stalled.")}, "What stalled?",
                                       json::Value::array({{{"name", "pasted.txt"}, {"pasted", key}}}));
    settle(run_id);
    EXPECT_EQ(status_of(run_id), "completed");
    const std::string conversation =
        text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(read.ok) << read.error();
    const json::Value listed = read.value["messages"][0]["metadata"]["attachments"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "pasted.txt");
    auto opened = call("read_ruvek_attachment", {{"attachmentId", listed[0]["attachmentId"]}});
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.value["text"], log);
    // Sealed at rest: no file of the workspace holds the paste in clear.
    EXPECT_EQ(files_holding(m_root, marker), std::vector<std::string>{});

    // A paste no longer held is refused by name, and nothing is sent.
    auto gone = turn(json::Value::array({{{"name", "pasted.txt"}, {"pasted", "not-a-kept-read"}}}));
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.error(), "pasted.txt: The pasted text is no longer held; remove its chip and paste it again");
}

}  // namespace attachment_commands_test
}  // namespace talix::ruvek::commands::test
