#include "memory/types/retrieval.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace talix::memory::types {
namespace retrieval_test {

using json::Value;

TEST(MemoryRetrievalRequestJson, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        Value input;
        std::string error;  // empty when it reads
        std::function<void(const MemoryRetrievalRequest&)> check = [](const MemoryRetrievalRequest&) {};
    };
    const Case cases[] = {
        {"query and scope alone", Value::array({"tea", "agent"}), "",
         [](const MemoryRetrievalRequest& r) {
             EXPECT_EQ(r.query, "tea");
             EXPECT_EQ(r.scope, MemoryScope::agent);
             EXPECT_TRUE(r.project_ids.empty() && r.thread_ids.empty() && r.kinds.empty() && r.tags.empty());
             EXPECT_FALSE(r.include_contradicted);
             EXPECT_EQ(r.limit, 0U);
             EXPECT_EQ(effective_retrieval_limit(r.limit), 1U);
         }},
        {"all eight values",
         Value::array({"tea", "owner", {"project.home"}, Value::array(), {"fact", {{"task", nullptr}}}, {"drinks"}, true, 250}),
         "",
         [](const MemoryRetrievalRequest& r) {
             EXPECT_EQ(r.kinds, (std::vector<MemoryKind>{MemoryKind::fact, MemoryKind::task}));
             EXPECT_TRUE(r.include_contradicted);
             EXPECT_EQ(effective_retrieval_limit(r.limit), 100U);
         }},
        {"query alone", Value::array({"tea"}), "invalid length 1, expected struct MemoryRetrievalRequest with 8 elements"},
        {"nine values", Value::array({"tea", "owner", Value::array(), Value::array(), Value::array(), Value::array(), false, 1, 1}),
         "invalid length 9, expected fewer elements in array"},
        {"object without scope", Value{{"query", "tea"}}, "missing field `scope`"},
        {"scope in capitals", Value{{"query", "tea"}, {"scope", "Agent"}},
         "unknown variant `Agent`, expected one of `owner`, `agent`"},
        {"unknown key", Value{{"query", "tea"}, {"scope", "agent"}, {"max", 3}},
         "unknown field `max`, expected one of `query`, `scope`, `projectIds`, `threadIds`, `kinds`, `tags`, "
         "`includeContradicted`, `limit`"},
        {"null tags", Value{{"query", "tea"}, {"scope", "agent"}, {"tags", nullptr}},
         "invalid type: null, expected a sequence"},
        {"negative limit", Value{{"query", "tea"}, {"scope", "agent"}, {"limit", -1}},
         "invalid value: integer out of range, expected a non-negative 64-bit integer"},
        {"fractional limit", Value{{"query", "tea"}, {"scope", "agent"}, {"limit", 2.5}},
         "invalid type: a floating-point number, expected a non-negative 64-bit integer"},
        {"text includeContradicted", Value{{"query", "tea"}, {"scope", "agent"}, {"includeContradicted", "yes"}},
         "invalid type: a string, expected a boolean"},
        {"a kind that is no kind", Value{{"query", "tea"}, {"scope", "agent"}, {"kinds", {"fact", 3}}},
         "invalid type: an integer, expected MemoryKind as a string or a map with a single key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_value<MemoryRetrievalRequest>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            c.check(*read);
            const std::string written = dispatcher::write_text(*read).value();
            EXPECT_EQ(dispatcher::read_text<MemoryRetrievalRequest>(written).value(), *read);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().ends_with(c.error)) << read.error();
        }
    }
    EXPECT_EQ(effective_retrieval_limit(42), 42U);
    EXPECT_EQ(effective_retrieval_limit(100), 100U);
}

TEST(MemoryRetrievalBundleJson, WritesRecordsOmittedIdsAndReceipt) {
    const MemoryRetrievalBundle bundle{
        .query = "tea",
        .scope = MemoryScope::agent,
        .agent_id = "ruvek",
        .records = {test::sample_record()},
        .omitted_memory_ids = {"memory.fact.0002"},
        .receipt = MemoryReceipt{.receipt_id = "memory-receipt.r",
                                 .action = std::string(receipt_action::retrieve),
                                 .status = std::string(receipt_status::completed),
                                 .target_id = "ruvek",
                                 .input_hash = "ab",
                                 .output_hash = "cd",
                                 .proof = {{"count", 1}},
                                 .created_at = "2024-05-01T10:00:00Z"},
        .generated_at = "2024-05-01T10:00:00Z",
    };
    const std::string text = dispatcher::write_text(bundle).value();
    EXPECT_EQ(text, R"({"query":"tea","scope":"agent","agentId":"ruvek","records":[)" +
                        std::string(test::SAMPLE_RECORD_TEXT) +
                        R"(],"omittedMemoryIds":["memory.fact.0002"],"receipt":{"receiptId":"memory-receipt.r",)"
                        R"("action":"memory.retrieve","status":"completed","targetId":"ruvek","inputHash":"ab",)"
                        R"("outputHash":"cd","proof":{"count":1},"createdAt":"2024-05-01T10:00:00Z"},)"
                        R"("generatedAt":"2024-05-01T10:00:00Z"})");
    EXPECT_EQ(dispatcher::read_text<MemoryRetrievalBundle>(text).value(), bundle);
}

