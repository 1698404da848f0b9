// The small records of the state document: their exact bytes, how absent
// values are written (null or left out), the refusals of bad stored records,
// and the queue rules that choose and word the next batch.
#include "velmarr/state/records.h"

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace records_test {

using dispatcher::read_text;
using dispatcher::write_text;

VelmarrAttachment picture() {
    return VelmarrAttachment{.id = "attachment-1",
                             .name = "shot.png",
                             .path = "/home/u/shot.png",
                             .kind = "file",
                             .media_type = "image/png",
                             .size_bytes = 42};
}

QueuedTurn turn(std::string id, std::string text, std::optional<std::string> order = std::nullopt) {
    QueuedTurn t;
    t.request_id = std::move(id);
    t.text = std::move(text);
    t.queued_at = 5;
    t.work_order_id = std::move(order);
    return t;
}

template <class T>
void expect_round_trip(const T& record, std::string_view golden) {
    auto text = write_text(record);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, golden);
    auto back = read_text<T>(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
}

TEST(VelmarrRecords, GoldenBytes) {
    {
        SCOPED_TRACE("attachment with every value");
        expect_round_trip(picture(), R"({"id":"attachment-1","name":"shot.png","path":"/home/u/shot.png","kind":"file",)"
                                     R"("mediaType":"image/png","sizeBytes":42})");
    }
    {
        SCOPED_TRACE("folder attachment leaves its absent keys out");
        expect_round_trip(VelmarrAttachment{.id = "a", .name = "src", .path = "/p/src", .kind = "folder"},
                          R"({"id":"a","name":"src","path":"/p/src","kind":"folder"})");
    }
    {
        SCOPED_TRACE("work order without its optional keys");
        expect_round_trip(VelmarrWorkOrder{.id = "r1",
                                           .session_id = "ses-1",
                                           .mode = "delegate",
                                           .status = "queued",
                                           .instruction = "Fix it",
                                           .model_id = "gpt-5.6-ziz",
                                           .created_at = 1,
                                           .updated_at = 2},
                          R"({"id":"r1","sessionId":"ses-1","mode":"delegate","status":"queued",)"
                          R"("instruction":"Fix it","modelId":"gpt-5.6-ziz","createdAt":1,"updatedAt":2})");
    }
    {
        SCOPED_TRACE("work order with every key");
        expect_round_trip(VelmarrWorkOrder{.id = "r1",
                                           .session_id = "ses-1",
                                           .mode = "vantra",
                                           .status = "completed",
                                           .instruction = "Fix it",
                                           .model_id = "claude-fable-5",
                                           .peer_model_id = "gpt-5.6-ziz",
                                           .created_at = 1,
                                           .updated_at = 2,
                                           .completed_at = 3,
                                           .summary = "done"},
                          R"({"id":"r1","sessionId":"ses-1","mode":"vantra","status":"completed",)"
                          R"("instruction":"Fix it","modelId":"claude-fable-5","peerModelId":"gpt-5.6-ziz",)"
                          R"("createdAt":1,"updatedAt":2,"completedAt":3,"summary":"done"})");
    }
    {
        SCOPED_TRACE("running job writes its absent values as null");
        expect_round_trip(BackgroundJob{.id = "job-1",
                                        .label = "tests",
                                        .command = "make test",
                                        .cwd = "/p",
                                        .status = "running",
                                        .started_at = 9,
                                        .timeout_minutes = 30,
                                        .log_path = "/j/logs/job-1.log"},
                          R"({"id":"job-1","label":"tests","command":"make test","cwd":"/p","status":"running",)"
                          R"("startedAt":9,"finishedAt":null,"exitCode":null,"timeoutMinutes":30,)"
                          R"("logPath":"/j/logs/job-1.log","wakeOnExit":false,"requestedByRequestId":null})");
    }
    {
        SCOPED_TRACE("finished job with a negative exit code");
        expect_round_trip(BackgroundJob{.id = "job-1",
                                        .label = "l",
                                        .command = "c",
                                        .cwd = "/",
                                        .status = "error",
                                        .started_at = 9,
                                        .finished_at = 10,
                                        .exit_code = -2,
                                        .timeout_minutes = 1,
                                        .log_path = "x",
                                        .wake_on_exit = true,
                                        .requested_by_request_id = "r"},
                          R"({"id":"job-1","label":"l","command":"c","cwd":"/","status":"error","startedAt":9,)"
                          R"("finishedAt":10,"exitCode":-2,"timeoutMinutes":1,"logPath":"x","wakeOnExit":true,)"
                          R"("requestedByRequestId":"r"})");
    }
    {
        SCOPED_TRACE("submission answer");
        expect_round_trip(VelmarrSubmissionResult{.request_id = "r", .status = "queued", .queued_count = 2},
                          R"({"requestId":"r","status":"queued","queuedCount":2})");
    }
    {
        SCOPED_TRACE("new local session");
        expect_round_trip(CodingSession{.id = "ses-1",
                                        .title = "Thread",
                                        .project_path = "/p",
                                        .runtime = "codex",
                                        .model_id = "gpt-5.6-ziz",
                                        .status = "idle",
                                        .created_at = 1,
                                        .updated_at = 1},
                          R"({"id":"ses-1","title":"Thread","projectPath":"/p","runtime":"codex",)"
                          R"("modelId":"gpt-5.6-ziz","modelPolicy":"fixed","status":"idle","createdAt":1,)"
                          R"("updatedAt":1,"queuedCount":0,"workOrderCount":0,"backgroundJobCount":0})");
    }
    {
        SCOPED_TRACE("remote archived session with every key");
        expect_round_trip(CodingSession{.id = "ses-1",
                                        .title = "T",
                                        .project_path = "/srv/p",
                                        .source_host = "me@box",
                                        .local_path = "/l",
                                        .runtime = "claude-code",
                                        .model_id = "claude-fable-5",
                                        .model_policy = "adaptive",
                                        .pending_model_id = "claude-opus-5",
                                        .status = "failed",
                                        .created_at = 1,
                                        .updated_at = 2,
                                        .archived_at = 3,
                                        .last_line = "boom",
                                        .queued_count = 4,
                                        .work_order_count = 5,
                                        .background_job_count = 6},
                          R"({"id":"ses-1","title":"T","projectPath":"/srv/p","sourceHost":"me@box","localPath":"/l",)"
                          R"("runtime":"claude-code","modelId":"claude-fable-5","modelPolicy":"adaptive",)"
                          R"("pendingModelId":"claude-opus-5","status":"failed","createdAt":1,"updatedAt":2,)"
                          R"("archivedAt":3,"lastLine":"boom","queuedCount":4,"workOrderCount":5,"backgroundJobCount":6})");
    }
    {
        SCOPED_TRACE("queued turn writes its absent values as null");
        QueuedTurn t = turn("r1", "hi");
        t.attachments = {picture()};
        expect_round_trip(t, R"({"requestId":"r1","text":"hi","attachments":[{"id":"attachment-1","name":"shot.png",)"
                             R"("path":"/home/u/shot.png","kind":"file","mediaType":"image/png","sizeBytes":42}],)"
                             R"("queuedAt":5,"workOrderId":null,"workOrderMode":null,"executionInstruction":null})");
    }
    {
        SCOPED_TRACE("queued-turn view leaves the instruction and absent work order out");
        QueuedTurn t = turn("r1", "hi");
        t.execution_instruction = "secret plan";
        expect_round_trip(queued_turn_view(t), R"({"requestId":"r1","text":"hi","attachments":[],"queuedAt":5})");
        t.work_order_id = "w";
        t.work_order_mode = "delegate";
        expect_round_trip(queued_turn_view(t), R"({"requestId":"r1","text":"hi","attachments":[],"queuedAt":5,)"
                                               R"("workOrderId":"w","workOrderMode":"delegate"})");
    }
}

TEST(VelmarrRecords, StoredDefaultsAndNulls) {
    auto attachment = read_text<VelmarrAttachment>(R"({"id":"a","name":"n","path":"/p","kind":"file","mediaType":null,"x":1})");
    ASSERT_TRUE(attachment) << attachment.error();
    EXPECT_FALSE(attachment->media_type);
    EXPECT_EQ(write_text(*attachment).value(), R"({"id":"a","name":"n","path":"/p","kind":"file"})");

    auto job = read_text<BackgroundJob>(R"({"id":"j","label":"l","command":"c","cwd":"/","status":"running",)"
                                        R"("startedAt":1,"timeoutMinutes":2,"logPath":"x"})");
    ASSERT_TRUE(job) << job.error();
    EXPECT_FALSE(job->wake_on_exit);
    EXPECT_FALSE(job->finished_at);
    EXPECT_FALSE(job->exit_code);
    EXPECT_FALSE(job->requested_by_request_id);

    auto session = read_text<CodingSession>(R"({"id":"s","title":"t","projectPath":"/p","runtime":"codex",)"
                                            R"("modelId":"m","status":"idle","createdAt":1,"updatedAt":1,)"
                                            R"("sourceHost":null,"lastLine":null})");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->model_policy, "fixed");
    EXPECT_EQ(session->queued_count, 0u);
    EXPECT_EQ(session->work_order_count, 0u);
    EXPECT_EQ(session->background_job_count, 0u);
    EXPECT_FALSE(session->source_host);
}

