// The cognition runner over a real database file: the three job kinds and
// their outputs, terminal receipts, the selection of the caller's own jobs,
// job-level failures, and a job finished by another writer mid-run.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/reads.h"
#include "memory/obsidian/render.h"

namespace talix::memory::ledger {
namespace cognition_runner_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::CognitionKind;
using types::CognitionStatus;
using types::MemoryRecord;

const types::MemoryAuthenticatedPrincipal OWNER{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};
const types::MemoryAuthenticatedPrincipal AGENT{"agent.ruvek", "device.desk", "runtime.desktop", "ruvek", true};
constexpr std::string_view NOW = "2025-06-01T00:00:00.000Z";

class CognitionRunnerTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
        ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"all"}, 0}, "2025-01-01T00:00:00Z"));
    }

    storage::Connection& db() { return m_store->connection(); }

    void add(const std::string& id, const std::function<void(MemoryRecord&)>& change) {
        MemoryRecord record = valid_record(id, "event." + id);
        change(record);
        auto written = m_store->write(record, std::nullopt);
        ASSERT_TRUE(written) << written.error();
    }

    void enqueue(const std::string& id, CognitionKind kind, const std::string& payload,
                 const std::string& created_at = "2025-05-20T00:00:00Z") {
        auto queued = m_store->enqueue_cognition(AGENT, {id, kind, json::Value::parse(payload)}, created_at);
        ASSERT_TRUE(queued) << queued.error();
    }

    types::CognitionRunReport run(std::uint64_t limit = 20) {
        auto report = m_store->run_pending_cognition(AGENT, NOW, limit);
        EXPECT_TRUE(report) << report.error();
        return report.value_or(types::CognitionRunReport{});
    }
};

TEST_F(CognitionRunnerTest, EachKindCompletesWithItsOutputAndReceipt) {
    add("memory.stale", [](auto& r) { r.fresh_until = "2025-06-01T00:00:00.000Z"; });
    add("memory.fresh", [](auto& r) { r.fresh_until = "2025-06-02T00:00:00Z"; });
    add("memory.a.stale", [](auto& r) { r.fresh_until = "2025-01-01T00:00:00Z"; });
    add("memory.never", [](auto&) {});
    add("memory.hidden", [](auto& r) {
        r.fresh_until = "2025-01-01T00:00:00Z";
        r.assertion_state = types::MemoryAssertionState::suppressed;
    });
    enqueue("job.fresh", CognitionKind::refresh_freshness, "null", "2025-05-20T00:00:01Z");
    enqueue("job.bundle", CognitionKind::build_retrieval_bundle, R"({"query":"tea","scope":"agent","limit":2})",
            "2025-05-20T00:00:02Z");
    enqueue("job.project", CognitionKind::project_obsidian,
            R"({"memoryIds":["memory.stale",7,null,"memory.fresh","memory.stale"]})", "2025-05-20T00:00:03Z");

    const auto report = run();
    ASSERT_EQ(report.results.size(), 3u);
    ASSERT_EQ(report.completed.size(), 3u);
    ASSERT_EQ(report.receipts.size(), 3u);

    const auto& fresh = report.completed[0];
    EXPECT_EQ(fresh.job_id, "job.fresh");
    EXPECT_EQ(fresh.output, json::Value::parse(R"({"evaluatedAt":"2025-06-01T00:00:00.000Z",)"
                                               R"("staleMemoryIds":["memory.a.stale","memory.stale"]})"));
    EXPECT_EQ(fresh.output_hash, hash_json(fresh.output).value());
    EXPECT_EQ(fresh.completed_at, std::string(NOW));
    EXPECT_EQ(fresh.receipt_id, report.receipts[0].receipt_id);
    EXPECT_EQ(report.receipts[0].action, "memory.cognition.refresh_freshness");
    EXPECT_EQ(report.receipts[0].proof,
              json::Value::parse(R"({"agentId":"ruvek","deterministic":true,"kind":"refresh_freshness",)"
                                 R"("resultKeys":["evaluatedAt","staleMemoryIds"]})"));

    EXPECT_EQ(report.completed[1].output["memoryIds"].size(), 2u);
    EXPECT_EQ(report.completed[1].output["agentId"], "ruvek");
    EXPECT_EQ(report.receipts[1].proof["resultKeys"], json::Value::parse(R"(["agentId","memoryIds","scope"])"));

    const auto& projections = report.completed[2].output["projections"];
    ASSERT_EQ(projections.size(), 3u);
    EXPECT_EQ(projections[0]["memoryId"], "memory.fresh");
    EXPECT_EQ(projections[1], projections[2]);
    const MemoryRecord stale = read_raw(db(), "memory.stale").value().value();
    EXPECT_EQ(projections[1]["markdown"], obsidian::render_obsidian_markdown(stale).value());
    EXPECT_EQ(projections[1]["contentHash"], stale.content_hash);

    // Nothing queued: an empty report and nothing written.
    const auto receipts = count(db(), "SELECT COUNT(*) FROM memory_receipts");
    const auto empty = run();
    EXPECT_TRUE(empty.results.empty() && empty.completed.empty() && empty.receipts.empty());
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), receipts);
}