TEST(AgentMemoryShareJson, WritesSevenKeys) {
    const AgentMemoryShare share{.agent_id = "ruvek",
                                 .sharing_enabled = true,
                                 .scopes = {"all", "kind:fact"},
                                 .policy_revision = 1,
                                 .updated_by_principal_id = "principal.owner",
                                 .updated_by_device_id = "device.desk",
                                 .updated_at = "2024-05-01T10:00:00Z"};
    EXPECT_EQ(dispatcher::write_text(share).value(),
              R"({"agentId":"ruvek","sharingEnabled":true,"scopes":["all","kind:fact"],"policyRevision":1,)"
              R"("updatedByPrincipalId":"principal.owner","updatedByDeviceId":"device.desk",)"
              R"("updatedAt":"2024-05-01T10:00:00Z"})");
}

TEST(MemoryPolicyMutationJson, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        Value input;
        std::string error;  // empty when it reads
    };
    const Case cases[] = {
        {"object", Value{{"sharingEnabled", true}, {"scopes", {"all"}}, {"expectedRevision", 0}}, ""},
        {"object without scopes", Value{{"sharingEnabled", false}, {"expectedRevision", 2}}, ""},
        {"array of three", Value::array({true, {"all"}, 1}), ""},
        {"scope instead of scopes", Value{{"sharingEnabled", true}, {"scope", {"all"}}, {"expectedRevision", 0}},
         "unknown field `scope`, expected one of `sharingEnabled`, `scopes`, `expectedRevision`"},
        {"array of two", Value::array({true, {"all"}}),
         "invalid length 2, expected struct MemoryPolicyMutationRequest with 3 elements"},
        {"array of four", Value::array({true, {"all"}, 1, 1}), "invalid length 4, expected fewer elements in array"},
        {"sharingEnabled as text", Value{{"sharingEnabled", "true"}, {"expectedRevision", 0}},
         "invalid type: a string, expected a boolean"},
        {"scopes null", Value{{"sharingEnabled", true}, {"scopes", nullptr}, {"expectedRevision", 0}},
         "invalid type: null, expected a sequence"},
        {"no expectedRevision", Value{{"sharingEnabled", true}}, "missing field `expectedRevision`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_value<MemoryPolicyMutationRequest>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(dispatcher::read_text<MemoryPolicyMutationRequest>(dispatcher::write_text(*read).value()).value(),
                      *read);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().ends_with(c.error)) << read.error();
        }
    }
}

TEST(PolicyScopes, NormaliseToTheFourFormsSorted) {
    struct Case {
        std::string_view name;
        std::vector<std::string> scopes;
        std::vector<std::string> expected;
        std::string_view error;
    };
    const Case cases[] = {
        {"all with a project, sorted", {"project:garden", "all"}, {"all", "project:garden"}, ""},
        {"trimmed, blanks dropped", {" kind:fact ", "", "memory:memory.fact.0001"}, {"kind:fact", "memory:memory.fact.0001"}, ""},
        {"every kind but asset", {"kind:relationship", "kind:blocker"}, {"kind:blocker", "kind:relationship"}, ""},
        {"repeat after trimming", {"all", " all "}, {}, "scope values must be unique"},
        {"kind asset", {"kind:asset"}, {}, "invalid memory policy scope: kind:asset"},
        {"kind in capitals", {"kind:Fact"}, {}, "invalid memory policy scope: kind:Fact"},
        {"memory without id", {"memory:"}, {}, "continuity policy.scope is not a valid v1 identifier"},
        {"project with a bad id", {"project:Garden"}, {}, "continuity policy.scope is not a valid v1 identifier"},
        {"no colon", {"everything"}, {}, "invalid memory policy scope: everything"},
        {"unknown prefix", {"agent:ruvek"}, {}, "invalid memory policy scope: agent:ruvek"},
        {"empty list", {}, {}, "enabled memory sharing requires at least one scope"},
        {"only blanks", {" ", ""}, {}, "enabled memory sharing requires at least one scope"},
        {"too long", {"memory:" + std::string(154, 'a')}, {}, "scope exceeds its continuity v1 limit"},
        {"a long refused scope is cut", {"zzzzzzzzzzzzzzzzzzzzzzzzzzsecret"}, {},
         "invalid memory policy scope: zzzzzzzzzzzzzzzzzzzzzzzz…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto normalized = normalize_policy_scopes(c.scopes);
        test::expect_outcome(normalized, c.error, c.expected);
    }
}

}  // namespace retrieval_test
}  // namespace talix::memory::types
