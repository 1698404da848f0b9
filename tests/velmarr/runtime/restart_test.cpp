#include "velmarr/restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "process/command.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/launch_records.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/state/journal.h"

namespace talix::velmarr {
namespace restart_test {

using test::RuntimeFolder;

std::string text_of(const json::Value& event, const char* key) {
    return event.contains(key) && event[key].is_string() ? event[key].get<std::string>() : "";
}

TEST_F(RuntimeFolder, FirstStartSeedsTheCatalogAndWritesTheDefaultStore) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(std::filesystem::is_regular_file(m_root / "skills" / "LICENSE"));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_root / "skills" / "NOTICE.md"));
    for (const auto& skill : native_skills::definitions()) {
        SCOPED_TRACE(skill.id);
        EXPECT_EQ(read_file(m_root / "skills" / skill.id / "SKILL.md"), skill.default_doctrine);
        for (const auto& extra : skill.support_files) {
            EXPECT_TRUE(std::filesystem::is_regular_file(m_root / "skills" / skill.id / extra.path)) << extra.path;
        }
        EXPECT_EQ(runtime->native_skill_path(skill.id), m_root / "skills" / skill.id / "SKILL.md");
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_paths.history_dir));
    EXPECT_TRUE(std::filesystem::is_directory(m_paths.journal_dir));
    EXPECT_EQ(stored(), VelmarrStore::fresh());
    EXPECT_EQ(stored().schema_version, 8u);
}

TEST_F(RuntimeFolder, EditedDoctrineSurvivesAndDeletedOneComesBack) {
    ASSERT_TRUE(start());
    const auto audit = m_root / "skills" / "audit" / "SKILL.md";
    const auto link = m_root / "skills" / "link" / "SKILL.md";
    write_file(audit, "my own audit doctrine\n");
    std::filesystem::remove(link);
    ASSERT_TRUE(start());
    EXPECT_EQ(read_file(audit), "my own audit doctrine\n");
    EXPECT_EQ(read_file(link), native_skills::definition("link")->default_doctrine);
}

TEST_F(RuntimeFolder, RestartSettlesWhatItCutOff) {
    VelmarrStore store = VelmarrStore::fresh();
    auto working = session("s-working", "acct-1", "working");
    working.inflight_queued_batch = {turn("r1", "wo-1"), turn("r2", "wo-2")};
    working.pending_turns = {turn("r3")};
    VelmarrWorkOrder order;
    order.session_id = "s-working";
    order.mode = "delegate";
    order.status = "running";
    for (const char* id : {"wo-1", "wo-2", "wo-3"}) {
        order.id = id;
        working.work_orders.push_back(order);
    }
    working.native_sessions["codex"] = "thread-1";
    working.session.pending_model_id = "claude-fable-5";

    auto resting = session("s-resting", "acct-1", "resting");
    const auto log = m_paths.runtime_dir / "jobs" / "s-resting" / "logs" / "job-1.log";
    write_file(log, "partial line\nbuilding\nfailed: sk-abcdefghijklmnopqrstuvwx\n");
    BackgroundJob job;
    job.id = "job-1";
    job.label = "build";
    job.command = "make";
    job.cwd = "/p";
    job.status = "running";
    job.started_at = 99999999999999;  // in the future: duration 0
    job.log_path = log.string();
    resting.background_jobs = {job};
    resting.session.background_job_count = 1;

    store.sessions = {{"s-working", working}, {"s-resting", resting}};
    store.pending_model_id = "gpt-5.6-ziz";
    store.account_models["acct-1"].pending_model_id = "gpt-5.6-ziz";
    write_store(store);

    ASSERT_TRUE(start());
    const VelmarrStore after = stored();

    const auto& w = after.sessions.at("s-working");
    EXPECT_EQ(w.session.status, "idle");
    EXPECT_EQ(w.session.last_line, "Interrupted when TALIX OS restarted");
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(text_of(w.events.back(), "kind"), "turn_done");
    EXPECT_EQ(text_of(w.events.back(), "outcome"), "interrupted");
    ASSERT_EQ(w.pending_turns.size(), 3u);
    EXPECT_EQ(w.pending_turns[0].request_id, "r1");
    EXPECT_EQ(w.pending_turns[1].request_id, "r2");
    EXPECT_EQ(w.pending_turns[2].request_id, "r3");
    EXPECT_TRUE(w.inflight_queued_batch.empty());
    EXPECT_EQ(w.session.queued_count, 3u);
    EXPECT_EQ(w.work_orders[0].status, "queued");
    EXPECT_EQ(w.work_orders[0].summary, "Preserved after TALIX OS restarted");
    EXPECT_EQ(w.work_orders[1].status, "queued");
    EXPECT_EQ(w.work_orders[2].status, "interrupted");
    EXPECT_EQ(w.work_orders[2].summary, "Interrupted when TALIX OS restarted");
    EXPECT_TRUE(w.native_sessions.empty());
    EXPECT_FALSE(w.session.pending_model_id);

    const auto& r = after.sessions.at("s-resting");
    EXPECT_EQ(r.session.status, "idle");
    EXPECT_EQ(r.session.last_line, "TALIX restarted — background-job wake pending");
    ASSERT_EQ(r.background_jobs.size(), 1u);
    EXPECT_EQ(r.background_jobs[0].status, "orphaned");
    EXPECT_FALSE(r.background_jobs[0].exit_code);
    EXPECT_TRUE(r.background_jobs[0].finished_at);
    EXPECT_EQ(r.session.background_job_count, 0u);
    ASSERT_EQ(r.events.size(), 1u);
    const auto& event = r.events[0];
    EXPECT_EQ(text_of(event, "status"), "orphaned");
    EXPECT_TRUE(event["exitCode"].is_null());
    EXPECT_EQ(event["durationMs"], 0);
    EXPECT_EQ(text_of(event, "logTail"), "partial line\nbuilding\nfailed: [REDACTED]");
    ASSERT_EQ(r.pending_turns.size(), 1u);
    EXPECT_TRUE(r.pending_turns[0].request_id.starts_with("wake-restart-"));
    EXPECT_EQ(r.pending_turns[0].request_id.size(), std::string("wake-restart-").size() + 36);
    EXPECT_EQ(r.pending_turns[0].text,
              "[TALIX background job event — not typed by the user] TALIX restarted while job \"build\" was running; "
              "the job was terminated and its result is unknown. Log: " +
                  log.string() + ". Decide whether to re-run it.");
    EXPECT_EQ(r.session.queued_count, 1u);

    EXPECT_FALSE(after.pending_model_id);
    EXPECT_FALSE(after.account_models.at("acct-1").pending_model_id);
}

