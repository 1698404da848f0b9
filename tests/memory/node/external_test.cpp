// The strict gate for preferences outside agents relay: detection over a
// table of messages, the echo test against an injected context, and capture
// into a real ledger, where a relayed preference reaches only the relaying
// agent's cards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/ledger/reads.h"
#include "memory/node/external.h"
#include "memory/node/text_safety.h"
#include "store_fixture.h"

namespace talix::memory::node {
namespace external_test {

struct GateCase {
    std::string text;
    std::string key;  // empty: no candidate
};

TEST(ExternalGate, DecidesEachMessageOfTheTable) {
    const std::string long_sentence = "I prefer concise answers" + std::string(136, 'x') + ".";
    ASSERT_EQ(long_sentence.size(), 161u);
    const std::vector<GateCase> cases = {
        {"I prefer concise answers.", "communication_style"},
        {"  I prefer concise answers.  ", "communication_style"},
        {"Keep every reply concise.", "communication_style"},
        {"Keep replies concise.", ""},  // "replies" does not contain "reply"
        {"I prefer to use a separate worktree per project.", "workflow_preference"},
        {"Use the build script before every handoff!", "workflow_preference"},
        {"I like the neon green theme.", "design_preference"},
        {"I like cats.", ""},
        {"i prefer concise answers.", ""},
        {"I prefer concise answers", ""},
        {"\"I prefer concise answers.\"", ""},
        {"'I prefer concise answers.'", ""},
        {"\u201CI prefer concise answers.\u201D", ""},
        {"\u2018I prefer concise answers.\u2019", ""},
        {long_sentence, ""},
        {"2. Keep answers concise.", "communication_style"},
        {"42 is fine. I prefer concise answers.", ""},
        {"\u00C9cris des r\u00E9ponses concise answer.", "communication_style"},  // upper-case non-ASCII first letter
        {"\u00E9cris des r\u00E9ponses concise answer.", ""},
        {"12345.", ""},
        {"", ""},
        {"   ", ""},
        {"Ok.", ""},
        {"I prefer concise answers (from velmarr chat).", ""},
        {"I prefer concise answers; high confidence).", ""},
        {"I prefer concise answers | always.", ""},
        {"I prefer concise answers ```code```.", ""},
        {"I prefer concise answers, see https://example.com/a.", ""},
        {"My name is Maya.", ""},
        {"I prefer a concise answer. My name is Maya.", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const auto candidate = detect_external_agent_capture_candidate(row.text, {});
        if (row.key.empty()) {
            EXPECT_FALSE(candidate) << candidate->key;
            continue;
        }
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->key, row.key);
        EXPECT_EQ(candidate->kind, row.key);
        EXPECT_EQ(candidate->value, normalize_memory_text(row.text));
        EXPECT_EQ(candidate->confidence, "medium");
        EXPECT_EQ(candidate->provenance, "agent_generated");
        EXPECT_EQ(candidate->source_agent, "external_agent");
        EXPECT_EQ(candidate->reason, "external_agent_distilled");
        EXPECT_FALSE(candidate->source_activity_id);
        EXPECT_EQ(candidate->scope, NodeMemoryScope::agent_scoped);
    }
}

TEST(ExternalGate, EchoOfTheInjectedContextIsMoreThanSixtyPercentOfItsWords) {
    const std::vector<std::string> context = {"User prefers concise answers."};
    struct EchoCase {
        std::string text;
        std::vector<std::string> context;
        bool echo;
    };
    const std::vector<EchoCase> cases = {
        {"Prefers concise answers, always.", context, true},     // 3 of 4
        {"Concise, always.", context, false},                    // 1 of 2
        {"Prefers concise answers, always.", {}, false},         // no context, no test
        {"Concise answers, always!", context, true},             // 2 of 3
        {"Concise answers, always, weekly.", context, false},    // 2 of 4
        {"Be it so.", context, false},                           // no word of three bytes
        {"CONCISE ANSWERS always", {"user PREFERS", "concise answers"}, true},  // ASCII case ignored, joined
        {"Conciseness counts.", {"concise"}, false},             // the context must hold the word
        {"Answ\u00E9r precise.", {"answ\u00E9r precise"}, true},  // non-ASCII letters join a word
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(echoes_injected_context(row.text, row.context), row.echo);
    }
    EXPECT_FALSE(detect_external_agent_capture_candidate("Prefers concise answers, always.", context));
    const auto passes = detect_external_agent_capture_candidate("I prefer concise answers, in every reply.", {"Velmarr"});
    ASSERT_TRUE(passes);
    EXPECT_EQ(passes->key, "communication_style");
}

class ExternalCaptureTest : public testing_support::NodeStoreTest {
protected:
    static NodeCaptureInput input(std::string text, std::string agent = "claude-code", std::string message = "msg-1") {
        return NodeCaptureInput{.account_principal_id = "account.42",
                                .origin_device_id = "device.desk",
                                .runtime_id = "runtime.desk",
                                .agent_id = std::move(agent),
                                .conversation_id = "conv-ext",
                                .source_kind = "talix_node.external_agent_key",
                                .text = std::move(text),
                                .labels = {},
                                .created_at = "2026-03-01T11:00:00.000Z",
                                .message_id = std::move(message),
                                .project_id = std::nullopt};
    }

