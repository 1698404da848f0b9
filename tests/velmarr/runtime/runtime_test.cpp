#include "velmarr/runtime.h"

#include <gtest/gtest.h>

#include "process/command.h"
#include "velmarr/governor.h"
#include "velmarr/owned_process.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace runtime_test {

using test::RuntimeFolder;

class RuntimeTest : public RuntimeFolder {
protected:
    // Starts a run's child for the session through the runtime's launch
    // protocol: a shell that leaves a grandchild `sleep 600` in its group and
    // prints its pid. Gives the grandchild's pid.
    pid_t launch_run(VelmarrRuntime& runtime, const std::string& session_id, const std::string& owner,
                     ActiveRun& run) {
        auto registered = runtime.register_run(session_id, owner, {"r-1"});
        EXPECT_TRUE(registered) << registered.error();
        run = *registered;
        const std::uint64_t generation = runtime.owner_generation(owner).value();
        process::Command command("/bin/sh");
        command.args({"-c", "trap '' TERM; sleep 600 & echo $!; while :; do sleep 1; done"});
        auto outcome = launch_owned_process(
            runtime.governor(), command, *run.cancel,
            [&runtime, owner, generation] { return runtime.generation_is_current(owner, generation); }, *run.launch);
        EXPECT_TRUE(std::holds_alternative<LaunchedProcess>(outcome));
        if (!std::holds_alternative<LaunchedProcess>(outcome)) return -1;
        auto& launched = std::get<LaunchedProcess>(outcome);
        m_leaders.push_back(launched.process->pid());
        return test::read_pid_line(launched.stdout_fd.get());
    }

    // A background job's process registered with the runtime.
    pid_t start_job(VelmarrRuntime& runtime, const std::string& job_id, const std::string& session_id,
                    const std::string& owner) {
        process::Command command("/bin/sh");
        command.args({"-c", "sleep 600 & echo $!; wait"}).set_stdout(process::Stdio::pipe());
        auto child = command.spawn();
        EXPECT_TRUE(child) << child.error();
        auto out = child->take_stdout();
        auto owned = OwnedProcessTermination::new_with_resource_lease(std::move(*child), std::nullopt);
        EXPECT_TRUE(owned);
        m_leaders.push_back((*owned)->pid());
        EXPECT_TRUE(runtime.register_background_job(job_id, {owner, session_id, *owned}));
        return test::read_pid_line(out.get());
    }

    void expect_all_gone(const std::vector<pid_t>& grandchildren) {
        for (pid_t pid : grandchildren) EXPECT_TRUE(test::wait_until_gone(pid)) << "pid " << pid << " survived";
        for (pid_t pid : m_leaders) EXPECT_TRUE(test::wait_until_gone(pid)) << "leader " << pid << " survived";
    }

    std::vector<pid_t> m_leaders;
};

TEST_F(RuntimeTest, OwnerGenerationsMoveOnlyOnRetirement) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(runtime->generation_is_current("acct-new", 0));
    EXPECT_EQ(runtime->owner_generation("acct-new").value(), 0u);
    auto retired = runtime->retire_account("acct-new");
    ASSERT_TRUE(retired) << retired.error();
    EXPECT_EQ(*retired, 0u);
    EXPECT_FALSE(runtime->generation_is_current("acct-new", 0));
    EXPECT_TRUE(runtime->generation_is_current("acct-new", 1));
    EXPECT_TRUE(runtime->generation_is_current("acct-other", 0));

    runtime->poison_generation_lock_for_test();
    EXPECT_FALSE(runtime->generation_is_current("acct-other", 0));
    EXPECT_EQ(runtime->owner_generation("acct-new").error(), "Velmarr generation lock was poisoned.");
    EXPECT_EQ(runtime->retire_account("acct-new").error(), "Velmarr generation lock was poisoned.");
}

