// The memory.read argument rules, the result check, the provider's
// projection, the bundle conversion and the production service's reads
// through the memory facade over a real ledger: for its own account, and
// refused once memory is bound to another account or none.
#include <gtest/gtest.h>

#include "memory/commands/records.h"
#include "memory/commands/local_state.h"
#include "memory/types/retrieval.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::ruvek::tools {
namespace memory_provider_test {

json::Value j(const char* text) { return json::parse_strict(text).value(); }

CanonicalMemoryReadResult valid_result(const std::string& query, std::size_t records) {
    CanonicalMemoryReadResult out;
    out.query = query;
    out.scope = "agent";
    out.agent_id = "ruvek";
    for (std::size_t i = 0; i < records; ++i)
        out.records.push_back({.memory_id = "m" + std::to_string(i), .kind = "fact", .title = "t", .excerpt = "e",
                               .tags = {}, .project_id = std::nullopt, .revision = 1, .content_hash = "h",
                               .updated_at = "2026-01-01T00:00:00Z"});
    out.receipt = {.receipt_id = "r", .action = "memory.retrieve", .status = "completed", .input_hash = std::nullopt,
                   .output_hash = std::nullopt, .proof = json::Value::object(), .created_at = "2026-01-01T00:00:00Z"};
    out.generated_at = "2026-01-01T00:00:00Z";
    return out;
}

TEST(MemoryReadArgumentsTest, QueriesAreTrimmedBoundedAndFreeOfWildcards) {
    const std::string wildcard = "memory.read wildcard or empty-term queries are not allowed";
    const std::string empty = "memory.read requires a non-empty query";
    struct Case {
        std::string name;
        json::Value arguments;
        std::string error;  // empty: accepted
        std::string query;
    };
    const std::vector<Case> cases = {
        {"array holding a query", j(R"(["tea"])"), "memory.read arguments must be a JSON object", ""},
        {"missing query", j(R"({})"), empty, ""},
        {"query not a text", j(R"({"query":5})"), empty, ""},
        {"spaces only", j(R"({"query":" \u2003 "})"), empty, ""},
        {"600 characters with spaces around", {{"query", "  " + std::string(600, 'a') + "\n"}}, "",
         std::string(600, 'a')},
        {"601 characters", {{"query", std::string(601, 'a')}}, "memory.read query exceeds 600 characters", ""},
        {"600 characters of two bytes", {{"query", [] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
             return s;
         }()}}, "", ""},
        {"single asterisk", j(R"({"query":"*"})"), wildcard, ""},
        {"percent between letters", j(R"({"query":"a%b"})"), wildcard, ""},
        {"ends with a question mark", j(R"({"query":"tea?"})"), wildcard, ""},
        {"two hyphens", j(R"({"query":"--"})"), wildcard, ""},
        {"accented word and a digit", j(R"({"query":" caf\u00e9 7 "})"), "", "caf\u00e9 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = memory_request_from_tool_arguments(c.arguments);
        if (!c.error.empty()) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), c.error);
            continue;
        }
        ASSERT_TRUE(request) << request.error();
        if (!c.query.empty()) {
            EXPECT_EQ(request->query, c.query);
        }
        EXPECT_EQ(request->scope, "agent");
        EXPECT_EQ(request->agent_id, "ruvek");
    }
}

TEST(MemoryReadArgumentsTest, MaxResultsIsClampedAndNeverAnError) {
    const std::vector<std::pair<const char*, std::uint64_t>> cases = {
        {R"({"query":"tea","maxResults":0})", 1},    {R"({"query":"tea","maxResults":9})", 8},
        {R"({"query":"tea","maxResults":-3})", 4},   {R"({"query":"tea","maxResults":2.5})", 4},
        {R"({"query":"tea","maxResults":"5"})", 4},  {R"({"query":"tea"})", 4},
        {R"({"query":"tea","maxResults":3})", 3},    {R"({"query":"tea","maxResults":null})", 4},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto request = memory_request_from_tool_arguments(j(text));
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->max_results, expected);
    }
    // The command's input follows the same rules and sentences.
    auto from_input = canonical_request_from_input({.query = "  tea ", .max_results = 0});
    ASSERT_TRUE(from_input);
    EXPECT_EQ(from_input->query, "tea");
    EXPECT_EQ(from_input->max_results, 1u);
    auto refused = canonical_request_from_input({.query = "%", .max_results = std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "memory.read wildcard or empty-term queries are not allowed");
}

