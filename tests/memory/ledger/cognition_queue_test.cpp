// The cognition job queue over a real database file: one row and one
// receipt per job id and input, repeats answered from the store, reused ids
// refused, and the owner's view of stored error texts.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/cognition_queue.h"

namespace talix::memory::ledger {
namespace cognition_queue_test {

using testing_support::LedgerFileTest;
using types::CognitionJobRequest;
using types::CognitionKind;

const types::MemoryAuthenticatedPrincipal OWNER{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};
const types::MemoryAuthenticatedPrincipal AGENT{"agent.ruvek", "device.desk", "runtime.desktop", "ruvek", true};
constexpr std::string_view NOW = "2025-06-01T00:00:00Z";

class CognitionQueueTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
        ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"all"}, 0}, NOW));
    }

    std::int64_t jobs_and_receipts() {
        return count(m_store->connection(), "SELECT COUNT(*) FROM memory_cognition_jobs") * 100 +
               count(m_store->connection(), "SELECT COUNT(*) FROM memory_receipts");
    }
};

TEST_F(CognitionQueueTest, AJobIsQueuedOncePerIdAndInput) {
    const CognitionJobRequest request{" job.fresh.1 ", CognitionKind::refresh_freshness,
                                      json::Value::parse(R"({"b":1,"a":{"y":2,"x":3}})")};
    auto queued = m_store->enqueue_cognition(AGENT, request, NOW);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->job_id, "job.fresh.1");
    EXPECT_EQ(queued->agent_id, "ruvek");
    EXPECT_EQ(queued->status, types::CognitionStatus::queued);
    EXPECT_TRUE(queued->output.is_null());
    EXPECT_EQ(queued->receipt_id, std::nullopt);
    const std::string input_hash =
        hash_json(json::Value::parse(R"({"agentId":"ruvek","kind":"refresh_freshness","payload":{"a":{"x":3,"y":2},"b":1}})"))
            .value();
    EXPECT_EQ(queued->input_hash, input_hash);
    EXPECT_EQ(text(m_store->connection(), "SELECT payload_json FROM memory_cognition_jobs"),
              R"({"a":{"x":3,"y":2},"b":1})");
    EXPECT_EQ(text(m_store->connection(), "SELECT target_id || '|' || input_hash || '|' ||"
                                          " COALESCE(output_hash, 'null') || '|' || proof_json FROM memory_receipts"
                                          " WHERE action = 'memory.cognition.enqueue'"),
              "job.fresh.1|" + input_hash + R"(|null|{"agentId":"ruvek","deterministic":true,"kind":"refresh_freshness"})");

    // A repeat, with the payload's keys in another order, writes nothing.
    const auto before = jobs_and_receipts();
    CognitionJobRequest repeat = request;
    repeat.payload = json::Value::parse(R"({"a":{"x":3,"y":2},"b":1})");
    auto again = m_store->enqueue_cognition(AGENT, repeat, "2025-06-02T00:00:00Z");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *queued);
    EXPECT_EQ(jobs_and_receipts(), before);

    // A finished job comes back in its terminal state.
    exec(m_store->connection(), "UPDATE memory_cognition_jobs SET status = 'failed', error_text = 'token=abc"
                                " Bearer xyz', completed_at = '2025-06-03T00:00:00Z'");
    auto finished = m_store->enqueue_cognition(AGENT, request, NOW);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->status, types::CognitionStatus::failed);
    EXPECT_EQ(finished->error, "cognition error details are protected");
    EXPECT_EQ(cognition_error_for_owner_surface("record not found"), "record not found");
}

TEST_F(CognitionQueueTest, RefusalsWriteNothing) {
    ASSERT_TRUE(m_store->enqueue_cognition(AGENT, {"job.one", CognitionKind::project_obsidian, json::Value::object()},
                                           NOW));
    types::MemoryAuthenticatedPrincipal other = AGENT;
    other.agent_id = "agent.other";
    ASSERT_TRUE(m_store->set_agent_share_for("agent.other", OWNER, {true, {"all"}, 0}, NOW));
    const auto before = jobs_and_receipts();
    struct Case {
        std::string name;
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        CognitionJobRequest request;
        std::string created_at;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"owner", OWNER, {"job.two", CognitionKind::project_obsidian, {}}, std::string(NOW),
         "memory access denied: authenticated agent is required"},
        {"short id", AGENT, {"jo", CognitionKind::project_obsidian, {}}, std::string(NOW),
         "continuity cognition.jobId is not a valid v1 identifier"},
        {"digit first", AGENT, {"1job", CognitionKind::project_obsidian, {}}, std::string(NOW),
         "continuity cognition.jobId is not a valid v1 identifier"},
        {"bad time", AGENT, {"job.two", CognitionKind::project_obsidian, {}}, "2025-06-01",
         "cognition.createdAt must be a strict UTC RFC3339 timestamp"},
        {"other kind", AGENT, {"job.one", CognitionKind::refresh_freshness, json::Value::object()}, std::string(NOW),
         "cognition job id was reused with different input"},
        {"other payload", AGENT, {"job.one", CognitionKind::project_obsidian, json::Value::parse(R"({"a":1})")},
         std::string(NOW), "cognition job id was reused with different input"},
        {"other agent", other, {"job.one", CognitionKind::project_obsidian, json::Value::object()}, std::string(NOW),
         "cognition job id was reused with different input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = m_store->enqueue_cognition(c.principal, c.request, c.created_at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(jobs_and_receipts(), before);
    }
    // A disabled share cannot queue, not even a job already stored.
    ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {false, {}, 1}, NOW));
    auto disabled = m_store->enqueue_cognition(AGENT, {"job.one", CognitionKind::project_obsidian, json::Value::object()},
                                               NOW);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "memory access denied: agent share is disabled");

    EXPECT_FALSE(m_store->read_cognition_job("job.none").value());
    exec(m_store->connection(), "UPDATE memory_cognition_jobs SET kind = 'dream'");
    auto unknown = m_store->read_cognition_job("job.one");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Conversion error from type Text at index: 0, unknown cognition kind in database: dream");
}

}  // namespace cognition_queue_test
}  // namespace talix::memory::ledger
