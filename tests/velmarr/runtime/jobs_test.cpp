#include "velmarr/jobs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "process/command.h"
#include "process/scope.h"
#include "support/build_tree.h"
#include "support/thread_limit.h"
#include "velmarr/owned_process.h"
#include "velmarr/restart.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace jobs_test {

using namespace std::chrono_literals;

constexpr const char* REQUEST_ID = "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

TEST(JobRequestFileTest, RequestIdsComeFromUuidStems) {
    struct Case {
        const char* name;
        const char* id_or_error;
    };
    const Case cases[] = {
        {"0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6.json", REQUEST_ID},
        {"0E6F7C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6.json", REQUEST_ID},
        {"0e6f7c3a1b2c4d5e8f90a1b2c3d4e5f6.json", REQUEST_ID},
        {"{0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6}.json", REQUEST_ID},
        {"urn:uuid:0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6.json", REQUEST_ID},
        {"notes.json", "Background-job request filename must be a UUID."},
        {"wake-0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6.json", "Background-job request filename must be a UUID."},
        {"0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f.json", "Background-job request filename must be a UUID."},
        {".json", "Background-job request filename must be a UUID."},
        {"", "Background-job request filename is invalid."},
        {"\xff.json", "Background-job request filename is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = request_id_from_job_request_file(c.name);
        EXPECT_EQ(id ? *id : id.error(), c.id_or_error);
    }
    const auto claimed = claimed_job_request_path("/acks", "a.json");
    EXPECT_EQ(claimed, std::filesystem::path("/acks/.a.json.request"));
    EXPECT_EQ(claimed_job_request_file_name(claimed), "a.json");
    EXPECT_EQ(claimed_job_request_file_name("/acks/.a.txt.request"), std::nullopt);
    EXPECT_EQ(claimed_job_request_file_name("/acks/a.json.request"), std::nullopt);
}

TEST(JobDurationTest, SecondsThenMinutes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0s"}, {4000, "4s"}, {59999, "59s"}, {60000, "1m 0s"}, {125000, "2m 5s"}};
    for (const auto& [ms, text] : cases) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(format_job_duration(ms), text);
    }
}

class JobRequestParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-velmarr-jobparse");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        m_project = std::filesystem::canonical(m_dir->path()) / "project";
        std::filesystem::create_directories(m_project / "sub");
        std::filesystem::create_directories(m_dir->path() / "elsewhere");
        std::ofstream(m_project / "file.txt") << "x";
    }
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_project;
};

TEST_F(JobRequestParseTest, PayloadRulesAndRefusals) {
    const std::string inside = "Background-job working directory must stay inside the project path (" +
                               m_project.string() + ").";
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
        std::string label = "";
        std::string cwd = "";
        std::uint64_t minutes = 90;
        bool wake = true;
    };
    const std::string long_command = "echo " + std::string(200, 'c');
    const Case cases[] = {
        {R"({"command":"make test"})", "", "make test", "", 90, true},
        {R"({"label":"  Build  ","command":" make ","cwd":"sub","timeoutMinutes":0,"wakeOnExit":false})", "", "Build",
         "sub", 1, false},
        {R"({"command":"make","timeoutMinutes":1000})", "", "make", "", 360},
        {R"(["Build","make","sub",5,false])", "", "Build", "sub", 5, false},
        {R"({"command":")" + long_command + R"("})", "", long_command.substr(0, 120)},
        {R"({"command":"make","unknown":1})", "", "make"},
        {R"({"command":"a","command":"b"})",
         "Background-job request is not valid JSON: invalid JSON: duplicate object key at byte 23"},
        {R"({"command":"make","timeoutMinutes":-5})",
         "Background-job request is not valid JSON: invalid type for timeoutMinutes, expected an unsigned integer"},
        {R"({"command":"make","timeoutMinutes":2.5})",
         "Background-job request is not valid JSON: invalid type for timeoutMinutes, expected an unsigned integer"},
        {R"({"label":"x"})", "Background-job request is not valid JSON: missing field command"},
        {R"({"command":"   "})", "Background-job command must not be empty."},
        {R"({"command":""})", "Background-job command must not be empty."},
        {R"({"command":"make","cwd":"../elsewhere"})", inside},
        {R"({"command":"make","cwd":"file.txt"})", inside},
        {R"({"command":"make","cwd":"/"})", inside},
        {R"({"command":"make","cwd":"missing"})",
         "Background-job working directory is unavailable (" + (m_project / "missing").string() +
             "): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        auto parsed = parse_job_request_text(c.body, m_project, REQUEST_ID);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->request_id, REQUEST_ID);
        EXPECT_EQ(parsed->label, c.label);
        EXPECT_EQ(parsed->cwd, c.cwd.empty() ? m_project : m_project / c.cwd);
        EXPECT_EQ(parsed->timeout_minutes, c.minutes);
        EXPECT_EQ(parsed->wake_on_exit, c.wake);
    }
}

class JobTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        // As the program runs its jobs: through the scope beside it.
        process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
        ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
        RuntimeFolder::SetUp();
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_project);
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.project_path = m_project.string();
        store.sessions = {{"s-1", record}};
        write_store(store);
        m_runtime = start();
        ASSERT_TRUE(m_runtime);
        m_jobs = m_paths.runtime_dir / "jobs" / "s-1";
    }
    void TearDown() override {
        if (m_runtime) m_runtime->prepare_for_shutdown();
        process::set_scope_program({});
    }

    void request(std::string_view id, std::string_view body) {
        write_file(m_jobs / "requests" / (std::string(id) + ".json"), body);
    }

    SessionRecord record() {
        SessionRecord out;
        (void)m_runtime->state().with_locked([&](VelmarrStore& store) { out = store.sessions.at("s-1"); });
        return out;
    }

    // Waits (bounded) until the job is no longer running.
    BackgroundJob finished(const std::string& job_id) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& job : record().background_jobs) {
                if (job.id == job_id && job.status != "running" && m_runtime->active_background_job_count() == 0u) {
                    return job;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "job " << job_id << " did not finish";
        return {};
    }

    std::filesystem::path m_project;
    std::filesystem::path m_jobs;
    std::shared_ptr<VelmarrRuntime> m_runtime;
};