    static ContextCardRequest card_for(std::string agent) {
        ContextCardRequest r;
        r.agent_id = std::move(agent);
        r.agent_name = r.agent_id;
        r.runtime_kind = "native_velmarr_codex";
        r.conversation_id = "conv-card";
        r.source_message_id = "msg-card";
        r.query = "How concise should the answers be?";
        r.provider_source = "local_talix_node";
        r.provider_compute_status = "local_only";
        r.provider_compute_model = "none";
        r.occurred_at = "2026-03-01T12:00:00Z";
        return r;
    }
};

TEST_F(ExternalCaptureTest, RelayedPreferenceIsStoredForThePostingAgentOnly) {
    auto result = store().capture_external_node_memory(input("I prefer concise answers."), nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Captured);
    EXPECT_EQ(result->reason, "external_agent_distilled");
    EXPECT_EQ(result->memory_id, "profile_fact:communication_style");

    auto record = ledger::read_raw(store().connection(), "profile_fact:communication_style").value().value();
    EXPECT_EQ(record.data.at("value"), "I prefer concise answers.");
    EXPECT_EQ(record.data.at("sourceAgent"), "claude-code");
    EXPECT_EQ(record.data.at("scope"), "agent_scoped");
    EXPECT_EQ(record.data.at("provenance"), "agent_generated");
    EXPECT_EQ(record.data.at("confidence"), "medium");
    EXPECT_EQ(record.data.at("sourceKind"), "talix_node.external_agent_key");
    EXPECT_EQ(record.confidence, 0.7);
    EXPECT_EQ(record.kind, types::MemoryKind::preference);

    // Another agent's card leaves it out as out of scope; the posting
    // agent's card (under any spelling of its name) does not.
    for (const std::string agent : {"velmarr", "ruvek", "claude"}) {
        SCOPED_TRACE(agent);
        auto card = store().build_context_card(card_for(agent));
        ASSERT_TRUE(card) << card.error();
        ASSERT_EQ(card->rejected.size(), 1u);
        EXPECT_EQ(card->rejected[0].rejection_reason, "scope_excluded");
        EXPECT_TRUE(card->selected.empty());
        EXPECT_EQ(card->card.find("concise"), std::string::npos);
    }
    for (const std::string agent : {"claude-code", "Claude Code", "CLAUDE_CODE"}) {
        SCOPED_TRACE(agent);
        auto card = store().build_context_card(card_for(agent));
        ASSERT_TRUE(card) << card.error();
        for (const auto& rejected : card->rejected) EXPECT_NE(rejected.rejection_reason, "scope_excluded");
        ASSERT_EQ(card->selected.size(), 1u);
        EXPECT_NE(card->card.find("I prefer concise answers."), std::string::npos) << card->card;
    }
}

TEST_F(ExternalCaptureTest, RejectedMessagesAreOneSkipEventEach) {
    const std::vector<std::string> rejected = {"Keep replies concise.", "My name is Maya.", "i prefer concise answers.",
                                               "Call me Sam"};
    for (const auto& message : rejected) {
        SCOPED_TRACE(message);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto result = store().capture_external_node_memory(input(message, "claude-code", "msg-" + message), nullptr);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, (NodeCaptureResult{.reason = "external_tier1b_gate_rejected",
                                                  .memory_id = std::nullopt,
                                                  .key = std::nullopt,
                                                  .status = NodeCaptureStatus::Skipped}));
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.memory.skipped'"
                    " AND json_extract(payload_json, '$.reason') = 'external_tier1b_gate_rejected'"),
              static_cast<std::int64_t>(rejected.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_records"), 0);
}

TEST_F(ExternalCaptureTest, InjectedContextLabelsRejectAnEcho) {
    auto echo = input("Prefers concise answers, always.");
    echo.labels = {"User prefers concise answers."};
    auto result = store().capture_external_node_memory(echo, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Skipped);
    EXPECT_EQ(result->reason, "external_tier1b_gate_rejected");
}

TEST_F(ExternalCaptureTest, RelayedPreferenceDoesNotReplaceWhatTheUserStated) {
    auto stated = NodeMemoryCandidate::deterministic("communication_style", "Short answers, please.", "user_said");
    auto user_input = input("Short answers, please.", "velmarr", "msg-user");
    user_input.source_kind = "talix_desktop.velmarr.user_message";
    user_input.created_at = "2026-03-01T10:00:00.000Z";
    ASSERT_EQ(store().write_node_candidate(user_input, stated, nullptr).value().status, NodeCaptureStatus::Captured);

    auto result = store().capture_external_node_memory(input("I prefer concise answers."), nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Skipped);
    EXPECT_EQ(result->reason, "stronger_existing_evidence_preserved");
    auto record = ledger::read_raw(store().connection(), "profile_fact:communication_style").value().value();
    EXPECT_EQ(record.data.at("value"), "Short answers, please.");
    EXPECT_EQ(record.revision, 1);
}

}  // namespace external_test
}  // namespace talix::memory::node