TEST_F(RuntimeTest, RetirementStopsTheAccountsChildrenAndSettlesItsSessions) {
    VelmarrStore store = VelmarrStore::fresh();
    auto working = session("s-work", "acct-1", "working");
    working.inflight_queued_batch = {turn("r-1")};
    working.pending_turns = {turn("r-2")};
    working.session.pending_model_id = "claude-fable-5";
    auto resting = session("s-rest", "acct-1", "resting");
    BackgroundJob job;
    job.id = "job-1";
    job.label = "tests";
    job.status = "running";
    job.started_at = 1;
    job.log_path = (m_root / "job-1.log").string();
    resting.background_jobs = {job};
    auto other = session("s-other", "acct-2", "working");
    store.sessions = {{"s-work", working}, {"s-rest", resting}, {"s-other", other}};
    write_store(store);
    auto runtime = start();
    ASSERT_TRUE(runtime);
    // Start-up made every session idle; put the live statuses back.
    ASSERT_TRUE(runtime->state().with_locked([&](VelmarrStore& s) {
        s.sessions.at("s-work").session.status = "working";
        s.sessions.at("s-work").inflight_queued_batch = {turn("r-1")};
        s.sessions.at("s-work").pending_turns = {turn("r-2")};
        s.sessions.at("s-work").session.pending_model_id = "claude-fable-5";
        s.sessions.at("s-rest").session.status = "resting";
        s.sessions.at("s-rest").background_jobs[0].status = "running";
        s.sessions.at("s-other").session.status = "working";
    }));

    ActiveRun run1, run2;
    const pid_t run_grandchild = launch_run(*runtime, "s-work", "acct-1", run1);
    const pid_t job_grandchild = start_job(*runtime, "job-1", "s-rest", "acct-1");
    const pid_t other_grandchild = launch_run(*runtime, "s-other", "acct-2", run2);
    const pid_t other_leader = m_leaders.back();

    auto retired = runtime->retire_account("acct-1");
    ASSERT_TRUE(retired) << retired.error();
    EXPECT_EQ(*retired, 2u);
    EXPECT_TRUE(test::wait_until_gone(run_grandchild));
    EXPECT_TRUE(test::wait_until_gone(job_grandchild));
    EXPECT_FALSE(test::process_gone(other_grandchild));
    EXPECT_EQ(runtime->active_run_sessions().value(), std::vector<std::string>{"s-other"});
    EXPECT_EQ(run1.launch->state().value(), LaunchState::Exited);
    EXPECT_EQ(runtime->active_background_job_count().value(), 0u);

    const auto after = stored();
    const auto& w = after.sessions.at("s-work");
    EXPECT_EQ(w.session.status, "idle");
    EXPECT_EQ(w.session.last_line, "Stopped when account authority changed");
    EXPECT_EQ(w.events.back()["summary"], "Stopped when account authority changed");
    EXPECT_EQ(w.events.back()["resting"], false);
    ASSERT_EQ(w.pending_turns.size(), 2u);
    EXPECT_EQ(w.pending_turns[0].request_id, "r-1");
    EXPECT_FALSE(w.session.pending_model_id);
    const auto& r = after.sessions.at("s-rest");
    EXPECT_EQ(r.background_jobs[0].status, "cancelled");
    EXPECT_EQ(r.events.back()["status"], "cancelled");
    EXPECT_TRUE(r.events.back()["exitCode"].is_null());
    EXPECT_EQ(r.session.status, "idle");
    EXPECT_EQ(r.session.last_line, "Stopped when account authority changed");
    EXPECT_EQ(after.sessions.at("s-other").session.status, "working");

    // The other account's run is still reachable by shutdown.
    runtime->prepare_for_shutdown();
    EXPECT_TRUE(test::wait_until_gone(other_grandchild));
    EXPECT_TRUE(test::wait_until_gone(other_leader));
    expect_all_gone({});
}

TEST_F(RuntimeTest, ShutdownStopsEveryChildAndCanRunTwice) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    ActiveRun run;
    const pid_t run_grandchild = launch_run(*runtime, "s-1", "acct-1", run);
    const pid_t job_grandchild = start_job(*runtime, "job-1", "s-1", "acct-1");
    runtime->prepare_for_shutdown();
    EXPECT_TRUE(runtime->is_shutting_down());
    EXPECT_TRUE(run.cancel->load());
    expect_all_gone({run_grandchild, job_grandchild});
    runtime->prepare_for_shutdown();
    // The entry stays for its worker to remove.
    EXPECT_EQ(runtime->active_run_sessions().value().size(), 1u);
    runtime->complete_run_control("s-1", run.cancel);
    EXPECT_EQ(runtime->active_run_sessions().value().size(), 1u);
    runtime->remove_run_control("s-1", run.cancel);
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
}

TEST_F(RuntimeTest, RunControlsAreRemovedOnlyByTheirOwnRun) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    auto old_run = runtime->register_run("s-1", "acct-1", {"r-1"});
    auto new_run = runtime->register_run("s-1", "acct-1", {"r-2"});
    ASSERT_TRUE(old_run && new_run);
    runtime->remove_run_control("s-1", old_run->cancel);
    EXPECT_EQ(runtime->active_run_sessions().value().size(), 1u);
    runtime->complete_run_control("s-1", new_run->cancel);
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    EXPECT_EQ(new_run->launch->state().value(), LaunchState::Exited);

    runtime->poison_process_lock_for_test();
    EXPECT_EQ(runtime->register_run("s-1", "acct-1", {}).error(), "Velmarr process lock was poisoned.");
    EXPECT_EQ(runtime->retire_account("acct-1").error(), "Velmarr process lock was poisoned.");
    runtime->poison_background_job_lock_for_test();
    EXPECT_EQ(runtime->active_background_job_count().error(), "Velmarr background-job lock was poisoned.");
    runtime->prepare_for_shutdown();  // skips the poisoned maps silently
    EXPECT_TRUE(runtime->is_shutting_down());
}

