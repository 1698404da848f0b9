// What a turn's Bash command starts in the background with the real, pinned
// Claude Code and Codex, offline: `cmd &`, `nohup cmd &`, `setsid cmd &` and
// a double fork each leave the tool's process group, and the last two its
// session and its parent too. None of it outlives the turn: it is gone when
// the turn completes, when the user stops it, at the program's exit, and,
// after the program was killed outright, once the next start has run. A
// job is found wherever it moved by the turn's identity in its environment
// (TALIX_SESSION_ID and TALIX_JOB_DIR).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process/scope.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "velmarr/owned_process.h"
#include "velmarr/pressure.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/real_cli_fixture.h"

namespace talix::velmarr {
namespace real_cli_jobs_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Cli;
using test::cli_name;

// How a job is started from the tool's Bash command; `pid_file` gets the
// job's pid once it runs.
struct Launch {
    const char* name;
    std::string (*line)(const std::string& pid_file);
    bool leaves_session;  // the job ends up in a session of its own
};

const Launch LAUNCHES[] = {
    {"cmd &", [](const std::string& f) { return "sleep 300 >/dev/null 2>&1 & echo $! > " + f; }, false},
    {"nohup cmd &", [](const std::string& f) { return "nohup sleep 300 >/dev/null 2>&1 & echo $! > " + f; }, false},
    {"setsid cmd &", [](const std::string& f) { return "setsid sleep 300 >/dev/null 2>&1 & echo $! > " + f; }, true},
    {"double fork", [](const std::string& f) { return "( setsid sleep 300 >/dev/null 2>&1 & echo $! > " + f + " )"; },
     true},
};

enum class Ending { Completes, Stopped, ProgramExits };

class RealCliJobs : public test::RealCliTurns {
protected:
    void SetUp() override {
        // As the program runs its tools: through the scope beside it.
        process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
        RealCliTurns::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
        m_script->hold_after_tool_result.store(true);
    }
    void TearDown() override {
        kill_leftovers();
        RealCliTurns::TearDown();
        process::set_scope_program({});
    }

    // Nothing a failed case left may outlive it, nor be taken for the next
    // case's job.
    void kill_leftovers() {
        for (const auto& p : talix::test::processes_with_environment(identity())) ::kill(p.pid, SIGKILL);
        for (const auto& p : talix::test::processes_with_environment(identity()))
            (void)talix::test::wait_until_gone(p.pid);
    }

    // What every process of the turn carries, this test's alone.
    std::vector<std::string> identity() const {
        return {"TALIX_SESSION_ID=s-1", "TALIX_JOB_DIR=" + (m_paths.runtime_dir / "jobs" / "s-1").string()};
    }

    // The turn's job: once the tool's command has run (its result is back
    // at the held model service), the `sleep` carrying the turn's identity.
    std::optional<talix::test::ProcessIds> running_job(const fs::path& pid_file) {
        const bool ran =
            eventually([&] { return m_script->held_requests.load() > 0 && fs::exists(pid_file); }, 90s);
        std::string last;
        for (const auto& request : m_server->requests()) last = request.body;
        const auto result = std::min(last.find("tool_result"), last.find("call_output"));
        EXPECT_TRUE(ran) << "the tool never ran its Bash command (requests: " << m_server->request_count()
                         << ", tool calls: " << m_script->tool_calls.load() << "; last request: "
                         << (result == std::string::npos ? last.substr(0, 400) : last.substr(result, 600)) << ")";
        if (!ran) return std::nullopt;
        for (const auto& p : talix::test::processes_with_environment(identity()))
            if (p.name == "sleep") return p;
        const std::string written = read_file(pid_file).value_or("");
        std::string environment;
        if (const auto pid = std::atoi(written.c_str()); pid > 0)
            environment = read_file("/proc/" + std::to_string(pid) + "/environ").value_or("(gone)");
        for (auto& c : environment)
            if (c == '\0') c = ' ';
        ADD_FAILURE() << "no job carries the turn's identity (the job " << written << ": " << environment << ")";
        return std::nullopt;
    }

    // Every process that carries the turn's identity is gone within the
    // scope's grace; the names of those left otherwise.
    std::vector<std::string> left_after_grace() {
        std::vector<std::string> left;
        (void)eventually(
            [&] {
                left.clear();
                for (const auto& p : talix::test::processes_with_environment(identity()))
                    left.push_back(std::to_string(p.pid) + " " + p.name + " (parent " + std::to_string(p.parent) +
                                   ")");
                return left.empty();
            },
            std::chrono::ceil<std::chrono::seconds>(TOOL_SCOPE_GRACE));
        return left;
    }

