#include "memory/types/cognition.h"

#include <gtest/gtest.h>

#include "base/canonical_json.h"

namespace talix::memory::types {
namespace cognition_test {

using json::Value;

TEST(CognitionJobRequestJson, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        Value input;
        std::string error;  // empty when it reads
        CognitionKind kind = CognitionKind::refresh_freshness;
    };
    const std::string kinds = "`refresh_freshness`, `build_retrieval_bundle`, `project_obsidian`";
    const Case cases[] = {
        {"kind as text", Value{{"jobId", "job.one"}, {"kind", "refresh_freshness"}}, ""},
        {"kind tagged", Value{{"jobId", "job.one"}, {"kind", {{"refresh_freshness", nullptr}}}}, ""},
        {"array of two", Value::array({"job.one", "project_obsidian"}), "", CognitionKind::project_obsidian},
        {"array of three", Value::array({"job.one", "build_retrieval_bundle", {{"query", "x"}}}), "",
         CognitionKind::build_retrieval_bundle},
        {"kind in capitals", Value{{"jobId", "job.one"}, {"kind", "REFRESH_FRESHNESS"}},
         "unknown variant `REFRESH_FRESHNESS`, expected one of " + kinds},
        {"kind tagged with a value", Value{{"jobId", "job.one"}, {"kind", {{"project_obsidian", true}}}},
         "invalid type: a boolean, expected null for the unit variant `project_obsidian`"},
        {"unknown key", Value{{"jobId", "job.one"}, {"kind", "refresh_freshness"}, {"agentId", "x"}},
         "unknown field `agentId`, expected one of `jobId`, `kind`, `payload`"},
        {"array of one", Value::array({"job.one"}), "invalid length 1, expected struct CognitionJobRequest with 3 elements"},
        {"array of four", Value::array({"job.one", "project_obsidian", nullptr, 1}),
         "invalid length 4, expected fewer elements in array"},
        {"jobId not text", Value::array({7, "project_obsidian"}), "invalid type: an integer, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_value<CognitionJobRequest>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->kind, c.kind);
            EXPECT_EQ(read->job_id, "job.one");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().ends_with(c.error)) << read.error();
        }
    }
    // A request without payload carries null, and its input object too.
    const auto request =
        dispatcher::read_value<CognitionJobRequest>(Value{{"jobId", "job.one"}, {"kind", "refresh_freshness"}}).value();
    EXPECT_TRUE(request.payload.is_null());
    EXPECT_EQ(json::canonical_json(cognition_input_value("agent.one", request.kind, request.payload)).value(),
              R"({"agentId":"agent.one","kind":"refresh_freshness","payload":null})");
}

