// Golden texts of the request records' writers and of a finished cognition
// job, each read back to the same value and rewritten byte for byte.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "memory/types/cognition.h"
#include "memory/types/retrieval.h"
#include "memory/types/writes.h"

namespace talix::memory::types {
namespace requests_test {

template <class T>
void expect_golden(const T& value, std::string_view text) {
    EXPECT_EQ(dispatcher::write_text(value).value(), text);
    test::expect_text_read<T>(text, "");
    EXPECT_EQ(dispatcher::read_text<T>(text).value(), value);
}

TEST(RequestWriters, WriteEveryKeyInDeclaredOrder) {
    {
        SCOPED_TRACE("mutation");
        MemoryRecordMutation mutation;
        mutation.kind = MemoryKind::decision;
        mutation.title = "Use SQLite";
        mutation.markdown = "Because \"it is embedded\".";
        mutation.field_classification = MemoryFieldClassification::standard;
        mutation.tags = {"storage"};
        mutation.confidence = 0.75;
        mutation.assertion_state = MemoryAssertionState::corrected;
        mutation.correction_of = "memory.decision.old";
        mutation.expected_revision = 2;
        expect_golden(mutation,
                      R"({"memoryId":null,"kind":"decision","title":"Use SQLite","markdown":"Because \"it is embedded\".",)"
                      R"("data":null,"fieldClassification":"standard","tags":["storage"],"links":[],"projectId":null,)"
                      R"("threadId":null,"confidence":0.75,"freshUntil":null,"assertionState":"corrected",)"
                      R"("correctionOf":"memory.decision.old","tombstone":false,"expectedRevision":2})");
    }
    {
        SCOPED_TRACE("retrieval request");
        const MemoryRetrievalRequest request{.query = "tea",
                                            .scope = MemoryScope::agent,
                                            .project_ids = {"project.home"},
                                            .thread_ids = {},
                                            .kinds = {MemoryKind::fact, MemoryKind::preference},
                                            .tags = {},
                                            .include_contradicted = true,
                                            .limit = 5};
        expect_golden(request, R"({"query":"tea","scope":"agent","projectIds":["project.home"],"threadIds":[],)"
                               R"("kinds":["fact","preference"],"tags":[],"includeContradicted":true,"limit":5})");
    }
    {
        SCOPED_TRACE("policy request");
        expect_golden(MemoryPolicyMutationRequest{.sharing_enabled = false, .scopes = {}, .expected_revision = 1},
                      R"({"sharingEnabled":false,"scopes":[],"expectedRevision":1})");
    }
    {
        SCOPED_TRACE("cognition request");
        expect_golden(CognitionJobRequest{.job_id = "job.one", .kind = CognitionKind::refresh_freshness, .payload = nullptr},
                      R"({"jobId":"job.one","kind":"refresh_freshness","payload":null})");
    }
}

TEST(RequestWriters, CompletedCognitionJobAndItsResult) {
    const CognitionJob job{.job_id = "job.one",
                           .agent_id = "agent.one",
                           .kind = CognitionKind::refresh_freshness,
                           .payload = nullptr,
                           .input_hash = "00ff",
                           .status = CognitionStatus::completed,
                           .output = dispatcher::to_plain(CognitionFreshnessOutput{
                               .evaluated_at = "2024-05-01T10:00:00Z", .stale_memory_ids = {"memory.a"}}),
                           .output_hash = "11ee",
                           .receipt_id = "memory-receipt.done",
                           .created_at = "2024-05-01T09:00:00Z",
                           .completed_at = "2024-05-01T10:00:00Z",
                           .error = std::nullopt};
    expect_golden(job, R"({"jobId":"job.one","agentId":"agent.one","kind":"refresh_freshness","payload":null,)"
                       R"("inputHash":"00ff","status":"completed",)"
                       R"("output":{"evaluatedAt":"2024-05-01T10:00:00Z","staleMemoryIds":["memory.a"]},)"
                       R"("outputHash":"11ee","receiptId":"memory-receipt.done","createdAt":"2024-05-01T09:00:00Z",)"
                       R"("completedAt":"2024-05-01T10:00:00Z","error":null})");
    const CognitionJobResult result{.job_id = "job.one",
                                    .status = CognitionStatus::completed,
                                    .job = std::nullopt,
                                    .receipt = std::nullopt,
                                    .error = std::nullopt};
    expect_golden(result, R"({"jobId":"job.one","status":"completed","job":null,"receipt":null,"error":null})");
}

}  // namespace requests_test
}  // namespace talix::memory::types