TEST_F(RuntimeFolder, StartUpFailuresKeepTheirSentences) {
    std::filesystem::create_directories(m_paths.state_dir);
    write_file(staged_path_for(m_paths.state_file), "{not json");
    auto refused = VelmarrRuntime::create(m_root, nullptr, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Velmarr staged state is invalid and no committed state is recoverable.");

    // A file where the skill catalog should be.
    auto dir = talix::test::TempDir::create("talix-velmarr-blocked");
    ASSERT_TRUE(dir);
    write_file(dir->path() / "skills", "not a folder");
    auto blocked = VelmarrRuntime::create(dir->path(), nullptr, {});
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("TALIX OS could not create its native skill catalog: ")) << blocked.error();
}

}  // namespace runtime_test
}  // namespace talix::velmarr

#include "velmarr/views.h"

namespace talix::velmarr {
namespace runtime_test {

TEST_F(RuntimeTest, SessionViewsOfTheOwnerNewestFirst) {
    VelmarrStore store = VelmarrStore::fresh();
    auto a = session("s-a", "acct-1", "idle");
    a.session.updated_at = 5;
    auto b = session("s-b", "acct-1", "resting");
    b.session.updated_at = 9;
    BackgroundJob job;
    job.id = "job-1";
    job.status = "running";
    b.background_jobs = {job};
    b.session.background_job_count = 0;  // stale on purpose: the view recounts
    auto c = session("s-c", "acct-1", "idle");
    c.session.updated_at = 5;
    auto other = session("s-d", "acct-2", "idle");
    store.sessions = {{"s-a", a}, {"s-b", b}, {"s-c", c}, {"s-d", other}};
    write_store(store);
    auto runtime = start();
    ASSERT_TRUE(runtime);
    // Start-up moved the times of repaired sessions; set them again.
    ASSERT_TRUE(runtime->state().with_locked([](VelmarrStore& s) {
        s.sessions.at("s-a").session.updated_at = 5;
        s.sessions.at("s-b").session.updated_at = 9;
        s.sessions.at("s-b").background_jobs[0].status = "running";
        s.sessions.at("s-b").session.background_job_count = 0;
        s.sessions.at("s-c").session.updated_at = 5;
    }));
    auto views = list_sessions(*runtime, "acct-1");
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].id, "s-b");
    EXPECT_EQ((*views)[0].background_job_count, 1u);
    EXPECT_EQ((*views)[1].id, "s-a");
    EXPECT_EQ((*views)[2].id, "s-c");
    EXPECT_EQ(session_view(*runtime, "acct-1", "s-a").value().id, "s-a");
    EXPECT_EQ(session_view(*runtime, "acct-1", "s-d").error(), "Velmarr session was not found.");
}

}  // namespace runtime_test
}  // namespace talix::velmarr

#include "velmarr/target.h"

namespace talix::velmarr {
namespace runtime_test {

TEST_F(RuntimeFolder, SessionTargetsAreCheckedFolderByFolder) {
    const auto project = std::filesystem::canonical(m_dir->path());
    struct Case {
        const char* name;
        std::string project_path;
        std::optional<std::string> host;
        std::optional<std::string> local;
        std::optional<SessionTarget> target;  // none: refused
    };
    const Case cases[] = {
        {"local folder", project.string(), std::nullopt, std::nullopt, SessionTarget{project.string()}},
        {"local folder gone", (project / "gone").string(), std::nullopt, std::nullopt, std::nullopt},
        {"remote with mirror", "/srv/app", "ssh build-box", project.string(),
         SessionTarget{"/srv/app", "build-box", project.string()}},
        {"remote without mirror", " /srv/app ", "build-box", std::nullopt, SessionTarget{"/srv/app", "build-box"}},
        {"remote address that is an option", "/srv/app", "-oProxyCommand=x", std::nullopt, std::nullopt},
        {"remote mirror gone", "/srv/app", "build-box", (project / "gone").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = session("s-1", "acct-1", "idle");
        record.session.project_path = c.project_path;
        record.session.source_host = c.host;
        record.session.local_path = c.local;
        auto target = session_target(record);
        EXPECT_EQ(target.has_value(), c.target.has_value()) << (target ? "" : target.error());
        if (target && c.target) {
            EXPECT_EQ(*target, *c.target);
            EXPECT_TRUE(validate_target_access(*target));
        }
    }
}

}  // namespace runtime_test
}  // namespace talix::velmarr