TEST(CognitionJobJson, QueuedJobWritesItsEmptyFieldsAsNull) {
    CognitionJob job{.job_id = "job.one",
                     .agent_id = "agent.one",
                     .kind = CognitionKind::project_obsidian,
                     .payload = {{"memoryIds", {"memory.a"}}},
                     .input_hash = "ab12",
                     .status = CognitionStatus::queued,
                     .output = nullptr,
                     .output_hash = std::nullopt,
                     .receipt_id = std::nullopt,
                     .created_at = "2024-05-01T10:00:00Z",
                     .completed_at = std::nullopt,
                     .error = std::nullopt};
    const std::string queued = dispatcher::write_text(job).value();
    EXPECT_EQ(queued, R"({"jobId":"job.one","agentId":"agent.one","kind":"project_obsidian",)"
                      R"("payload":{"memoryIds":["memory.a"]},"inputHash":"ab12","status":"queued","output":null,)"
                      R"("outputHash":null,"receiptId":null,"createdAt":"2024-05-01T10:00:00Z","completedAt":null,)"
                      R"("error":null})");

    CognitionJob failed = job;
    failed.status = CognitionStatus::failed;
    failed.error = "project_obsidian requires payload.memoryIds";
    failed.receipt_id = "memory-receipt.t";
    failed.completed_at = "2024-05-01T10:00:01Z";
    const MemoryReceipt terminal{.receipt_id = "memory-receipt.t",
                                 .action = cognition_receipt_action(failed.kind, failed.status),
                                 .status = "failed",
                                 .target_id = "job.one",
                                 .input_hash = "ab12",
                                 .output_hash = std::nullopt,
                                 .proof = {{"agentId", "agent.one"}, {"deterministic", true}},
                                 .created_at = "2024-05-01T10:00:01Z"};
    const CognitionRunReport report{
        .results = {CognitionJobResult{.job_id = "job.one",
                                       .status = CognitionStatus::failed,
                                       .job = failed,
                                       .receipt = terminal,
                                       .error = failed.error},
                    CognitionJobResult{.job_id = "job.two",
                                       .status = CognitionStatus::quarantined,
                                       .job = std::nullopt,
                                       .receipt = std::nullopt,
                                       .error = std::nullopt}},
        .completed = {},
        .receipts = {terminal},
    };
    const std::string text = dispatcher::write_text(report).value();
    EXPECT_NE(text.find(R"({"jobId":"job.two","status":"quarantined","job":null,"receipt":null,"error":null})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("completed":[],"receipts":[{"receiptId":"memory-receipt.t",)"
                        R"("action":"memory.cognition.terminal","status":"failed",)"),
              std::string::npos)
        << text;
    const auto read = dispatcher::read_text<CognitionRunReport>(text).value();
    EXPECT_EQ(read, report);
    EXPECT_EQ(dispatcher::write_text(read).value(), text);
}

TEST(CognitionReceipts, CompletedJobsNameTheirKind) {
    EXPECT_EQ(cognition_receipt_action(CognitionKind::refresh_freshness, CognitionStatus::completed),
              "memory.cognition.refresh_freshness");
    EXPECT_EQ(cognition_receipt_action(CognitionKind::project_obsidian, CognitionStatus::completed),
              "memory.cognition.project_obsidian");
    EXPECT_EQ(cognition_receipt_action(CognitionKind::project_obsidian, CognitionStatus::failed),
              "memory.cognition.terminal");
    EXPECT_EQ(cognition_receipt_action(CognitionKind::build_retrieval_bundle, CognitionStatus::quarantined),
              "memory.cognition.terminal");
}

TEST(CognitionOutputs, AreStoredWithTheirKeysInByteOrder) {
    const auto canonical = [](const auto& output) { return json::canonical_json(dispatcher::to_plain(output)).value(); };
    EXPECT_EQ(canonical(CognitionFreshnessOutput{.evaluated_at = "2024-05-01T10:00:00Z",
                                                 .stale_memory_ids = {"memory.a", "memory.b"}}),
              R"({"evaluatedAt":"2024-05-01T10:00:00Z","staleMemoryIds":["memory.a","memory.b"]})");
    EXPECT_EQ(canonical(CognitionBundleOutput{.agent_id = "agent.one", .memory_ids = {"memory.b", "memory.a"},
                                              .scope = MemoryScope::agent}),
              R"({"agentId":"agent.one","memoryIds":["memory.b","memory.a"],"scope":"agent"})");
    EXPECT_EQ(canonical(CognitionProjectionOutput{.projections = {{.memory_id = "memory.a",
                                                                   .content_hash = "ff",
                                                                   .event_id = "event.memory.a",
                                                                   .markdown = "# A\n"}}}),
              R"({"projections":[{"contentHash":"ff","eventId":"event.memory.a","markdown":"# A\n","memoryId":"memory.a"}]})");
}

TEST(CognitionLimits, RunLimitDefaultsAndBounds) {
    EXPECT_EQ(effective_cognition_limit(std::nullopt), 20U);
    EXPECT_EQ(effective_cognition_limit(0), 1U);
    EXPECT_EQ(effective_cognition_limit(7), 7U);
    EXPECT_EQ(effective_cognition_limit(500), 100U);
}

}  // namespace cognition_test
}  // namespace talix::memory::types