TEST_F(CognitionRunnerTest, JobFailuresAreTerminalAndTheRunGoesOn) {
    add("memory.one", [](auto&) {});
    add("memory.secret", [](auto&) {});
    exec(db(), "UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'memory.secret'");
    struct Case {
        std::string id;
        CognitionKind kind;
        std::string payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"job.a", CognitionKind::project_obsidian, R"({"ids":[]})", "project_obsidian requires payload.memoryIds"},
        {"job.b", CognitionKind::project_obsidian, R"({"memoryIds":["memory.none"]})",
         "memory record not found for projection: memory.none"},
        {"job.c", CognitionKind::project_obsidian, R"({"memoryIds":["memory.one","memory.secret"]})",
         "memory cognition denied: record is restricted, sensitive, or outside the agent share"},
        {"job.d", CognitionKind::build_retrieval_bundle, R"({"query":"x","scope":"agent","tags":[""]})",
         "retrieval tags violate continuity v1 limits"},
        {"job.e", CognitionKind::project_obsidian, R"({"memoryIds":[]})", ""},
    };
    for (const Case& c : cases) enqueue(c.id, c.kind, c.payload);
    // Broken rows as another program could leave them.
    enqueue("job.f", CognitionKind::refresh_freshness, "{}");
    enqueue("job.g", CognitionKind::refresh_freshness, R"({"x":1})");
    exec(db(), "UPDATE memory_cognition_jobs SET kind = 'dream' WHERE job_id = 'job.f'");
    exec(db(), "UPDATE memory_cognition_jobs SET payload_json = '{broken' WHERE job_id = 'job.g'");
    // The bundle decoder's message follows its fixed prefix.
    enqueue("job.h", CognitionKind::build_retrieval_bundle, R"({"scope":"agent"})");

    const auto report = run();
    ASSERT_EQ(report.results.size(), 8u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        const auto& result = report.results[i];
        EXPECT_EQ(result.job_id, cases[i].id);
        if (cases[i].error.empty()) {
            EXPECT_EQ(result.status, CognitionStatus::completed);
            continue;
        }
        EXPECT_EQ(result.status, CognitionStatus::failed);
        EXPECT_EQ(result.error, cases[i].error);
        ASSERT_TRUE(result.receipt);
        EXPECT_EQ(result.receipt->action, "memory.cognition.terminal");
        EXPECT_EQ(result.receipt->status, "failed");
        EXPECT_EQ(result.receipt->proof["error"], cases[i].error);
        ASSERT_TRUE(result.job);
        EXPECT_TRUE(result.job->output.is_null());
        EXPECT_EQ(result.job->error, cases[i].error);
    }
    EXPECT_EQ(report.results[5].error, "unknown cognition kind in database: dream");
    EXPECT_FALSE(report.results[5].job);  // its kind no longer reads back
    EXPECT_TRUE(report.results[6].error->starts_with("cognition payload is invalid: ")) << *report.results[6].error;
    EXPECT_TRUE(report.results[7].error->starts_with("build_retrieval_bundle requires a MemoryRetrievalRequest payload: "))
        << *report.results[7].error;
    EXPECT_EQ(report.completed.size(), 1u);
    EXPECT_EQ(report.receipts.size(), 8u);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_cognition_jobs WHERE status = 'queued'"), 0);
}