TEST_F(RuntimeFolder, JournalsAreFoldedOnceThenDeleted) {
    VelmarrStore store = VelmarrStore::fresh();
    store.sessions = {{"s-1", session("s-1", "acct-1", "working")}};
    write_store(store);
    std::filesystem::create_directories(m_paths.journal_dir);
    json::Value delta = json::Value::object();
    delta["kind"] = "assistant_delta";
    delta["seq"] = 1;
    delta["sessionId"] = "s-1";
    delta["text"] = "hello";
    ASSERT_TRUE(append_stream_journal(m_paths.runtime_dir, "s-1", {delta}));
    const auto journal = stream_journal_path(m_paths.runtime_dir, "s-1");
    ASSERT_TRUE(std::filesystem::exists(journal));

    ASSERT_TRUE(start());
    EXPECT_FALSE(std::filesystem::exists(journal));
    const auto after = stored().sessions.at("s-1");
    ASSERT_EQ(after.events.size(), 2u);  // the streamed delta, then the interruption
    EXPECT_EQ(text_of(after.events[0], "text"), "hello");
    EXPECT_EQ(text_of(after.events[1], "kind"), "turn_done");

    ASSERT_TRUE(start());
    EXPECT_EQ(stored().sessions.at("s-1").events.size(), 2u);
}

TEST_F(RuntimeFolder, LeftoverJobGroupOfACrashedRunIsStoppedBeforeItIsOrphaned) {
    // A job that the previous process started and left running when it died.
    const auto log = m_paths.runtime_dir / "jobs" / "s-1" / "logs" / "job-1.log";
    write_file(log, "");
    process::Command command("/bin/sh");
    command.args({"-c", "sleep 600 & echo $!; wait"}).set_stdout(process::Stdio::pipe());
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    const pid_t leader = child->pid();
    const pid_t grandchild = test::read_pid_line(out.get());
    ASSERT_TRUE(record_job_process_identity(log, leader));
    child->detach();

    VelmarrStore store = VelmarrStore::fresh();
    auto record = session("s-1", "acct-1", "resting");
    BackgroundJob job;
    job.id = "job-1";
    job.label = "long";
    job.status = "running";
    job.log_path = log.string();
    record.background_jobs = {job};
    store.sessions = {{"s-1", record}};
    write_store(store);

    ASSERT_TRUE(start());
    EXPECT_TRUE(test::wait_until_gone(leader));
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    EXPECT_EQ(stored().sessions.at("s-1").background_jobs[0].status, "orphaned");
    EXPECT_FALSE(std::filesystem::exists(job_process_identity_path(log)));
}

