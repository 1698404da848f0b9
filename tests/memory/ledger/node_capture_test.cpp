// Tier-1 capture and the candidate write of profile facts in a real ledger.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "fixture.h"
#include "memory/ledger/reads.h"
#include "memory/node/capture.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace node_capture_test {

using node::NodeCaptureStatus;
using testing_support::LedgerFileTest;

class NodeCaptureTest : public LedgerFileTest {
protected:
    static node::NodeCaptureInput input(std::string text, std::string created_at = "2026-03-01T09:00:00.000Z",
                                        std::string message_id = "msg-1") {
        return node::NodeCaptureInput{.account_principal_id = "account.42",
                                      .origin_device_id = "device.desk",
                                      .runtime_id = "runtime.desk",
                                      .agent_id = "velmarr",
                                      .conversation_id = "conv-1",
                                      .source_kind = "talix_desktop.velmarr.user_message",
                                      .text = std::move(text),
                                      .labels = {},
                                      .created_at = std::move(created_at),
                                      .message_id = std::move(message_id),
                                      .project_id = std::nullopt};
    }

    static node::NodeMemoryCandidate tier2(std::string key, std::string value, std::string confidence) {
        auto candidate = node::NodeMemoryCandidate::deterministic(std::move(key), std::move(value), "tier2_fact");
        candidate.provenance = "tier2_provider_capture";
        candidate.confidence = std::move(confidence);
        return candidate;
    }

    MemoryStore open_fixed_store() {
        auto store = open_store();
        store.set_node_clock([] { return node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });
        return store;
    }

    static std::string stored_value(MemoryStore& store, const std::string& memory_id) {
        auto record = read_raw(store.connection(), memory_id);
        EXPECT_TRUE(record && *record);
        return record && *record ? (*record)->data.value("value", "") : "";
    }
};

TEST_F(NodeCaptureTest, CallMeSamBecomesTheRecordWithEdgeVectorAndEvent) {
    auto store = open_fixed_store();
    auto result = store.capture_node_memory(input("Call me Sam"), nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Captured);
    EXPECT_EQ(result->reason, "explicit_preferred_name");
    EXPECT_EQ(result->memory_id, "profile_fact:preferred_name");
    EXPECT_EQ(result->key, "preferred_name");

    auto record = read_raw(store.connection(), "profile_fact:preferred_name").value().value();
    EXPECT_EQ(record.title, "preferred_name: Sam");
    EXPECT_EQ(record.markdown, "Sam");
    EXPECT_EQ(record.kind, types::MemoryKind::fact);
    // The ledger keeps tags in sorted order.
    EXPECT_EQ(record.tags, (std::vector<std::string>{"key:preferred_name", "profile-fact", "talix-node"}));
    EXPECT_EQ(record.links, (std::vector<std::string>{"agent:velmarr"}));
    EXPECT_EQ(record.confidence, 0.9);
    EXPECT_EQ(record.revision, 1);
    EXPECT_EQ(record.event_id, node::profile_fact_event_id("preferred_name", "Sam", 1));
    // The message is older than the clock: the write time is the clock's.
    EXPECT_EQ(record.provenance.captured_at, "2026-03-01T09:00:00.000Z");
    EXPECT_EQ(record.updated_at, "2026-03-01T12:00:00.000Z");
    EXPECT_EQ(record.provenance.evidence_refs, (std::vector<std::string>{"msg-1"}));
    EXPECT_EQ(record.data.at("scope"), "user_global");
    EXPECT_EQ(record.data.at("rawTranscriptExcluded"), true);
    EXPECT_EQ(record.data.at("sourceMessageId"), "msg-1");
    EXPECT_TRUE(record.data.at("projectId").is_null());

    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_edges WHERE edge_type = 'agent_recorded_profile_fact'"
                        " AND from_node_id = 'agent:velmarr' AND to_node_id = 'profile_fact:preferred_name'"),
              1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_embeddings WHERE source_node_id ="
                        " 'profile_fact:preferred_name' AND is_stale = 0"),
              1);
    EXPECT_EQ(text(db, "SELECT event_id || '|' || redaction_level || '|' || created_at FROM memory_node_events"
                       " WHERE event_type = 'profile.fact.updated'"),
              record.event_id + "|standard|2026-03-01T12:00:00.000Z");

    auto again = store.capture_node_memory(input("call me sam", "2026-03-01T13:00:00Z", "msg-2"), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, NodeCaptureStatus::Skipped);
    EXPECT_EQ(again->reason, "duplicate_noop");
}

