// The facts that follow a conversation's shown line, on a real ledger file:
// read per agent with their source message, retired and brought back as
// new revisions with their events, fenced by the revision decided on, and
// a retired fact stated again in a new message captured as active; the
// phone's feed carries each revision.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "memory/node/shown_line.h"

namespace talix::memory::ledger {
namespace node_line_test {

using testing_support::LedgerFileTest;

node::NodeCaptureInput said(std::string agent, std::string text, std::string message_id, std::string at) {
    return node::NodeCaptureInput{.account_principal_id = "account.42",
                                  .origin_device_id = "device.desk",
                                  .runtime_id = "runtime.desk",
                                  .agent_id = std::move(agent),
                                  .conversation_id = "conv-1",
                                  .source_kind = "ruvek.runtime.user_message",
                                  .text = std::move(text),
                                  .labels = {},
                                  .created_at = std::move(at),
                                  .message_id = std::move(message_id),
                                  .project_id = std::nullopt};
}

class NodeLineTest : public LedgerFileTest {
protected:
    // A store whose clock reads after every time the tests give.
    MemoryStore open_clocked_store() {
        auto store = open_store();
        store.set_node_clock([] { return node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });
        return store;
    }
    static void capture(MemoryStore& store, const node::NodeCaptureInput& input) {
        auto captured = store.capture_node_memory(input, nullptr);
        ASSERT_TRUE(captured) << captured.error();
        ASSERT_EQ(captured->status, node::NodeCaptureStatus::Captured) << captured->reason;
    }
};

TEST_F(NodeLineTest, AFactIsRetiredAndBroughtBackAsRevisionsFencedByTheRevisionDecidedOn) {
    auto store = open_clocked_store();
    capture(store, said("ruvek", "Keep answers concise", "msg-1", "2026-03-01T09:00:00Z"));
    capture(store, said("velmarr", "Call me Sam", "msg-v1", "2026-03-01T09:00:00Z"));
    const auto read = [&] {
        auto facts = store.line_facts("ruvek", "conv-1");
        EXPECT_TRUE(facts) << facts.error();
        return facts.value_or(std::vector<node::LineFact>{});
    };
    // Only the agent's own facts.
    std::vector<node::LineFact> facts = read();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0], (node::LineFact{.memory_id = "profile_fact:communication_style",
                                        .key = "communication_style",
                                        .value = "Prefers concise answers.",
                                        .conversation_id = "conv-1",
                                        .source_message_id = "msg-1",
                                        .revision = 1,
                                        .active = true,
                                        .retired_by_line = false}));
    auto db = raw(path());
    const std::string first_event = text(db, "SELECT event_id FROM memory_records").value_or("-");

    const node::LineChange retire{.memory_id = "profile_fact:communication_style", .conversation_id = "conv-1",
                                  .expected_revision = 1, .retire = true};
    EXPECT_EQ(store.apply_line_change(retire, "ruvek", "2026-03-01T10:00:00Z").value(), true);
    facts = read();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_FALSE(facts[0].active);
    EXPECT_TRUE(facts[0].retired_by_line);
    EXPECT_EQ(facts[0].revision, 2);
    EXPECT_EQ(text(db, "SELECT assertion_state || ' ' || correction_of FROM memory_records"
                       " WHERE memory_id = 'profile_fact:communication_style'"),
              std::optional<std::string>("contradicted " + first_event));
    // The phone's feed carries the retirement as it carries any revision.
    std::vector<std::string> fed;
    const auto feed = store.continuity_events();
    ASSERT_TRUE(feed) << feed.error();
    for (const auto& event : *feed)
        if (event.entity_id == "profile_fact:communication_style")
            fed.push_back(std::to_string(event.revision) + " " + event.payload.data.assertion_state);
    // (Written at one clock reading here, so in no particular order.)
    std::sort(fed.begin(), fed.end());
    EXPECT_EQ(fed, (std::vector<std::string>{"1 active", "2 contradicted"}));

    // Decided on a revision that is gone: nothing written.
    const std::int64_t events = count(db, "SELECT COUNT(*) FROM memory_node_events");
    EXPECT_EQ(store.apply_line_change(retire, "ruvek", "2026-03-01T10:00:01Z").value(), false);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events"), events);
    EXPECT_EQ(read()[0].revision, 2);

    node::LineChange restore = retire;
    restore.expected_revision = 2;
    restore.retire = false;
    EXPECT_EQ(store.apply_line_change(restore, "ruvek", "2026-03-01T10:00:02Z").value(), true);
    facts = read();
    EXPECT_TRUE(facts[0].active);
    EXPECT_FALSE(facts[0].retired_by_line);
    EXPECT_EQ(facts[0].revision, 3);
}

TEST_F(NodeLineTest, ARetiredFactStatedAgainInANewMessageIsCapturedActive) {
    auto store = open_clocked_store();
    capture(store, said("ruvek", "Call me Sam", "msg-1", "2026-03-01T09:00:00Z"));
    ASSERT_TRUE(store.apply_line_change({.memory_id = "profile_fact:preferred_name", .conversation_id = "conv-1",
                                         .expected_revision = 1, .retire = true},
                                        "ruvek", "2026-03-01T10:00:00Z"));
    auto again = store.capture_node_memory(said("ruvek", "call me Sam", "msg-3", "2026-03-01T11:00:00Z"), nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, node::NodeCaptureStatus::Captured);
    const auto facts = store.line_facts("ruvek", "conv-1").value();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_TRUE(facts[0].active);
    EXPECT_EQ(facts[0].source_message_id, "msg-3");
}

// A conversation reads only the facts it is the source of now: another
// conversation's are not its own, and a fact stated again elsewhere moves
// there with its source.
TEST_F(NodeLineTest, AConversationReadsOnlyTheFactsItIsTheSourceOf) {
    auto store = open_clocked_store();
    const auto in = [](std::string conversation, node::NodeCaptureInput input) {
        input.conversation_id = std::move(conversation);
        return input;
    };
    capture(store, said("ruvek", "Call me Sam", "msg-1", "2026-03-01T09:00:00Z"));
    capture(store, in("conv-2", said("ruvek", "Keep answers concise", "msg-2", "2026-03-01T09:01:00Z")));
    const auto ids = [&](std::string_view conversation) {
        std::vector<std::string> out;
        auto facts = store.line_facts("ruvek", conversation);
        EXPECT_TRUE(facts) << facts.error();
        for (const node::LineFact& fact : facts.value_or(std::vector<node::LineFact>{})) {
            EXPECT_EQ(fact.conversation_id, conversation);
            out.push_back(fact.source_message_id);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids("conv-1"), (std::vector<std::string>{"msg-1"}));
    EXPECT_EQ(ids("conv-2"), (std::vector<std::string>{"msg-2"}));
    EXPECT_TRUE(ids("conv-3").empty());

    capture(store, in("conv-2", said("ruvek", "Call me Alex", "msg-3", "2026-03-01T09:02:00Z")));
    EXPECT_TRUE(ids("conv-1").empty());
    EXPECT_EQ(ids("conv-2"), (std::vector<std::string>{"msg-2", "msg-3"}));
}

}  // namespace node_line_test
}  // namespace talix::memory::ledger