TEST_F(JobTest, RealShellJobsEndAndWakeTheirSession) {
    struct Case {
        const char* name;
        const char* command;
        const char* status;
        std::optional<int> exit_code;
        const char* detail;
        const char* event_tail;
        const char* notice_tail;
    };
    const Case cases[] = {
        {"exit 3", "echo out; echo err >&2; exit 3", "error", 3, "finished with exit code 3 after 0s", "out\nerr",
         "out\nerr"},
        {"a signal", "kill -9 $$", "error", std::nullopt, "finished with exit code unknown after ", "",
         "<no log output>"},
        {"no output", "true", "done", 0, "finished with exit code 0 after 0s", "", "<no log output>"},
        // What a job prints passes the output cleaner before the event and the notice keep it.
        {"a printed key", "echo key sk-$(echo abcdefghijklmnopqrstuv); exit 1", "error", 1,
         "finished with exit code 1 after 0s", "key [REDACTED]", "key [REDACTED]"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f" + std::to_string(n++);
        request(id, std::string(R"({"label":"job","command":")") + c.command + R"("})");
        auto started = scan_job_requests(*m_runtime, "acct-1", "s-1");
        ASSERT_TRUE(started) << started.error();
        ASSERT_EQ(started->size(), 1u);
        EXPECT_EQ(read_file(m_jobs / "acks" / (id + ".json")),
                  "{\n  \"accepted\": true,\n  \"jobId\": \"job-" + id + "\"\n}");
        const auto job = finished("job-" + id);
        // The wake is queued right after the completion is written.
        for (int i = 0; i < 1000 && record().pending_turns.size() < static_cast<std::size_t>(n); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(job.status, c.status);
        EXPECT_EQ(job.exit_code, c.exit_code);
        const auto r = record();
        const auto& event = r.events.back();
        EXPECT_EQ(event["status"], c.status);
        EXPECT_EQ(event["logTail"], c.event_tail);
        ASSERT_FALSE(r.pending_turns.empty());
        const auto& wake = r.pending_turns.back();
        EXPECT_TRUE(wake.request_id.starts_with("wake-"));
        EXPECT_NE(wake.text.find(std::string("(") + c.command + ") " + c.detail), std::string::npos) << wake.text;
        EXPECT_NE(wake.text.find(std::string("):\n") + c.notice_tail + "\nReport the outcome"), std::string::npos)
            << wake.text;
        EXPECT_EQ(r.session.last_line, "Background job finished — wake pending");
        EXPECT_EQ(test::RuntimeFolder::read_file(m_jobs / "acks" / (".job.request")), std::nullopt);
    }
    struct stat info {};
    ASSERT_EQ(::stat(m_jobs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((m_jobs / "logs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto log = m_jobs / "logs" / "job-0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f0.log";
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The job's one-minute limit, with a minute of two seconds for this case.
TEST_F(JobTest, JobPastItsLimitIsStoppedAsTimedOut) {
    constexpr std::uint64_t MINUTE_MS = 2'000;
    set_job_limit_minute_for_test(std::chrono::milliseconds(MINUTE_MS));
    struct MinuteBack {
        ~MinuteBack() { set_job_limit_minute_for_test(std::chrono::minutes(1)); }
    } minute_back;
    request(REQUEST_ID, R"({"label":"slow","command":"sleep 600 & echo $! > grandchild; wait","timeoutMinutes":1})");
    ASSERT_TRUE(scan_job_requests(*m_runtime, "acct-1", "s-1"));
    std::optional<std::string> pid_text;
    for (int i = 0; i < 1000; ++i) {
        pid_text = read_file(m_project / "grandchild");
        if (pid_text && pid_text->ends_with("\n")) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pid_text && pid_text->ends_with("\n"));
    const std::string job_id = std::string("job-") + REQUEST_ID;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (record().background_jobs[0].status == "running" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    const auto job = finished(job_id);
    EXPECT_EQ(job.status, "timeout");
    EXPECT_FALSE(job.exit_code);
    ASSERT_TRUE(job.finished_at);
    EXPECT_GE(*job.finished_at - job.started_at, MINUTE_MS);
    EXPECT_TRUE(test::wait_until_gone(std::stoi(*pid_text)));
    for (int i = 0; i < 1000 && record().pending_turns.empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(record().pending_turns.size(), 1u);
    EXPECT_NE(record().pending_turns[0].text.find("(sleep 600 & echo $! > grandchild; wait) timed out after " +
                                                   format_job_duration(*job.finished_at - job.started_at) + "."),
              std::string::npos)
        << record().pending_turns[0].text;
}

// What the job's command moved into a session of its own is stopped with
// the rest of it.
TEST_F(JobTest, CancelStopsTheGroupRecordsItAndNeverWakes) {
    request(REQUEST_ID,
            R"({"command":"setsid sleep 600 & echo $! > moved; sleep 600 & echo $! > grandchild; wait"})");
    ASSERT_TRUE(scan_job_requests(*m_runtime, "acct-1", "s-1"));
    const std::string job_id = std::string("job-") + REQUEST_ID;
    // Mark the session resting, as a turn that ended with the job running.
    ASSERT_TRUE(m_runtime->state().with_locked([](VelmarrStore& s) { s.sessions.at("s-1").session.status = "resting"; }));
    std::optional<std::string> pid_text;
    for (int i = 0; i < 1000; ++i) {
        pid_text = read_file(m_project / "grandchild");
        if (pid_text && pid_text->ends_with("\n")) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pid_text && pid_text->ends_with("\n"));
    const pid_t grandchild = std::stoi(*pid_text);
    const pid_t moved = std::stoi(read_file(m_project / "moved").value_or("0"));
    ASSERT_GT(moved, 0);
    ASSERT_TRUE(test::wait_until_own_session(moved)) << moved << " never left the job's session";

    ASSERT_TRUE(cancel_background_job(*m_runtime, "acct-1", "s-1", job_id));
    EXPECT_TRUE(test::process_gone(moved)) << moved << " still runs";
    if (!test::process_gone(moved)) ::kill(moved, SIGKILL);
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    const auto r = record();
    EXPECT_EQ(r.background_jobs[0].status, "cancelled");
    EXPECT_FALSE(r.background_jobs[0].exit_code);
    EXPECT_EQ(r.events.back()["status"], "cancelled");
    EXPECT_TRUE(r.pending_turns.empty());
    EXPECT_EQ(r.session.status, "idle");
    EXPECT_EQ(r.session.last_line, "Stopped at your request");
    EXPECT_EQ(m_runtime->active_background_job_count().value(), 0u);

    const std::pair<std::string, std::string> refusals[] = {
        {"s-1", "The background job is not running."},
        {"s-other", "Velmarr session was not found."},
    };
    for (const auto& [session_id, sentence] : refusals) {
        SCOPED_TRACE(session_id);
        auto again = cancel_background_job(*m_runtime, "acct-1", session_id, job_id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), sentence);
    }
    EXPECT_EQ(cancel_background_job(*m_runtime, "acct-2", "s-1", job_id).error(), "Velmarr session was not found.");
}

// A cancel whose stop fails keeps the job reachable: a later cancel must not
// record "cancelled" for a process it never stopped.
TEST_F(JobTest, CancelWhoseStopFailsKeepsTheJobForALaterCancel) {
    process::Command command("/bin/sh");
    command.args({"-c", "sleep 600"});
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    auto owned = OwnedProcessTermination::new_with_resource_lease(std::move(*child), std::nullopt);
    ASSERT_TRUE(owned) << owned.error();
    // A poisoned handle cannot stop its process.
    (*owned)->poison_for_test();
    const std::string job_id = "job-unstoppable";
    ASSERT_TRUE(m_runtime->register_background_job(job_id, ActiveBackgroundJob{"acct-1", "s-1", *owned}));
    ASSERT_TRUE(m_runtime->state().with_locked([&](VelmarrStore& s) {
        BackgroundJob job;
        job.id = job_id;
        job.label = "unstoppable";
        job.command = "sleep 600";
        job.status = "running";
        job.log_path = (m_jobs / "logs" / (job_id + ".log")).string();
        s.sessions.at("s-1").background_jobs.push_back(job);
    }));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto cancelled = cancel_background_job(*m_runtime, "acct-1", "s-1", job_id);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), OWNED_PROCESS_POISONED);
        EXPECT_EQ(m_runtime->active_background_job_count().value(), 1u);
        EXPECT_EQ(record().background_jobs.back().status, "running");
    }
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(test::wait_until_gone(pid));
}

// Shutdown stops every child at once. Each of these two ends by itself on
// SIGTERM, but only once the other has had its SIGTERM too: stopped one
// after the other, the first would wait out its grace and be killed.
TEST_F(JobTest, ShutdownStopsEveryJobAtOnce) {
    const auto marks = m_dir->path() / "marks";
    std::filesystem::create_directories(marks);
    auto mark = [&](const char* kind, int k) { return (marks / (std::string(kind) + std::to_string(k))).string(); };
    for (int k = 0; k < 2; ++k) {
        const std::string script = "trap ': > " + mark("term-", k) + "; i=0; while [ ! -e " + mark("term-", 1 - k) +
                                   " ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; [ -e " +
                                   mark("term-", 1 - k) + " ] && : > " + mark("clean-", k) +
                                   "; exit 0' TERM; : > " + mark("up-", k) + "; while :; do sleep 0.05; done";
        process::Command command("/bin/sh");
        command.args({"-c", script});
        auto child = command.spawn();
        ASSERT_TRUE(child) << child.error();
        // A grace long enough for a loaded machine, as a job's scope has.
        auto owned = OwnedProcessTermination::new_with_resource_lease(std::move(*child), std::nullopt, 10s);
        ASSERT_TRUE(owned) << owned.error();
        ASSERT_TRUE(m_runtime->register_background_job("job-" + std::to_string(k),
                                                       ActiveBackgroundJob{"acct-1", "s-1", *owned}));
    }
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(mark("up-", k)); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(mark("up-", k))) << "child " << k << " never installed its trap";
    }
    m_runtime->prepare_for_shutdown();
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(std::filesystem::exists(mark("clean-", k))) << "child " << k << " was killed, not stopped";
    }
}

// A job no thread can watch would never be recorded as ended: it is
// stopped at once and recorded as failed. Runs in a child that cannot start
// threads and ends through _Exit.
TEST_F(JobTest, JobWhoseSupervisorCannotStartIsStopped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live with an address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);
            int code = 3;
            ParsedJobRequest request;
            request.request_id = REQUEST_ID;
            request.label = "unwatched";
            request.command = "sleep 600";
            request.cwd = m_project;
            if (talix::test::forbid_new_threads()) {
                auto job = spawn_background_job(*m_runtime, "acct-1", "s-1", request);
                code = job ? 0 : 1;
                const auto identity = job ? read_file(job_process_identity_path(job->log_path)) : std::nullopt;
                const auto pid = identity ? json::Value::parse(*identity, nullptr, false).value("pid", 0) : 0;
                if (pid <= 0 || !test::wait_until_gone(pid)) code = 2;
                const auto r = record();
                if (r.background_jobs.empty() || r.background_jobs[0].status != "error") code = 4;
                if (m_runtime->active_background_job_count().value_or(1) != 0) code = 5;
            }
            m_dir->remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(JobTest, OneJobAtATimeAndOneClaimPerScan) {
    const std::string first = "00000000-0000-4000-8000-000000000001";
    const std::string second = "00000000-0000-4000-8000-000000000002";
    request(second, R"({"command":"true"})");
    request(first, R"({"command":"sleep 600"})");
    auto started = scan_job_requests(*m_runtime, "acct-1", "s-1");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->size(), 1u);
    EXPECT_EQ((*started)[0].id, "job-" + first);
    // While it runs, a scan changes nothing.
    auto idle = scan_job_requests(*m_runtime, "acct-1", "s-1");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->empty());
    EXPECT_TRUE(std::filesystem::exists(m_jobs / "requests" / (second + ".json")));
    ASSERT_TRUE(cancel_background_job(*m_runtime, "acct-1", "s-1", "job-" + first));
    auto next = scan_job_requests(*m_runtime, "acct-1", "s-1");
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].id, "job-" + second);
}