TEST_F(CognitionRunnerTest, ARunTakesOnlyItsOwnAgentsOldestJobs) {
    // Another agent's older job stays queued for that agent.
    ASSERT_TRUE(m_store->set_agent_share_for("agent.other", OWNER, {true, {"all"}, 0}, "2025-01-01T00:00:00Z"));
    types::MemoryAuthenticatedPrincipal other = AGENT;
    other.agent_id = "agent.other";
    ASSERT_TRUE(m_store->enqueue_cognition(other, {"job.other", CognitionKind::refresh_freshness, nullptr},
                                           "2025-05-01T00:00:00Z"));
    enqueue("job.b", CognitionKind::refresh_freshness, "null", "2025-05-02T00:00:00Z");
    enqueue("job.a", CognitionKind::refresh_freshness, "null", "2025-05-02T00:00:00Z");
    enqueue("job.c", CognitionKind::refresh_freshness, "null", "2025-05-03T00:00:00Z");

    const auto first = run(0);
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0].job_id, "job.a");
    const auto rest = run(1000);
    ASSERT_EQ(rest.results.size(), 2u);
    EXPECT_EQ(rest.results[0].job_id, "job.b");
    EXPECT_EQ(rest.results[1].job_id, "job.c");
    EXPECT_EQ(text(db(), "SELECT status FROM memory_cognition_jobs WHERE job_id = 'job.other'"), "queued");
    auto theirs = m_store->run_pending_cognition(other, NOW, 20);
    ASSERT_TRUE(theirs) << theirs.error();
    ASSERT_EQ(theirs->results.size(), 1u);
    EXPECT_EQ(theirs->results[0].status, CognitionStatus::completed);

    // Run-level refusals write nothing.
    enqueue("job.d", CognitionKind::refresh_freshness, "null");
    for (const auto& [principal, time, error] :
         std::vector<std::tuple<std::optional<types::MemoryAuthenticatedPrincipal>, std::string, std::string>>{
             {std::nullopt, std::string(NOW), "memory access denied: authenticated agent is absent"},
             {OWNER, std::string(NOW), "memory access denied: authenticated agent is required"},
             {AGENT, "now", "cognition.completedAt must be a strict UTC RFC3339 timestamp"}}) {
        auto refused = m_store->run_pending_cognition(principal, time, 20);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
    // Sharing turned off fails the job, with the share's sentence.
    ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {false, {}, 1}, "2025-01-02T00:00:00Z"));
    const auto off = run();
    ASSERT_EQ(off.results.size(), 1u);
    EXPECT_EQ(off.results[0].status, CognitionStatus::failed);
    EXPECT_EQ(off.results[0].error, "memory access denied: agent share is disabled");
}

TEST_F(CognitionRunnerTest, AJobFinishedElsewhereEndsTheRunAndKeepsEarlierJobs) {
    enqueue("job.a", CognitionKind::refresh_freshness, "null", "2025-05-01T00:00:00Z");
    enqueue("job.b", CognitionKind::refresh_freshness, "null", "2025-05-02T00:00:00Z");
    enqueue("job.c", CognitionKind::refresh_freshness, "null", "2025-05-03T00:00:00Z");
    // Another writer finishes job.b once job.a's row is written.
    exec(db(), "CREATE TEMP TRIGGER finish_b AFTER UPDATE ON memory_cognition_jobs WHEN NEW.job_id = 'job.a'"
               " BEGIN UPDATE memory_cognition_jobs SET status = 'completed' WHERE job_id = 'job.b'; END");
    auto stopped = m_store->run_pending_cognition(AGENT, NOW, 20);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cognition job is no longer queued");
    EXPECT_EQ(text(db(), "SELECT group_concat(job_id || ':' || status, ',') FROM"
                         " (SELECT job_id, status FROM memory_cognition_jobs ORDER BY job_id)"),
              "job.a:completed,job.b:completed,job.c:queued");
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts WHERE target_id = 'job.b'"
                          " AND action <> 'memory.cognition.enqueue'"),
              0);
    const auto next = run();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_EQ(next.results[0].job_id, "job.c");
}

}  // namespace cognition_runner_test
}  // namespace talix::memory::ledger