TEST_F(NodeCaptureTest, SkipsAndBlocksAreResultsLoggedOnce) {
    auto store = open_fixed_store();
    struct Case {
        std::string text;
        std::string source_kind;
        std::optional<node::NodeMemoryCandidate> candidate;  // none: capture the text
        NodeCaptureStatus status;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"INPUT MODE: voice. call me Sam", "velmarr", std::nullopt, NodeCaptureStatus::Skipped, "not_memory_worthy"},
        {"hello\nRespond for a typed chat conversation inside Ondova. call me Sam", "velmarr", std::nullopt,
         NodeCaptureStatus::Skipped, "not_memory_worthy"},
        {"the weather is nice", "velmarr", std::nullopt, NodeCaptureStatus::Skipped, "not_memory_worthy"},
        {"", "velmarr", node::NodeMemoryCandidate::deterministic("?!", "x", "r"), NodeCaptureStatus::Skipped,
         "invalid_candidate"},
        {"", "velmarr", node::NodeMemoryCandidate::deterministic("drink", " \n ", "r"), NodeCaptureStatus::Skipped,
         "invalid_candidate"},
        {"", "velmarr", tier2("preferred_name", "Sam", "high"), NodeCaptureStatus::Blocked,
         "preferred_name_requires_user_statement"},
        {"call me Sam", "agent.EXTERNAL.relay", std::nullopt, NodeCaptureStatus::Blocked,
         "preferred_name_requires_user_statement"},
        // A tier-2 candidate named like a credential, or holding one, is
        // never written either.
        {"", "velmarr", tier2("password", "hunter2", "high"), NodeCaptureStatus::Skipped, "secret_or_credential"},
        {"", "velmarr", tier2("deploy_note", "use github_pat_11AbCdEfGh0123456789xyz", "high"),
         NodeCaptureStatus::Skipped, "secret_or_credential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.reason);
        auto in = input(c.text);
        in.source_kind = c.source_kind;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto result = c.candidate ? store.write_node_candidate(in, *c.candidate, nullptr)
                                      : store.capture_node_memory(in, nullptr);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->status, c.status);
            EXPECT_EQ(result->reason, c.reason);
            EXPECT_FALSE(result->memory_id.has_value());
            EXPECT_FALSE(result->key.has_value());
        }
    }
    auto db = raw(path());
    // One event per distinct reason (same conversation and message).
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events"), 4);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_records"), 0);
    EXPECT_EQ(text(db, "SELECT payload_json FROM memory_node_events WHERE event_type = 'profile.memory.blocked'"),
              R"({"reason":"preferred_name_requires_user_statement"})");
}

TEST_F(NodeCaptureTest, DecisionsAgainstTheStoredFact) {
    auto store = open_fixed_store();
    const auto write = [&](const node::NodeMemoryCandidate& candidate, std::string created_at = "2026-03-01T09:00:00Z",
                           std::string source_kind = "talix_desktop.velmarr.user_message") {
        auto in = input("", std::move(created_at));
        in.source_kind = std::move(source_kind);
        auto result = store.write_node_candidate(in, candidate, nullptr);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(node::NodeCaptureResult{});
    };
    const auto user = [](std::string key, std::string value) {
        return node::NodeMemoryCandidate::deterministic(std::move(key), std::move(value), "user_fact");
    };

    // Tier-2 evidence against tier-2 evidence: the stronger stays.
    EXPECT_EQ(write(tier2("drink", "tea", "high")).status, NodeCaptureStatus::Captured);
    EXPECT_EQ(write(tier2("drink", "coffee", "medium")).reason, "stronger_existing_evidence_preserved");
    EXPECT_EQ(write(tier2("snack", "nuts", "medium")).status, NodeCaptureStatus::Captured);
    EXPECT_EQ(write(tier2("snack", "crisps", "high")).status, NodeCaptureStatus::Captured);
    EXPECT_EQ(stored_value(store, "profile_fact:snack"), "crisps");
    // A user statement replaces even a stronger fact, and then stays.
    EXPECT_EQ(write(user("drink", "water")).status, NodeCaptureStatus::Captured);
    EXPECT_EQ(write(tier2("drink", "juice", "high")).reason, "stronger_existing_evidence_preserved");
    // Older evidence, unless the stored time is unknown.
    EXPECT_EQ(write(user("drink", "milk"), "2026-02-01T00:00:00Z").reason, "older_evidence_preserves_current_fact");
    EXPECT_EQ(write(user("book", "Dune"), "2026-03-01T09:00:00Z", "import.source_time_unknown").status,
              NodeCaptureStatus::Captured);
    EXPECT_EQ(write(user("book", "Emma"), "2020-01-01T00:00:00Z").status, NodeCaptureStatus::Captured);
    // An unparsable time skips the time test.
    EXPECT_EQ(write(user("book", "Ulysses"), "long ago").status, NodeCaptureStatus::Captured);

    auto db = raw(path());
    exec(db, "UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'profile_fact:book'");
    EXPECT_EQ(write(user("book", "ulysses")).reason, "existing_fact_suppressed");
    exec(db, "UPDATE memory_records SET assertion_state = 'active', tombstone = 1"
             " WHERE memory_id = 'profile_fact:book'");
    EXPECT_EQ(write(user("book", "ULYSSES")).reason, "duplicate_noop");
    EXPECT_EQ(write(user("book", "Other")).reason, "existing_fact_suppressed");

    ASSERT_TRUE(store.suppress_profile_fact("Drink", true, "wrong", "account.42", "", std::nullopt,
                                            "2026-03-01T10:00:00Z"));
    EXPECT_EQ(write(user("drink", "cocoa")).reason, "user_suppressed_profile_fact");
}

