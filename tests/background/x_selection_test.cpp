// The clipboard's text read over a connection of its own, from a real X
// server (Xvfb) and a real owner of the selection (xclip, as a terminal or
// an editor holds it): what fits comes over whole, also in INCR chunks; what
// does not is refused with a sentence from the size the owner gives; an
// owner without text, none at all, or one that never answers.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background/x_selection.h"
#include "e2e/clipboard_owner.h"
#include "e2e/selection_owner.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace talix::x_selection_test {

using namespace std::chrono_literals;
using x_selection::Property;
using x_selection::TextAssembly;

constexpr std::size_t MIB = 1024 * 1024;

class XSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = test::XvfbDisplay::start();
        ASSERT_TRUE(display) << display.error();
        m_display = std::move(*display);
        auto dir = test::TempDir::create("x-selection");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    std::string file_of(const std::string& name, const std::string& bytes) {
        auto path = m_dir->write_file(name, bytes);
        return path ? path->string() : std::string();
    }
    // Whether anyone owns CLIPBOARD, asked over a connection of the test's own.
    bool owned() const {
        xcb_connection_t* c = xcb_connect(m_display->name().c_str(), nullptr);
        bool owner = false;
        if (xcb_connection_has_error(c) == 0) {
            auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
            if (atom != nullptr) {
                auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
                owner = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
                std::free(reply);
            }
            std::free(atom);
        }
        xcb_disconnect(c);
        return owner;
    }
    // An owner of `bytes` under `type`, once it holds the selection.
    std::unique_ptr<e2e::ClipboardOwner> offer(const std::string& type, const std::string& bytes) {
        auto owner = std::make_unique<e2e::ClipboardOwner>(m_display->name(), type, file_of("offered", bytes));
        if (!owner->started()) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!owned()) {
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(10ms);
        }
        return owner;
    }
    Result<std::optional<std::string>> read(std::string_view target, std::size_t limit,
                                            std::chrono::milliseconds within = 20s) {
        return x_selection::read_clipboard(m_display->name(), target, limit, std::chrono::steady_clock::now() + within);
    }

    std::optional<test::TempDir> m_dir;
    std::unique_ptr<test::XvfbDisplay> m_display;
};

TEST_F(XSelectionTest, TextThatFitsComesOverWholeAndMoreIsRefused) {
    const std::string too_long = "The clipboard holds more than the 1 MiB a pasted text may be; copy a shorter part.";
    struct Case {
        const char* label;
        std::string offered;
        std::size_t limit;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a line", "Mill Street lights \xE2\x80\x94 out since April", MIB, nullptr},
        {"a log of 200 KiB", e2e::log_text(200 * 1024), MIB, nullptr},
        {"all the limit", e2e::log_text(MIB), MIB, nullptr},
        // More than xclip puts in one property: it goes in INCR chunks.
        {"in chunks", e2e::log_text(6 * MIB), 8 * MIB, nullptr},
        {"a byte more than the limit", e2e::log_text(MIB + 1), MIB, too_long.c_str()},
        {"16 MiB", e2e::log_text(16 * MIB), MIB, too_long.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto owner = offer("UTF8_STRING", c.offered);
        ASSERT_TRUE(owner);
        auto text = read("UTF8_STRING", c.limit);
        if (c.error != nullptr) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.error);
            continue;
        }
        ASSERT_TRUE(text) << text.error();
        ASSERT_TRUE(text->has_value());
        EXPECT_EQ(text->value().size(), c.offered.size());
        EXPECT_TRUE(text->value() == c.offered);
    }
}

TEST_F(XSelectionTest, AnOwnerWithoutTheTargetOrNoOwnerHoldsNoText) {
    {
        SCOPED_TRACE("no owner");
        auto text = read("UTF8_STRING", MIB);
        ASSERT_TRUE(text) << text.error();
        EXPECT_FALSE(text->has_value());
    }
    {
        // xclip hands its bytes to a request for any target, typed as its own.
        SCOPED_TRACE("a picture only");
        auto owner = offer("image/png", "\x89PNG\r\n\x1a\n");
        ASSERT_TRUE(owner);
        auto text = read("UTF8_STRING", MIB);
        ASSERT_TRUE(text) << text.error();
        EXPECT_FALSE(text->has_value());
    }
    {
        SCOPED_TRACE("Latin-1 under STRING, as an older program offers it");
        auto owner = offer("STRING", "caf\xE9");
        ASSERT_TRUE(owner);
        auto text = read("STRING", MIB);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->value_or("?"), "caf\xE9");
    }
}

