// Agent retrieval over a real database file: filters, terms, scores, the
// limit and its omitted ids, the receipt and its hashes, the refusals, and
// two identical retrievals in one instant.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/retrieval.h"

namespace talix::memory::ledger {
namespace retrieval_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::MemoryRecord;
using types::MemoryRetrievalRequest;

const types::MemoryAuthenticatedPrincipal OWNER{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};
const types::MemoryAuthenticatedPrincipal AGENT{"agent.ruvek", "device.desk", "runtime.desktop", "ruvek", true};
constexpr std::string_view NOW = "2025-06-01T00:00:00Z";

class RetrievalTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;
    int m_written = 0;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
        ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"all"}, 0}, NOW));
    }

    void add(const std::string& id, const std::function<void(MemoryRecord&)>& change) {
        MemoryRecord record = valid_record(id, "event." + id);
        change(record);
        auto written = m_store->write(record, std::nullopt);
        ASSERT_TRUE(written) << written.error();
        ++m_written;
    }

    std::vector<std::string> ids(const types::MemoryRetrievalBundle& bundle) {
        std::vector<std::string> out;
        for (const auto& record : bundle.records) out.push_back(record.memory_id);
        return out;
    }

    types::MemoryRetrievalBundle retrieve(const MemoryRetrievalRequest& request) {
        auto bundle = m_store->retrieve(AGENT, request, NOW);
        EXPECT_TRUE(bundle) << bundle.error();
        return bundle.value_or(types::MemoryRetrievalBundle{});
    }
};

TEST(RetrievalTerms, QueryTermsAreDistinctLowerCasedPieces) {
    EXPECT_EQ(normalize_query("TEA Tea tea"), std::vector<std::string>{"tea"});
    EXPECT_EQ(normalize_query(" \t\u3000 "), std::vector<std::string>{});
    EXPECT_EQ(normalize_query("Zebra\u00a0apple  \xc3\x89T\xc3\x89"),
              (std::vector<std::string>{"apple", "zebra", "\xc3\xa9t\xc3\xa9"}));
    MemoryRecord record = valid_record();
    record.title = "Green Tea";
    record.markdown = "tea at noon";
    record.tags = {"Tea", "drinks"};
    record.links = {"memory.linked"};
    EXPECT_EQ(retrieval_score(record, {"tea"}), 8u);
    EXPECT_EQ(retrieval_score(record, {"drinks", "noon"}), 4u);
    EXPECT_EQ(retrieval_score(record, {"linked"}), 0u);
    EXPECT_EQ(retrieval_score(record, {}), 0u);
    MemoryRetrievalRequest request;
    EXPECT_TRUE(record_matches(record, request, {"linked"}));
    EXPECT_FALSE(record_matches(record, request, {"coffee"}));
    request.tags = {"tea"};
    EXPECT_FALSE(record_matches(record, request, {}));
    request.tags = {"Tea"};
    EXPECT_TRUE(record_matches(record, request, {}));

    struct Case {
        MemoryRetrievalRequest request;
        std::string error;
    };
    MemoryRetrievalRequest bad_project;
    bad_project.project_ids = {"P"};
    MemoryRetrievalRequest bad_thread;
    bad_thread.thread_ids = {"t"};
    MemoryRetrievalRequest long_tag;
    long_tag.tags = {std::string(61, 'x')};
    MemoryRetrievalRequest empty_tag;
    empty_tag.tags = {""};
    MemoryRetrievalRequest tag_60;
    tag_60.tags = {std::string(60, 'x')};
    for (const Case& c : std::vector<Case>{{bad_project, "continuity retrieval.projectId is not a valid v1 identifier"},
                                           {bad_thread, "continuity retrieval.threadId is not a valid v1 identifier"},
                                           {long_tag, "retrieval tags violate continuity v1 limits"},
                                           {empty_tag, "retrieval tags violate continuity v1 limits"},
                                           {tag_60, ""}}) {
        SCOPED_TRACE(c.error);
        auto checked = validate_retrieval_request(c.request);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST_F(RetrievalTest, RanksFiltersAndLimitsSharedRecords) {
    add("memory.title", [](auto& r) { r.title = "Tea ritual"; });
    add("memory.tag", [](auto& r) {
        r.title = "Morning";
        r.tags = {"tea"};
    });
    add("memory.body.new", [](auto& r) {
        r.title = "Note";
        r.markdown = "tea";
        r.updated_at = "2025-05-03T00:00:00Z";
    });
    add("memory.body.old", [](auto& r) {
        r.title = "Note";
        r.markdown = "tea";
    });
    add("memory.contradicted", [](auto& r) {
        r.title = "Tea";
        r.assertion_state = types::MemoryAssertionState::contradicted;
    });
    add("memory.suppressed", [](auto& r) {
        r.title = "Tea";
        r.assertion_state = types::MemoryAssertionState::suppressed;
    });
    add("memory.dead", [](auto& r) {
        r.title = "Tea";
        r.tombstone = true;
    });
    add("memory.coffee", [](auto& r) {
        r.title = "Coffee";
        r.markdown = "Black";
    });

    MemoryRetrievalRequest request;
    request.query = "TEA";
    request.scope = types::MemoryScope::agent;
    request.limit = 3;
    const auto bundle = retrieve(request);
    EXPECT_EQ(ids(bundle), (std::vector<std::string>{"memory.title", "memory.tag", "memory.body.new"}));
    EXPECT_EQ(bundle.omitted_memory_ids, std::vector<std::string>{"memory.body.old"});
    EXPECT_EQ(bundle.agent_id, "ruvek");
    EXPECT_EQ(bundle.receipt.action, "memory.retrieve");
    EXPECT_EQ(bundle.receipt.status, "completed");
    EXPECT_EQ(bundle.receipt.proof, json::Value::parse(R"({"omittedCount":1,"recordCount":3,"scope":"agent"})"));
    EXPECT_EQ(bundle.receipt.output_hash,
              hash_json(json::Value::parse(R"({"memoryIds":["memory.title","memory.tag","memory.body.new"]})")).value());
    EXPECT_EQ(bundle.receipt.input_hash,
              hash_json(json::Value::parse(R"({"agentId":"ruvek","kinds":[],"projectIds":[],"query":"TEA",)"
                                           R"("scope":"agent","tags":[],"threadIds":[]})"))
                  .value());

    request.include_contradicted = true;
    request.limit = 0;
    request.query = "tea  ritual";
    const auto one = m_store->retrieve(AGENT, request, "2025-06-01T00:00:01Z");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(ids(*one), std::vector<std::string>{"memory.title"});
    // Same input hash whatever the limit and the contradicted flag.
    request.query = "TEA";
    request.limit = 500;
    const auto all = m_store->retrieve(AGENT, request, "2025-06-01T00:00:02Z");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->records.size(), 5u);
    EXPECT_EQ(all->receipt.input_hash, bundle.receipt.input_hash);

    // No terms: newest first, then by id.
    MemoryRetrievalRequest empty;
    empty.limit = 100;
    const auto everything = m_store->retrieve(AGENT, empty, "2025-06-01T00:00:03Z");
    ASSERT_TRUE(everything);
    EXPECT_EQ(ids(*everything).front(), "memory.body.new");
    EXPECT_EQ(everything->records.size(), 5u);
}

TEST_F(RetrievalTest, ShareScopesAndClassificationsBoundWhatIsSeen) {
    add("memory.task", [](auto& r) { r.kind = types::MemoryKind::task; });
    add("memory.fact", [](auto&) {});
    exec(m_store->connection(), "UPDATE memory_records SET field_classification = 'restricted'"
                                " WHERE memory_id = 'memory.fact'");
    add("memory.other", [](auto& r) { r.kind = types::MemoryKind::task; });
    exec(m_store->connection(), "UPDATE memory_records SET field_classification = 'sensitive'"
                                " WHERE memory_id = 'memory.other'");
    ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"kind:task"}, 1}, NOW));
    MemoryRetrievalRequest request;
    request.limit = 10;
    const auto bundle = retrieve(request);
    EXPECT_EQ(ids(bundle), std::vector<std::string>{"memory.task"});
    EXPECT_TRUE(bundle.omitted_memory_ids.empty());
}