TEST(VelmarrRecords, BadStoredRecordsAreRefusedWithTheReadersSentence) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;
    };
    const Case sessions[] = {
        {"missing status", R"({"id":"s","title":"t","projectPath":"/p","runtime":"codex","modelId":"m","createdAt":1,"updatedAt":1})",
         "missing field `status` at line 1 column 101"},
        {"repeated title", R"({"id":"s","title":"t","title":"u"})", "duplicate field `title` at line 1 column 29"},
        {"null for a required text", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {"count of the wrong type", R"({"id":"s","queuedCount":"1"})",
         "invalid type: a string, expected a non-negative 64-bit integer at line 1 column 27"},
        {"negative time", R"({"id":"s","createdAt":-1})",
         "invalid value: integer out of range, expected a non-negative 64-bit integer at line 1 column 24"},
    };
    for (const auto& c : sessions) {
        SCOPED_TRACE(c.name);
        auto read = read_text<CodingSession>(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    const Case others[] = {
        {"attachment without path", R"({"id":"a","name":"n","kind":"file"})", "missing field `path` at line 1 column 35"},
        {"exit code beyond 32 bits", R"({"exitCode":2147483648})",
         "invalid value: integer out of range, expected a 32-bit signed integer at line 1 column 22"},
        {"queued turn without attachments", R"({"requestId":"r","text":"t","queuedAt":1})",
         "missing field `attachments` at line 1 column 41"},
    };
    {
        SCOPED_TRACE(others[0].name);
        EXPECT_EQ(read_text<VelmarrAttachment>(others[0].text).error(), others[0].error);
    }
    {
        SCOPED_TRACE(others[1].name);
        EXPECT_EQ(read_text<BackgroundJob>(others[1].text).error(), others[1].error);
    }
    {
        SCOPED_TRACE(others[2].name);
        EXPECT_EQ(read_text<QueuedTurn>(others[2].text).error(), others[2].error);
    }
}

TEST(VelmarrRecords, NextBatchAndItsText) {
    struct Case {
        std::string_view name;
        std::vector<QueuedTurn> pending;
        std::vector<std::string> batch;
    };
    const Case cases[] = {
        {"empty queue", {}, {}},
        {"three plain turns go together", {turn("a", "1"), turn("b", "2"), turn("c", "3")}, {"a", "b", "c"}},
        {"a leading work order runs alone", {turn("w", "1", "wo"), turn("b", "2")}, {"w"}},
        {"plain turns stop at a work order", {turn("a", "1"), turn("b", "2"), turn("w", "3", "wo"), turn("d", "4")},
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const auto& t : next_queued_batch(c.pending)) ids.push_back(t.request_id);
        EXPECT_EQ(ids, c.batch);
    }

    auto one = turn("a", "shown");
    one.execution_instruction = "run this";
    EXPECT_EQ(queued_batch_text({one}),
              "[Queued work safety] Reconcile the current workspace before changing state so work already completed "
              "during an interrupted handoff is not repeated.\n\nrun this");
    EXPECT_EQ(queued_batch_text({turn("a", "first"), one, turn("c", "third")}),
              "[Queued work safety] Process every queued message in FIFO order. Reconcile the current workspace "
              "before changing state so work already completed during an interrupted handoff is not repeated.\n\n"
              "[Queued message 1 of 3]\nfirst\n\n[Queued message 2 of 3]\nrun this\n\n[Queued message 3 of 3]\nthird");
}

TEST(VelmarrRecords, RunStartLine) {
    const std::string long_line(200, 'x');
    const std::string accents = std::string(119, 'a') + "éé";
    struct Case {
        std::string_view name;
        std::size_t batch;
        std::string instruction;
        std::string line;
    };
    const Case cases[] = {
        {"two turns", 2, "x", "2 queued messages delivered"},
        {"first line without its carriage return", 1, "first\r\nsecond", "first"},
        {"cut at 120 characters", 1, long_line, std::string(120, 'x')},
        {"cut counts characters, not bytes", 0, accents, std::string(119, 'a') + "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_start_last_line(c.batch, c.instruction), c.line);
    }
    EXPECT_TRUE(session_accepts_ready_action("idle"));
    EXPECT_TRUE(session_accepts_ready_action("resting"));
    EXPECT_FALSE(session_accepts_ready_action("Idle"));
    EXPECT_FALSE(session_accepts_ready_action("working"));
}

}  // namespace records_test
}  // namespace talix::velmarr