TEST_F(NodeCaptureTest, ReturningToAnEarlierValueIsAppliedAndLongKeysFit) {
    // Regression: ids made of the key and the value alone exceeded 128 bytes
    // for long keys and collided when a fact returned to an earlier value.
    auto store = open_fixed_store();
    const std::vector<std::string> names{"Sam", "Samuel", "Sam"};
    std::vector<std::string> event_ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto result = store.capture_node_memory(
            input("call me " + names[i], "2026-03-01T09:00:0" + std::to_string(i) + "Z", "msg-" + std::to_string(i)),
            nullptr);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status, NodeCaptureStatus::Captured);
        auto record = read_raw(store.connection(), "profile_fact:preferred_name").value().value();
        EXPECT_EQ(record.data.at("value"), names[i]);
        EXPECT_EQ(record.revision, static_cast<std::int64_t>(i + 1));
        if (!event_ids.empty()) {
            EXPECT_EQ(record.correction_of, event_ids.back());
        }
        event_ids.push_back(record.event_id);
    }
    EXPECT_NE(event_ids[0], event_ids[2]);
    auto first = read_raw(store.connection(), "profile_fact:preferred_name").value().value();
    EXPECT_EQ(first.created_at, "2026-03-01T12:00:00.000Z");

    const std::string long_key(64, 'k');
    auto candidate = node::NodeMemoryCandidate::deterministic(long_key, "value", "long_key_fact");
    auto result = store.write_node_candidate(input(""), candidate, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Captured);
    EXPECT_LE(node::profile_fact_event_id(long_key, "value", 1).size(), 128u);
    auto long_record = read_raw(store.connection(), "profile_fact:" + long_key).value().value();
    EXPECT_EQ(long_record.data.at("key"), long_key);
    EXPECT_EQ(long_record.tags[0], "key:" + long_key.substr(0, 56));
}

TEST_F(NodeCaptureTest, LedgerRefusalsAreNeverReportedAsCaptured) {
    auto store = open_fixed_store();
    // Another record already holds the event id the write will use.
    auto squatter = testing_support::valid_record("memory.other", node::profile_fact_event_id("drink", "tea", 1));
    ASSERT_TRUE(store.write(squatter, std::nullopt));
    auto candidate = node::NodeMemoryCandidate::deterministic("drink", "tea", "drink_fact");
    auto result = store.write_node_candidate(input(""), candidate, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, NodeCaptureStatus::Skipped);
    EXPECT_EQ(result->reason, "ledger_write_not_applied");
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.fact.updated'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_edges"), 0);

    // A sealed stored fact needs the cipher: the error stops the write
    // before edge, vector and event.
    ASSERT_TRUE(store.write_node_candidate(input(""), node::NodeMemoryCandidate::deterministic("diet", "vegan", "r"),
                                           nullptr));
    exec(db, "DELETE FROM memory_node_edges; DELETE FROM memory_node_embeddings;"
             " DELETE FROM memory_node_events WHERE event_type = 'profile.fact.updated';"
             " UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'profile_fact:diet'");
    auto sealed = store.write_node_candidate(input("", "2026-03-02T00:00:00Z"),
                                             node::NodeMemoryCandidate::deterministic("diet", "keto", "r"), nullptr);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "a sealed record's new revision requires the field cipher");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_edges"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_embeddings"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.fact.updated'"), 0);
}

