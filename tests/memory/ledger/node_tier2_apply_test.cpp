// Tier-2 candidates applied to a real ledger through the candidate write.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/ledger/reads.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace node_tier2_apply_test {

using node::NodeCaptureStatus;
using testing_support::LedgerFileTest;

class NodeTier2ApplyTest : public LedgerFileTest {
protected:
    static constexpr std::string_view NOW = "2026-03-01T12:00:00.000Z";
    const MemoryStore::Tier2Principal principal{"account.42", "device.desk", "runtime.desk"};

    static node::Tier2Message message(std::string activity, std::string role, std::optional<std::string> occurred,
                                      std::string project = "") {
        return node::Tier2Message{.activity_id = activity,
                                  .role = std::move(role),
                                  .project_id = std::move(project),
                                  .agent_id = "ruvek",
                                  .conversation_id = "conv-1",
                                  .content = "text",
                                  .occurred_at = std::move(occurred),
                                  .source_message_id = activity};
    }

    static node::Tier2ParsedCandidate candidate(std::string key, std::string value, std::string activity,
                                                double confidence = 0.9, std::string category = "preference") {
        return node::Tier2ParsedCandidate{.key = std::move(key),
                                          .value = std::move(value),
                                          .category = std::move(category),
                                          .reason = "tier2_fact",
                                          .source_activity_id = std::move(activity),
                                          .confidence = confidence,
                                          .scope = node::NodeMemoryScope::user_global};
    }

    static node::Tier2LeasedBatch batch(std::vector<node::Tier2Message> messages) {
        node::Tier2LeasedBatch out;
        out.request.messages = std::move(messages);
        return out;
    }
};

TEST_F(NodeTier2ApplyTest, SourcesScreensAndLabels) {
    auto store = open_store();
    const auto b = batch({message("msg-user", "user", "2026-03-01T12:00:00+01:00", "proj-1"),
                          message("msg-agent", "agent", "2026-03-01T11:00:00Z"),
                          message("msg-late", "user", "2026-03-01T12:01:00Z")});
    const std::vector<node::Tier2ParsedCandidate> candidates{
        candidate("tea", "Likes tea.", "msg-none"),
        candidate("agent_name", "Sam.", "msg-agent", 0.9, "identity"),
        candidate("agent_claim", "Call me Sam.", "msg-agent"),
        candidate("editor", "Uses vim.", "msg-agent", 0.8),
        candidate("shell", "Uses zsh.", "msg-user", 0.79),
        candidate("font", "Likes mono fonts.", "msg-late", 0.49),
    };
    auto results = store.apply_tier2_candidates(b, candidates, principal, NOW, nullptr);
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 3u);
    for (const auto& r : *results) EXPECT_EQ(r.status, NodeCaptureStatus::Captured) << r.reason;

    const auto record = [&](const std::string& id) { return read_raw(store.connection(), id).value().value(); };
    const auto editor = record("profile_fact:editor");
    EXPECT_EQ(editor.data.at("confidence"), "high");
    EXPECT_EQ(editor.data.at("provenance"), "agent_generated");
    EXPECT_EQ(editor.provenance.source_kind, "talix_node.tier2_provider_capture.agent_reply");
    EXPECT_EQ(editor.provenance.captured_at, "2026-03-01T11:00:00.000Z");
    const auto shell = record("profile_fact:shell");
    EXPECT_EQ(shell.data.at("confidence"), "medium");
    EXPECT_EQ(shell.data.at("provenance"), "user_derived");
    EXPECT_EQ(shell.project_id, "proj-1");
    EXPECT_EQ(shell.provenance.evidence_refs, (std::vector<std::string>{"msg-user"}));
    // The message's own offset, one hour ahead of UTC.
    EXPECT_EQ(shell.provenance.captured_at, "2026-03-01T11:00:00.000Z");
    const auto font = record("profile_fact:font");
    EXPECT_EQ(font.data.at("confidence"), "low");
    EXPECT_EQ(font.provenance.source_kind, "talix_node.tier2_provider_capture.user_message.source_time_unknown");

    // A source time unknown never replaces a stored fact.
    auto again = store.apply_tier2_candidates(batch({message("msg-x", "user", std::nullopt)}),
                                              {candidate("font", "Likes serif fonts.", "msg-x")}, principal, NOW,
                                              nullptr);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].reason, "source_time_unknown_preserves_existing_fact");
}

TEST_F(NodeTier2ApplyTest, AFailingCandidateIsLoggedAndTheRestStillApply) {
    // Regression: an error at candidate 3 of 5 used to lose candidates 3 to 5.
    auto store = open_store();
    store.set_node_clock([] { return node::parse_rfc3339(NOW).value(); });
    const auto b = batch({message("msg-1", "user", "2026-03-01T11:00:00Z")});
    ASSERT_TRUE(store.apply_tier2_candidates(b, {candidate("diet", "Vegan.", "msg-1", 0.3)}, principal, NOW, nullptr));
    auto db = raw(path());
    exec(db, "UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'profile_fact:diet'");

    auto later = batch({message("msg-2", "user", "2026-03-01T12:00:00Z")});
    const std::vector<node::Tier2ParsedCandidate> five{
        candidate("one", "First.", "msg-2"),   candidate("two", "Second.", "msg-2"),
        candidate("diet", "Keto.", "msg-2"),   candidate("four", "Fourth.", "msg-2"),
        candidate("five", "Fifth.", "msg-2"),
    };
    auto applied = store.apply_tier2_candidates(later, five, principal, NOW, nullptr);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "a sealed record's new revision requires the field cipher");
    for (const auto* key : {"one", "two", "four", "five"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM memory_records WHERE memory_id = 'profile_fact:") + key +
                                "'"),
                  1);
    }
    EXPECT_EQ(text(db, "SELECT payload_json FROM memory_node_events WHERE event_type = 'profile.memory.skipped'"),
              R"({"reason":"a sealed record's new revision requires the field cipher"})");
    EXPECT_EQ(count(db, "SELECT revision FROM memory_records WHERE memory_id = 'profile_fact:diet'"), 1);
}

}  // namespace node_tier2_apply_test
}  // namespace talix::memory::ledger
