// Which facts a conversation's shown line retires or brings back: a fact
// stays while its own message is shown or another shown message states it
// (in any ASCII case, as the capture's duplicate test reads it); one the
// line retired comes back the same ways; one retired otherwise (the owner's
// decision) is never brought back by the line. The shown messages are read
// only when a fact's own message is not shown, and then once.
#include <gtest/gtest.h>

#include "memory/node/shown_line.h"

namespace talix::memory::node {
namespace shown_line_test {

LineFact fact(std::string key, std::string value, std::string source, bool active, bool by_line = false) {
    return {.memory_id = "profile_fact:" + key,
            .key = std::move(key),
            .value = std::move(value),
            .conversation_id = "conv-1",
            .source_message_id = std::move(source),
            .revision = 3,
            .active = active,
            .retired_by_line = by_line};
}

TEST(ShownLineTest, FactsFollowTheMessagesTheLineShows) {
    const LineFact name = fact("preferred_name", "Sam", "m1", true);
    struct Case {
        const char* name;
        LineFact fact;
        std::set<std::string> shown_ids;
        std::vector<ShownUserMessage> shown;
        std::vector<LineChange> changes;
        int reads;
    };
    const std::vector<Case> cases = {
        {"its message shown", name, {"m1"}, {}, {}, 0},
        {"its message gone", name, {"m2"}, {{"m2", "What time is it?"}},
         {{.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1", .expected_revision = 3,
           .retire = true}},
         1},
        {"gone, but a shown message states it in another case", name, {"m2"}, {{"m2", "call me sam"}}, {}, 1},
        {"gone, and a shown message states another value", name, {"m2"}, {{"m2", "Call me Alex"}},
         {{.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1", .expected_revision = 3,
           .retire = true}},
         1},
        {"gone, and only an agent's prompt states it", name, {"m2"},
         {{"m2", "input mode: typed\nCall me Sam"}},
         {{.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1", .expected_revision = 3,
           .retire = true}},
         1},
        {"retired by the line, its message shown again", fact("preferred_name", "Sam", "m1", false, true), {"m1"},
         {},
         {{.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1", .expected_revision = 3,
           .retire = false}},
         0},
        {"retired by the line, stated again by a shown message", fact("preferred_name", "Sam", "m1", false, true),
         {"m2"}, {{"m2", "Call me Sam"}},
         {{.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1", .expected_revision = 3,
           .retire = false}},
         1},
        {"retired by the line and still not shown", fact("preferred_name", "Sam", "m1", false, true), {"m2"},
         {{"m2", "Hello"}}, {}, 1},
        {"retired otherwise, its message shown", fact("preferred_name", "Sam", "m1", false, false), {"m1"}, {}, {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        auto changes = line_changes({c.fact}, c.shown_ids, [&]() -> Result<std::vector<ShownUserMessage>> {
            ++reads;
            return c.shown;
        });
        ASSERT_TRUE(changes) << changes.error();
        EXPECT_EQ(*changes, c.changes);
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(ShownLineTest, TheShownMessagesAreReadOnceAndTheirFailureIsReturned) {
    const std::vector<LineFact> facts = {fact("preferred_name", "Sam", "m1", true),
                                         fact("communication_style", "Prefers concise answers.", "m1", true)};
    int reads = 0;
    auto changes = line_changes(facts, {"m2"}, [&]() -> Result<std::vector<ShownUserMessage>> {
        ++reads;
        return std::vector<ShownUserMessage>{{"m2", "Keep answers concise"}};
    });
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ((*changes)[0].memory_id, "profile_fact:preferred_name");

    auto refused = line_changes(facts, {"m2"}, []() -> Result<std::vector<ShownUserMessage>> {
        return fail("Unable to load Ruvek message: disk I/O error");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to load Ruvek message: disk I/O error");
}

}  // namespace shown_line_test
}  // namespace talix::memory::node