TEST_F(JobTest, RacingScansStartOneJobAndBadNamesAreRefused) {
    request("notes", R"({"command":"true"})");
    auto refused = scan_job_requests(*m_runtime, "acct-1", "s-1");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(read_file(m_jobs / "acks" / "notes.json"),
              "{\n  \"accepted\": false,\n  \"reason\": \"Background-job request filename must be a UUID.\"\n}");
    // A repeated request whose answer exists is deleted without a new answer.
    request("notes", R"({"command":"false"})");
    ASSERT_TRUE(scan_job_requests(*m_runtime, "acct-1", "s-1"));
    EXPECT_FALSE(std::filesystem::exists(m_jobs / "requests" / "notes.json"));

    request(REQUEST_ID, R"({"command":"sleep 600"})");
    std::vector<std::size_t> counts(2);
    std::thread a([&] { counts[0] = scan_job_requests(*m_runtime, "acct-1", "s-1").value_or(std::vector<BackgroundJob>()).size(); });
    std::thread b([&] { counts[1] = scan_job_requests(*m_runtime, "acct-1", "s-1").value_or(std::vector<BackgroundJob>()).size(); });
    a.join();
    b.join();
    EXPECT_EQ(counts[0] + counts[1], 1u);
    EXPECT_EQ(m_runtime->active_background_job_count().value(), 1u);
    std::size_t running = 0;
    for (const auto& job : record().background_jobs) running += job.status == "running";
    EXPECT_EQ(running, 1u);
}

TEST_F(JobTest, QueueHoldsAtMostSixtyFourTurns) {
    ASSERT_TRUE(m_runtime->state().with_locked([](VelmarrStore& s) {
        auto& r = s.sessions.at("s-1");
        for (int i = 0; i < 63; ++i) {
            QueuedTurn t;
            t.request_id = "r-" + std::to_string(i);
            t.text = "x";
            r.pending_turns.push_back(t);
        }
    }));
    EXPECT_EQ(queue_background_wake(*m_runtime, "s-1", "notice").value(), true);
    EXPECT_EQ(queue_background_wake(*m_runtime, "s-1", "notice").value(), false);
    EXPECT_EQ(record().pending_turns.size(), 64u);
    EXPECT_EQ(record().session.last_line, "Background job finished — wake could not be queued");
    EXPECT_EQ(queue_background_wake(*m_runtime, "s-gone", "notice").error(),
              "The Velmarr session for this wake no longer exists.");
}

}  // namespace jobs_test
}  // namespace talix::velmarr