    // Not a bare sleep, which Claude Code refuses to run. Codex ends what
    // its command left once the command ends, so its command runs on (its
    // result comes back after a second, the command still running), as a
    // long command does when the turn is stopped or the tool ends.
    std::string bash_line(const Launch& launch, const fs::path& pid_file) {
        return "echo starting; " + launch.line(pid_file.string()) + "; echo started" +
               (GetParam() == Cli::Codex ? "; sleep 120" : "");
    }
};

TEST_P(RealCliJobs, NothingTheTurnStartedOutlivesItsEnd) {
    struct Case {
        Ending ending;
        const char* name;
    };
    const Case endings[] = {
        {Ending::Completes, "the turn completes"},
        {Ending::Stopped, "the user stops the turn"},
        {Ending::ProgramExits, "the program exits"},
    };
    int index = 0;
    for (const auto& ending : endings) {
        for (const auto& launch : LAUNCHES) {
            SCOPED_TRACE(std::string(launch.name) + ", " + ending.name);
            const fs::path pid_file = m_dir->path() / ("job-" + std::to_string(index++) + ".pid");
            m_script->bash_command = bash_line(launch, pid_file);
            m_script->held_requests.store(0);
            m_script->holding.store(true);
            auto runtime = start_thread();
            ASSERT_TRUE(runtime);
            ASSERT_EQ(send(*runtime, std::string("start a job ") + talix::test::BASH_MARKER), "started");
            const auto job = running_job(pid_file);
            if (job && launch.leaves_session) EXPECT_EQ(job->session, job->pid) << "the job kept the tool's session";

            switch (ending.ending) {
            case Ending::Completes: {
                m_script->holding.store(false);
                ASSERT_TRUE(settled(*runtime)) << "the turn never ended";
                EXPECT_EQ(snapshot(*runtime).session.last_line, "Turn complete");
                break;
            }
            case Ending::Stopped: {
                auto stopped = interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request");
                ASSERT_TRUE(stopped) << stopped.error();
                EXPECT_EQ(snapshot(*runtime).session.last_line, "Stopped at your request");
                break;
            }
            case Ending::ProgramExits:
                runtime->prepare_for_shutdown();
                break;
            }
            EXPECT_EQ(left_after_grace(), std::vector<std::string>());
            kill_leftovers();
            m_script->holding.store(false);
            stop_runtime(runtime);
        }
    }
}

// The program killed outright while the tool waits for its model, its job
// moved away and its shell gone: the next start stops the job with the
// rest of the tree.
TEST_P(RealCliJobs, AKilledProgramsJobsAreStoppedByTheNextStart) {
    int index = 0;
    for (const auto& launch : LAUNCHES) {
        if (!launch.leaves_session) continue;
        SCOPED_TRACE(launch.name);
        const fs::path pid_file = m_dir->path() / ("crash-job-" + std::to_string(index++) + ".pid");
        m_script->bash_command = bash_line(launch, pid_file);
        m_script->held_requests.store(0);
        m_script->holding.store(true);
        write_thread(std::string("start a job ") + talix::test::BASH_MARKER);

        talix::test::SpawnOptions helper;
        helper.argv = {talix::test::in_build_tree(TALIX_VELMARR_RUNTIME_CRASH_HELPER), m_root.string(), "turn",
                       process::scope_program()->string()};
        auto program = talix::test::ChildProcess::spawn(helper);
        ASSERT_TRUE(program) << program.error();
        const auto job = running_job(pid_file);
        ASSERT_TRUE(job);
        ::kill(program->pid(), SIGKILL);
        ASSERT_TRUE(program->wait_exit(30s));
        EXPECT_FALSE(talix::test::process_gone(job->pid)) << "the job did not outlive the program";

        ASSERT_TRUE(start());
        EXPECT_EQ(left_after_grace(), std::vector<std::string>());
        EXPECT_EQ(stored().sessions.at("s-1").session.last_line, "Interrupted when TALIX OS restarted");
        kill_leftovers();
        m_script->holding.store(false);
    }
}

INSTANTIATE_TEST_SUITE_P(BothTools, RealCliJobs, ::testing::Values(Cli::Claude, Cli::Codex), cli_name);

}  // namespace real_cli_jobs_test
}  // namespace talix::velmarr