TEST_F(RetrievalTest, RefusalsWriteNoReceipt) {
    const auto receipts = count(m_store->connection(), "SELECT COUNT(*) FROM memory_receipts");
    struct Case {
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        std::string generated_at;
        std::string error;
    };
    types::MemoryAuthenticatedPrincipal stranger = AGENT;
    stranger.agent_id = "agent.stranger";
    for (const Case& c : std::vector<Case>{
             {AGENT, "yesterday", "retrieval.generatedAt must be a strict UTC RFC3339 timestamp"},
             {std::nullopt, std::string(NOW), "memory access denied: authenticated agent is absent"},
             {OWNER, std::string(NOW), "memory access denied: authenticated agent is required"},
             {stranger, std::string(NOW), "memory access denied: agent share is missing"},
         }) {
        SCOPED_TRACE(c.error);
        auto refused = m_store->retrieve(c.principal, {}, c.generated_at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count(m_store->connection(), "SELECT COUNT(*) FROM memory_receipts"), receipts);
}

TEST_F(RetrievalTest, IdenticalRetrievalsInOneInstantShareTheirReceipt) {
    add("memory.one", [](auto&) {});
    MemoryRetrievalRequest request;
    request.limit = 5;
    const auto first = retrieve(request);
    const auto receipts = count(m_store->connection(), "SELECT COUNT(*) FROM memory_receipts");
    const auto second = m_store->retrieve(AGENT, request, NOW);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->receipt, first.receipt);
    EXPECT_EQ(count(m_store->connection(), "SELECT COUNT(*) FROM memory_receipts"), receipts);
}

}  // namespace retrieval_test
}  // namespace talix::memory::ledger