// A launch recorded outside any session's files (a native turn's tool, a
// model switch's activation) that a crash left running is stopped by the
// next start; a record whose process is not the one recorded (its start
// time differs: the pid was reused) leads to no signal.
TEST_F(RuntimeFolder, LeftoverLaunchesOfACrashedRunAreStoppedAtStart) {
    const auto folder = launch_record_folder(m_paths.runtime_dir);
    // The record as a crash leaves it: written, and still there after its
    // owner is gone (a record dropped normally removes its file).
    const auto leave_behind = [&](std::string_view kind, pid_t pid, bool reused) {
        std::string text;
        std::filesystem::path path;
        {
            auto recorded = LaunchRecord::write(m_paths.runtime_dir, kind, "key", pid);
            ASSERT_TRUE(recorded) << recorded.error();
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const auto found = read_file(entry.path()).value_or("");
                if (found.find(kind) == std::string::npos) continue;
                text = found;
                path = entry.path();
            }
        }
        ASSERT_FALSE(text.empty()) << "no record of " << kind;
        if (reused) {
            const auto at = text.find("\"startTime\":");
            text = text.substr(0, at) + "\"startTime\":1" + text.substr(text.find_first_of(",}", at));
        }
        write_file(path, text);
    };
    process::Command command("/bin/sh");
    command.args({"-c", "trap '' TERM; sleep 600 & echo $!; wait"}).set_stdout(process::Stdio::pipe());
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    const pid_t leader = child->pid();
    const pid_t grandchild = test::read_pid_line(out.get());
    ASSERT_NO_FATAL_FAILURE(leave_behind("native-turn", leader, false));
    child->detach();
    process::Command other("/bin/sh");
    other.args({"-c", "sleep 600"});
    auto bystander = other.spawn();
    ASSERT_TRUE(bystander) << bystander.error();
    ASSERT_NO_FATAL_FAILURE(leave_behind("model-switch", bystander->pid(), true));

    ASSERT_TRUE(start());
    EXPECT_TRUE(test::wait_until_gone(leader));
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    EXPECT_FALSE(test::process_gone(bystander->pid()));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ASSERT_TRUE(bystander->kill_group());
}

TEST_F(RuntimeFolder, IdentityOfAnotherProcessIsNeverSignalled) {
    const auto log = m_paths.runtime_dir / "job.log";
    write_file(log, "");
    process::Command command("/bin/sh");
    command.args({"-c", "sleep 600"});
    auto child = command.spawn();
    ASSERT_TRUE(child);
    ASSERT_TRUE(record_job_process_identity(log, child->pid()));
    // Same pid, another start time: a reused pid is left alone.
    auto text = read_file(job_process_identity_path(log)).value();
    const auto at = text.find("\"startTime\":");
    text = text.substr(0, at) + "\"startTime\":1}";
    write_file(job_process_identity_path(log), text);
    EXPECT_FALSE(stop_leftover_job_group(log, std::chrono::milliseconds(100)));
    EXPECT_FALSE(test::process_gone(child->pid()));
    auto stopped = child->kill_group();
    ASSERT_TRUE(stopped);
}

TEST(ReadLogTailTest, KeepsTheLastFortyLinesOfTheFinalBytes) {
    auto dir = talix::test::TempDir::create("talix-velmarr-log");
    ASSERT_TRUE(dir);
    const auto path = dir->path() / "job.log";
    std::string many;
    for (int i = 0; i < 50; ++i) many += "line " + std::to_string(i) + "\n";
    std::ofstream(path) << many;
    const auto tail = read_log_tail(path);
    EXPECT_TRUE(tail.starts_with("line 10\n")) << tail;
    EXPECT_TRUE(tail.ends_with("line 49")) << tail;

    // Longer than the window: the cut first line is dropped.
    std::ofstream(path, std::ios::trunc) << std::string(300000, 'x') << "\nlast\xff\n";
    EXPECT_EQ(read_log_tail(path), "last\xEF\xBF\xBD");
    EXPECT_EQ(read_log_tail(dir->path() / "missing.log"), "");
}

}  // namespace restart_test
}  // namespace talix::velmarr