TEST(MemoryResultTest, ResultsThatDoNotAnswerTheRequestAreRefused) {
    const CanonicalMemoryReadRequest request{.query = "tea", .scope = "agent", .agent_id = "ruvek", .max_results = 3};
    struct Case {
        std::string name;
        std::function<void(CanonicalMemoryReadResult&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, ""},
        {"wrong agent", [](auto& r) { r.agent_id = "other"; }, "Canonical memory returned the wrong principal scope"},
        {"wrong scope", [](auto& r) { r.scope = "owner"; }, "Canonical memory returned the wrong principal scope"},
        {"other query", [](auto& r) { r.query = "tea "; }, "Canonical memory returned a mismatched query"},
        {"four records for three", [](auto& r) { r.records.push_back(r.records[0]); },
         "Canonical memory exceeded the requested record limit"},
        {"other action", [](auto& r) { r.receipt.action = "memory.write"; },
         "Canonical memory did not return a completed retrieval receipt"},
        {"blank id", [](auto& r) { r.records[1].memory_id = " "; },
         "Canonical memory returned an unsafe record projection"},
        {"blank hash", [](auto& r) { r.records[0].content_hash = ""; },
         "Canonical memory returned an unsafe record projection"},
        {"4000 wide characters", [](auto& r) {
             r.records[0].excerpt.clear();
             for (int i = 0; i < 4000; ++i) r.records[0].excerpt += "\xe2\x82\xac";
         }, ""},
        {"4001 characters", [](auto& r) { r.records[0].excerpt = std::string(4001, 'x'); },
         "Canonical memory returned an unsafe record projection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = valid_result("tea", 3);
        c.change(result);
        auto checked = validate_canonical_memory_result(request, result);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(MemoryResultTest, ProjectionKeepsFiveKeysAndEveryRecordKey) {
    auto result = valid_result("tea", 1);
    result.omitted_memory_ids = {"hidden"};
    const auto projected = provider_memory_projection(result);
    EXPECT_EQ(projected.dump(),
              R"({"agentId":"ruvek","generatedAt":"2026-01-01T00:00:00Z","query":"tea","records":[{"contentHash":"h",)"
              R"("excerpt":"e","kind":"fact","memoryId":"m0","projectId":null,"revision":1,"tags":[],"title":"t",)"
              R"("updatedAt":"2026-01-01T00:00:00Z"}],"scope":"agent"})");
    const auto empty = provider_memory_projection(valid_result("tea", 0));
    EXPECT_EQ(empty["records"], json::Value::array());
    // The whole result keeps its declared order, absent values as null.
    const auto whole = to_json(result);
    std::vector<std::string> keys;
    for (const auto& [key, value] : whole.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"query", "scope", "agentId", "records", "omittedMemoryIds", "receipt",
                                              "generatedAt"}));
    EXPECT_TRUE(whole["receipt"]["inputHash"].is_null());
}

TEST(MemoryResultTest, BundleRecordsBecomeProjectionsWithBoundedExcerpts) {
    memory::types::MemoryRetrievalBundle bundle;
    bundle.query = "tea";
    bundle.agent_id = "ruvek";
    bundle.generated_at = "2026-01-01T00:00:00Z";
    bundle.omitted_memory_ids = {"x"};
    bundle.receipt.receipt_id = "r1";
    bundle.receipt.action = "memory.retrieve";
    bundle.receipt.status = "completed";
    bundle.receipt.target_id = "target";
    bundle.receipt.proof = json::Value::object();
    memory::types::MemoryRecord record;
    record.memory_id = "m1";
    record.kind = memory::types::MemoryKind::fact;
    record.title = "Tea";
    record.markdown = std::string(10000, 'x');
    record.tags = {"drinks"};
    record.revision = 4;
    record.content_hash = "hash";
    record.updated_at = "2026-01-01T00:00:00Z";
    bundle.records.push_back(record);

    const auto result = canonical_result_from_bundle(bundle);
    EXPECT_EQ(result.scope, "agent");
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].excerpt, std::string(4000, 'x'));
    EXPECT_EQ(result.records[0].kind, "fact");
    EXPECT_EQ(result.records[0].revision, 4);
    EXPECT_EQ(result.receipt.receipt_id, "r1");
    EXPECT_EQ(result.omitted_memory_ids, std::vector<std::string>{"x"});
    const CanonicalMemoryReadRequest request{.query = "tea", .scope = "agent", .agent_id = "ruvek", .max_results = 4};
    EXPECT_TRUE(validate_canonical_memory_result(request, result));
}

TEST(MemoryServiceTest, ReadsFailClosedWhileMemoryHasNoSession) {
    ActiveAccountCanonicalMemoryService service(nullptr, "account.3");
    auto read = service.retrieve({.query = "tea", .scope = "agent", .agent_id = "ruvek", .max_results = 4});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "Canonical TALIX Node memory denied or failed: memory authorization denied: no active authenticated "
              "Corvantis account");
    auto other = service.retrieve({.query = "tea", .scope = "owner", .agent_id = "ruvek", .max_results = 4});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Canonical memory request has the wrong principal scope");
}

using MemoryServiceOverFacade = memory::commands::test::LocalMemoryState;

TEST_F(MemoryServiceOverFacade, ReadsTheServicesAccountAndIsRefusedAfterAnAccountChange) {
    namespace mc = memory::commands;
    activate(3);
    ASSERT_TRUE(mc::set_memory_agent_share(*m_state, {.sharing_enabled = true, .scopes = {"all"}, .expected_revision = 0}));
    memory::types::MemoryRecordMutation fact;
    fact.title = "Prefers jasmine tea";
    fact.markdown = std::string(4100, 'j');
    fact.field_classification = memory::types::MemoryFieldClassification::standard;
    ASSERT_TRUE(mc::write_memory_record(*m_state, fact));

    ActiveAccountCanonicalMemoryService service(m_state, "account.3");
    const CanonicalMemoryReadRequest request{.query = "jasmine tea", .scope = "agent", .agent_id = "ruvek",
                                             .max_results = 4};
    auto read = service.retrieve(request);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->records.size(), 1u);
    EXPECT_EQ(read->records[0].title, "Prefers jasmine tea");
    EXPECT_EQ(read->records[0].excerpt, std::string(4000, 'j'));
    EXPECT_TRUE(validate_canonical_memory_result(request, *read));

    activate(4);
    auto other = service.retrieve(request);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Canonical TALIX Node memory denied or failed: " +
                                 std::string(mc::CAPTURED_ACCOUNT_MISMATCH));
    ASSERT_TRUE(m_state->clear_account());
    auto none = service.retrieve(request);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Canonical TALIX Node memory denied or failed: " + std::string(mc::NO_ACTIVE_ACCOUNT));
}

}  // namespace memory_provider_test
}  // namespace talix::ruvek::tools