// An owner as strict as a desktop program's: the read stops where the limit
// is passed, and with the size given first no byte of a refused value crosses.
TEST_F(XSelectionTest, AStrictOwnersChunksStopAtTheLimit) {
    const std::string too_long = "The clipboard holds more than the 1 MiB a pasted text may be; copy a shorter part.";
    struct Case {
        const char* label;
        std::size_t bytes;
        bool incr_size;
        const char* error;
        std::size_t sent_at_most;
    };
    const std::vector<Case> cases = {
        {"chunks that fit", MIB - 3, true, nullptr, MIB},
        {"a size given past the limit", 16 * MIB, true, too_long.c_str(), 0},
        // The chunk that passes the limit is sent, but not read: no more is asked for.
        {"no size given", 16 * MIB, false, too_long.c_str(), MIB + 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string offered = e2e::log_text(c.bytes);
        e2e::SelectionOwner owner(
            {.display = m_display->name(), .bytes = offered, .chunk = 64 * 1024, .incr_size = c.incr_size});
        ASSERT_TRUE(owner.owns());
        auto text = read("UTF8_STRING", MIB);
        if (c.error != nullptr) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.error);
        } else {
            ASSERT_TRUE(text) << text.error();
            EXPECT_TRUE(text->value_or("") == offered);
        }
        EXPECT_LE(owner.sent(), c.sent_at_most);
        EXPECT_EQ(owner.asked(), std::vector<std::string>{"UTF8_STRING"});
    }
    {
        SCOPED_TRACE("a target it does not offer");
        e2e::SelectionOwner owner({.display = m_display->name(), .type = "image/png", .bytes = "\x89PNG\r\n\x1a\n"});
        ASSERT_TRUE(owner.owns());
        auto text = read("UTF8_STRING", MIB);
        ASSERT_TRUE(text) << text.error();
        EXPECT_FALSE(text->has_value());
        EXPECT_EQ(owner.sent(), 0u);
    }
}

TEST_F(XSelectionTest, AnOwnerThatNeverAnswersEndsAtTheDeadline) {
    auto owner = offer("UTF8_STRING", "held");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->stop());
    auto text = read("UTF8_STRING", MIB, 500ms);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "The clipboard did not answer in time.");
}

TEST(XSelectionDisplay, ADisplayThatCannotBeReachedIsASentence) {
    auto text = x_selection::read_clipboard("nowhere-such-host/unix:0", "UTF8_STRING", MIB,
                                            std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "The clipboard could not be reached; paste again.");
}

// The owner's properties as they come, put together without a server: the
// limit holds whatever sizes the owner claims.
TEST(XSelectionAssembly, ChunksArePutTogetherUpToTheLimit) {
    constexpr std::uint32_t INCR = 77;
    constexpr std::uint32_t UTF8 = 78;
    const auto incr_of = [](std::uint32_t size) {
        std::string bytes(4, '\0');
        std::memcpy(bytes.data(), &size, 4);
        return bytes;
    };
    const std::string size_8 = incr_of(8);
    const std::string size_huge = incr_of(1u << 30);
    const std::string too_long = "The clipboard holds more than the 10 bytes a pasted text may be; copy a shorter part.";
    const std::string not_text = "The clipboard's text could not be read; copy it again.";
    constexpr std::uint32_t PNG = 79;
    using Next = TextAssembly::Next;
    struct Case {
        const char* label;
        Property first;
        std::vector<Property> chunks;
        std::string text;
        std::string error;
        Next next = Next::done;
    };
    const std::vector<Case> cases = {
        {"a whole value", {UTF8, 8, "ten bytes!", 0}, {}, "ten bytes!", ""},
        {"an empty value", {UTF8, 8, "", 0}, {}, "", ""},
        {"a value past the limit", {UTF8, 8, "elevenbytes", 0}, {}, "", too_long},
        {"a value whose rest was not read", {UTF8, 8, "ab", 9}, {}, "", not_text},
        {"a value said to be huge", {UTF8, 8, "ab", 1u << 30}, {}, "", too_long},
        {"items of 16 bits", {UTF8, 16, "abcd", 0}, {}, "", not_text},
        // An owner that hands its picture to a request for text.
        {"a value of another type", {PNG, 8, "\x89PNG", 0}, {}, "", "", Next::not_offered},
        {"chunks", {INCR, 32, size_8, 0}, {{UTF8, 8, "abcd", 0}, {UTF8, 8, "efgh", 0}, {UTF8, 8, "", 0}}, "abcdefgh", ""},
        // The owner's size is a lower bound: more may come, but not past the limit.
        {"chunks past the size said", {INCR, 32, size_8, 0},
         {{UTF8, 8, "abcdef", 0}, {UTF8, 8, "ghijk", 0}, {UTF8, 8, "", 0}}, "", too_long},
        {"a size said past the limit", {INCR, 32, size_huge, 0}, {}, "", too_long},
        // xclip announces INCR without a size: only the chunks can pass the limit.
        {"an INCR without a size", {INCR, 32, "", 0}, {{UTF8, 8, "abcd", 0}, {UTF8, 8, "", 0}}, "abcd", ""},
        {"chunks past the limit after an INCR without a size", {INCR, 32, "", 0},
         {{UTF8, 8, "abcdefgh", 0}, {UTF8, 8, "ijk", 0}}, "", too_long},
        {"a chunk of 32-bit items", {INCR, 32, size_8, 0}, {{UTF8, 32, "abcd", 0}}, "", not_text},
        {"chunks of another type", {INCR, 32, size_8, 0}, {{PNG, 8, "abcd", 0}}, "", "", Next::not_offered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TextAssembly assembly(INCR, UTF8, 10);
        Result<TextAssembly::Next> more = assembly.first(c.first);
        std::size_t next = 0;
        while (more && *more == TextAssembly::Next::more && next < c.chunks.size())
            more = assembly.chunk(c.chunks[next++]);
        if (!c.error.empty()) {
            ASSERT_FALSE(more);
            EXPECT_EQ(more.error(), c.error);
            continue;
        }
        ASSERT_TRUE(more) << more.error();
        EXPECT_EQ(*more, c.next);
        EXPECT_EQ(next, c.chunks.size());
        if (c.next == Next::done) EXPECT_EQ(assembly.take(), c.text);
    }
}

}  // namespace talix::x_selection_test