TEST(NodeCaptureRules, KindsConfidencesAndRuntimePrompts) {
    using types::MemoryKind;
    struct KindCase {
        std::string key;
        std::string hint;
        MemoryKind kind;
    };
    const std::vector<KindCase> kinds{
        {"preferred_name", "preferred_name", MemoryKind::fact},
        {"family_father_name", "family_father_name", MemoryKind::relationship},
        {"contact_self_email", "contact_self_email", MemoryKind::relationship},
        {"goal_0123456789", "goal_0123456789", MemoryKind::task},
        {"communication_style", "communication_style", MemoryKind::preference},
        {"x", "owned_asset", MemoryKind::entity},
        {"x", "opinion", MemoryKind::decision},
        {"user_opinion_tabs", "other", MemoryKind::decision},
        {"editor_preference", "other", MemoryKind::preference},
        {"x", "canonical_source", MemoryKind::project},
    };
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.key + " / " + c.hint);
        EXPECT_EQ(node::canonical_kind(c.key, c.hint), c.kind);
    }
    EXPECT_EQ(node::confidence_number("high"), 0.9);
    EXPECT_EQ(node::confidence_number("low"), 0.3);
    EXPECT_EQ(node::confidence_number("medium"), 0.7);
    EXPECT_EQ(node::confidence_number("HIGH"), 0.7);
    EXPECT_TRUE(node::looks_like_agent_runtime_prompt("  \n Active Selected Agent: x"));
    EXPECT_TRUE(node::looks_like_agent_runtime_prompt("x\nRespond for a live microphone conversation inside Ondova."));
    EXPECT_FALSE(node::looks_like_agent_runtime_prompt("Respond for a typed chat conversation inside Ondova."));
    EXPECT_FALSE(node::looks_like_agent_runtime_prompt("   "));
}

// The fact title "key: value" once passed the ledger's 160-byte title limit
// for long values, and the write failed with "title exceeds its maximum
// length": the title is cut on a character boundary and the value is kept.
TEST_F(NodeCaptureTest, LongFactsAreKeptWithTheirTitleCutOnACharacterBoundary) {
    auto store = open_fixed_store();
    const std::string cyrillic_goal = [] {
        std::string text;
        for (int i = 0; i < 15; ++i) text += "\u0446\u0435\u043b\u044c ";  // "цель ", 5 characters
        return text + "\u043f\u0440\u043e\u0435\u043a\u0442\u0430";  // 75 + 7 more
    }();
    struct Case {
        std::string name;
        std::string text;
        std::string value_start;
    };
    const std::vector<Case> cases{
        {"preference over 141 bytes",
         "I prefer the build workflow where every handoff names the branch, the worktree, the exact command that was "
         "run and the result, with no summary",
         "I prefer the build workflow"},
        {"goal of 82 Cyrillic characters", "My goal is " + cyrillic_goal, "\u0446\u0435\u043b\u044c"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = store.capture_node_memory(input(c.text, "2026-03-01T09:00:00.000Z", "msg-" + std::to_string(n++)),
                                                nullptr);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->status, NodeCaptureStatus::Captured) << result->reason;
        auto record = read_raw(store.connection(), *result->memory_id).value().value();
        EXPECT_LE(record.title.size(), 160u);
        EXPECT_GE(record.title.size(), 155u);
        EXPECT_TRUE(unicode::is_valid_utf8(record.title));
        const std::string value = record.data.value("value", "");
        EXPECT_TRUE(value.starts_with(c.value_start)) << value;
        EXPECT_GT(value.size() + result->key->size() + 2, 160u);
        EXPECT_TRUE(record.title.starts_with(*result->key + ": " + c.value_start));
        EXPECT_EQ(record.markdown, value);
    }
}

}  // namespace node_capture_test
}  // namespace talix::memory::ledger
