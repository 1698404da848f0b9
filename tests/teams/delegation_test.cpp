// Seat tasks end to end through the real dispatcher on a real workspace with
// account 7 signed in (private gnome-keyring): the Codex seat's tool is a
// shell stand-in named by TALIX_CODEX_BIN whose behaviour the case picks
// (exit codes, authentication on standard error, a signal, non-UTF-8, a
// grandchild holding the output, a flood, a wait for a go file). The
// evidence, recovery and reviews are read back from the real database.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "process/child.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "process/capture.h"
#include "support/signed_in_commands.h"
#include "teams/commands.h"
#include "teams/execution.h"
#include "teams/performance.h"
#include "teams/seat_leftovers.h"
#include "teams/seat_process.h"
#include "teams/snapshot.h"
#include "teams/store.h"
#include "workspace/database.h"
#include "support/file_text.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace talix::teams {
namespace delegation_test {

namespace auth = accounts::authority;

constexpr const char* STANDIN = R"(#!/bin/sh
mode="$TEAMS_STANDIN_MODE"
if [ "$mode" = wait ]; then
  [ -n "$TEAMS_STANDIN_PIDFILE" ] && echo $$ > "$TEAMS_STANDIN_PIDFILE"
  while [ ! -e "$TEAMS_STANDIN_GO" ]; do sleep 0.05; done
  mode="$TEAMS_STANDIN_AFTER"
fi
case "$mode" in
  done) printf 'Codex banner\n{"status":"done","outcome":"ok","keyFindings":["f"],"receipts":[{"receiptId":"r1","kind":"test","label":"passes"}]}\nbye\n' ;;
  failed) printf '{"status":"failed","outcome":"could not"}' ;;
  nostatus) printf '{"outcome":"maybe"}' ;;
  missing) exit 127 ;;
  auth) echo "Authorization required" >&2; exit 1 ;;
  plain) echo "something else" >&2; exit 1 ;;
  signal) kill -9 $$ ;;
  nonutf8) printf '\377{"outcome":"x"}' ;;
  file) cat "$TEAMS_STANDIN_FILE" ;;
  grandchild) sleep 600 & echo $! > "$TEAMS_STANDIN_PIDFILE"; printf '{"status":"done","outcome":"ok"}' ;;
  flood) head -c 40000000 /dev/zero | tr '\0' 'a' ;;
  tree)
    # A tool with a child in its group and one in a session of its own, that
    # notes SIGTERM and ends only once the go file is there. Its output goes
    # nowhere: the pipes to the killed program would end it on a write.
    exec >/dev/null 2>&1
    trap 'echo term > "$TEAMS_STANDIN_TERMED"' TERM
    sleep 600 & echo $! > "$TEAMS_STANDIN_GROUP_CHILD"
    setsid sleep 600 & echo $! > "$TEAMS_STANDIN_SESSION_CHILD"
    echo $$ > "$TEAMS_STANDIN_PIDFILE"
    while [ ! -e "$TEAMS_STANDIN_GO" ]; do sleep 0.05; done ;;
esac
)";

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text = ::talix::test::stream_text(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A team of `seats` Codex seats, each with a finished delegation, and this
// computer acknowledged.
std::string document(int seats) {
    json::Value agents = json::Value::array();
    json::Value delegations = json::Value::array();
    for (int i = 0; i < seats; ++i) {
        const std::string id = "a" + std::to_string(i);
        agents.push_back({{"agentId", id}, {"name", id}, {"role", {{"roleId", "builder"}, {"title", "Builder"},
                          {"mission", "m"}, {"allowedActions", json::Value::array()}, {"requiredProof", {"p"}}}},
                          {"runtimeId", "codex"}, {"runtimeLabel", "Codex"}, {"modelId", "gpt-5"}, {"modelLabel", "G"}});
        delegations.push_back({{"taskId", "old"}, {"agentId", id}, {"title", "T"}, {"state", "done"}});
    }
    json::Value team = {{"teamId", "team"}, {"name", "Team"}, {"packId", "p"},
                        {"orchestrator", {{"identityId", "velmarr"}, {"runtimeId", "codex"}, {"modelId", "m"}}},
                        {"agents", agents}, {"delegations", delegations}, {"snapshots", json::Value::array()},
                        {"execution", {{"connected", false}, {"detail", "Idle"}}}, {"createdAt", "c"}, {"updatedAt", "u"}};
    json::Value state = {{"schemaVersion", 1}, {"teams", {team}},
                         {"dispatchAcknowledgments", {{{"hostKey", "local"}, {"hostLabel", "This computer"},
                                                        {"sshHost", nullptr}, {"acknowledgedAt", "2026-01-01T00:00:00.000Z"}}}}};
    return state.dump();
}

json::Value request_for(int seat, const std::string& folder, const std::string& task = "task") {
    return {{"teamId", "team"}, {"agentId", "a" + std::to_string(seat)}, {"taskId", task}, {"taskTitle", "Title"},
            {"runtimeId", "codex"}, {"runtimeKind", "codex"}, {"runtimeLabel", "Codex"}, {"modelId", "gpt-5"},
            {"instruction", "  Build it  "}, {"workingDirectory", folder}};
}

class TeamsDelegation : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-teams-delegation");
        if (HasFatalFailure()) return;
        m_tool = m_dir->path() / "codex";
        {
            std::ofstream out(m_tool);
            out << STANDIN;
        }
        std::filesystem::permissions(m_tool, std::filesystem::perms::owner_all);
        m_env.set("TALIX_CODEX_BIN", m_tool.string());
        m_env.set("TEAMS_STANDIN_MODE", "done");
        m_go = m_dir->path() / "go";
        m_env.set("TEAMS_STANDIN_GO", m_go.string());
        m_folder = m_dir->path().string();
        start_dispatcher({command_table()});
        store(document(3));
    }
    void store(const std::string& text) {
        auto database = db();
        ASSERT_TRUE(initialize_schema(database));
        ASSERT_TRUE(database.execute("INSERT OR REPLACE INTO teams_state VALUES ('account.7', ?1, 'then')", text));
    }
    json::Value stored() {
        auto database = db();
        auto state = read_state_for(database, "account.7");
        EXPECT_TRUE(state) << state.error();
        return json::Value::parse(*write_state_text(*state));
    }
    // The number of evidence rows; 0 while the table does not exist.
    std::int64_t events() {
        if (count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'teams_performance_events'") == 0) return 0;
        return count("SELECT COUNT(*) FROM teams_performance_events");
    }
    json::Value delegation(int seat) { return stored()["teams"][0]["delegations"][seat]; }
    // Waits (without a time assertion) until `done` holds; a stuck run fails
    // after a generous bound instead of hanging the suite.
    template <class F>
    bool eventually(F&& done) {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    std::vector<dispatcher::testing::TestApp::Event> progress() {
        std::vector<dispatcher::testing::TestApp::Event> out;
        for (auto& event : m_app->events())
            if (event.name == DELEGATION_PROGRESS_EVENT) out.push_back(event);
        return out;
    }
    // The start of an attempt an earlier process of the program began (it
    // crashed or was restarted) and never finished.
    void plant_earlier_attempt(const std::string& attempt_id, const std::string& agent, const std::string& task) {
        performance::Attempt a;
        a.attempt_id = attempt_id;
        a.team_id = "team";
        a.agent_id = agent;
        a.task_id = task;
        a.task_key = std::string(64, 'a');
        a.task_class = "build";
        a.role_id = "builder";
        a.difficulty = "unspecified";
        a.workspace_key = std::string(64, 'b');
        a.runtime_id = a.runtime_kind = "codex";
        a.requested_model = "gpt-5";
        a.assigned_at = "2026-01-01T00:00:00.000Z";
        a.process_id = "earlier-process";
        auto database = db();
        ASSERT_TRUE(performance::append(database, "account.7", attempt_id, "start", *dispatcher::write_text(a)));
    }
    void TearDown() override {
        std::ofstream(m_go.string()) << "go";
        eventually([] { return running_seat_threads() == 0; });
        join_leftover_seat_stopper();
        SignedInCommandSuite::TearDown();
    }
    std::filesystem::path m_tool;
    std::filesystem::path m_go;
    std::string m_folder;
};

TEST_F(TeamsDelegation, ExecuteRunsTheSeatAndRecordsEvidenceOutcomeAndReviews) {
    const auto answer = call("execute_team_task", {{"request", request_for(0, m_folder)}});
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["summary"]["status"], "done");
    EXPECT_EQ(answer.value["teamId"], "team");
    const auto seat = delegation(0);
    EXPECT_EQ(seat["state"], "done");
    EXPECT_EQ(seat["taskId"], "task");
    EXPECT_EQ(seat["title"], "Build it");
    const auto doc = stored();
    EXPECT_EQ(doc["teams"][0]["snapshots"][0]["snapshotId"], answer.value["snapshotId"]);
    EXPECT_EQ(doc["teams"][0]["execution"]["detail"],
              "The latest delegated work returned a typed snapshot with its runtime-supplied receipts.");
    ASSERT_EQ(doc["outcomeLedger"]["entries"].size(), 1u);
    EXPECT_EQ(doc["outcomeLedger"]["entries"][0]["outcome"], "SUCCEEDED");
    EXPECT_EQ(doc["outcomeLedger"]["entries"][0]["receiptCount"], 1);

    auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 1u);
    const auto attempt = list.value[0];
    EXPECT_EQ(attempt["finish"]["outcome"], "candidate");
    EXPECT_EQ(attempt["finish"]["snapshotId"], answer.value["snapshotId"]);
    EXPECT_EQ(attempt["taskClass"], "build");
    EXPECT_EQ(attempt["difficulty"], "unspecified");
    EXPECT_EQ(attempt["processId"], performance::process_id());
    EXPECT_TRUE(attempt["finish"]["wallTimeMs"].is_number_unsigned());
    EXPECT_EQ(events(), 2);

    const std::string id = attempt["attemptId"];
    struct Case {
        const char* name;
        json::Value input;
        std::string_view sentence;
    };
    const json::Value ok_evidence = {"ctest run"};
    const auto input = [&](json::Value evidence, bool author = false, json::Value supersedes = nullptr,
                           const char* verdict = "accepted") {
        return json::Value{{"attemptId", id}, {"verdict", verdict}, {"evidence", evidence},
                           {"reviewerAuthoredCandidate", author}, {"supersedesReview", supersedes}};
    };
    json::Value seventeen = json::Value::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back("e");
    const Case refused[] = {
        {"no evidence", input(json::Value::array()), performance::BAD_VERDICT},
        {"17 items", input(seventeen), performance::BAD_VERDICT},
        {"2049 bytes", input({std::string(2049, 'e')}), performance::BAD_VERDICT},
        {"line feed", input({"a\nb"}), performance::BAD_VERDICT},
        {"verdict case", input(ok_evidence, false, nullptr, "Accepted"), performance::BAD_VERDICT},
        {"by the author", input(ok_evidence, true), performance::AUTHOR_REVIEW},
        {"stale supersedes", input(ok_evidence, false, "review.x"), performance::STALE_REVIEW},
        {"foreign attempt", json::Value{{"attemptId", "attempt.none"}, {"verdict", "accepted"}, {"evidence", ok_evidence},
                                        {"reviewerAuthoredCandidate", false}}, performance::FOREIGN_ATTEMPT},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto got = call("review_team_attempt", {{"input", c.input}});
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.error(), c.sentence);
    }
    EXPECT_FALSE(call("review_team_attempt", {{"input", {{"attemptId", id}, {"verdict", "accepted"},
                                                         {"evidence", ok_evidence}}}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'review'"), 0);

    auto first = call("review_team_attempt", {{"input", input({" 2048 " + std::string(2042, 'e')})}});
    ASSERT_TRUE(first.ok) << first.error();
    const std::string first_id = first.value[0]["reviews"][0]["reviewId"];
    EXPECT_EQ(first.value[0]["reviews"][0]["reviewerId"], "human:account.7");
    EXPECT_EQ(call("review_team_attempt", {{"input", input(ok_evidence)}}).error(), performance::STALE_REVIEW);
    auto revised = call("review_team_attempt", {{"input", input(ok_evidence, false, first_id, "rejected")}});
    ASSERT_TRUE(revised.ok) << revised.error();
    EXPECT_EQ(revised.value[0]["reviews"].size(), 2u);
    EXPECT_EQ(revised.value[0]["reviews"][1]["supersedesReview"], first_id);
}

TEST_F(TeamsDelegation, FailedRunsBlockTheSeatWithTheirSentence) {
    const std::string verify = "Run `codex login status` on that host, fix what it reports, then retry.";
    struct Case {
        const char* mode;
        std::string sentence;  // empty: a snapshot is the answer
        const char* outcome;
    };
    const Case cases[] = {
        {"missing", "Codex failed because the CLI was not found on the selected host. " + verify, "FAILED"},
        {"auth", "Codex failed because the runtime rejected its authentication. " + verify, "FAILED"},
        {"plain", "Codex failed because the runtime exited before returning a result. " + verify, "FAILED"},
        {"signal", "Codex failed because the runtime exited before returning a result. " + verify, "FAILED"},
        {"nonutf8", std::string(NON_TEXT_OUTPUT), "FAILED"},
        {"flood", std::string(SNAPSHOT_TOO_LARGE), "FAILED"},
        {"failed", "", "FAILED"},
        {"nostatus", "", "UNKNOWN"},
    };
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        m_env.set("TEAMS_STANDIN_MODE", c.mode);
        const auto answer = call("execute_team_task", {{"request", request_for(1, m_folder, c.mode)}});
        ++runs;
        if (c.sentence.empty()) {
            ASSERT_TRUE(answer.ok) << answer.error();
            EXPECT_FALSE(delegation(1).contains("blockedReason") && !delegation(1)["blockedReason"].is_null());
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), c.sentence);
            EXPECT_EQ(delegation(1)["blockedReason"], c.sentence);
        }
        EXPECT_EQ(delegation(1)["state"], "blocked");
        const auto entries = stored()["outcomeLedger"]["entries"];
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(runs));
        EXPECT_EQ(entries.back()["outcome"], c.outcome);
    }
}

// Regression: the seat waited for the end of its output, which a grandchild
// of the tool kept open; the seat stayed busy until restart.
TEST_F(TeamsDelegation, AGrandchildHoldingTheOutputIsStoppedWithTheGroup) {
    const auto pidfile = m_dir->path() / "grandchild.pid";
    m_env.set("TEAMS_STANDIN_MODE", "grandchild");
    m_env.set("TEAMS_STANDIN_PIDFILE", pidfile.string());
    const auto answer = call("execute_team_task", {{"request", request_for(0, m_folder)}});
    ASSERT_TRUE(answer.ok) << answer.error();
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(delegation(0)["state"], "done");
}

// Regression: a grandchild that outlived the tool without holding its
// output was never signalled (the output ended in the same pass as the
// tool, or before it), so it ran on after the seat. Now every way out asks
// the group to end, gives it the grace, then kills what is left.
TEST(TeamsSeatProcess, AGrandchildThatOutlivesTheToolIsStoppedPolitely) {
    auto dir = talix::test::TempDir::create("teams-seat-grandchild");
    ASSERT_TRUE(dir) << dir.error();
    const auto pidfile = dir->path() / "grandchild.pid";
    const auto termed = dir->path() / "termed";
    // A grandchild in the tool's group, on none of its pipes, that notes
    // SIGTERM and then either leaves or stays until it is killed.
    const auto grandchild = [&](const std::string& on_term) {
        return "sh -c 'trap \"echo term > " + termed.string() + "; " + on_term + "\" TERM; echo $$ > " +
               pidfile.string() + ".tmp; mv " + pidfile.string() + ".tmp " + pidfile.string() +
               "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & "
               "while [ ! -e " + pidfile.string() + " ]; do sleep 0.01; done; ";
    };
    struct Case {
        const char* name;
        std::string script;
        int exit_code;
    };
    const Case cases[] = {
        {"the tool answers and exits, its grandchild leaves on SIGTERM",
         grandchild("exit 0") + "printf '{\"status\":\"done\"}'", 0},
        {"the tool answers and exits, its grandchild stays on SIGTERM",
         grandchild(":") + "printf '{\"status\":\"done\"}'", 0},
        {"the tool closes its output first and exits later", grandchild("exit 0") + "exec >&- 2>&-; sleep 0.3; exit 3",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pidfile);
        std::filesystem::remove(termed);
        process::Command command("/bin/sh");
        command.args({"-c", c.script});
        auto ran = run_seat_process(command, std::chrono::milliseconds(300));
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status.code(), c.exit_code) << ran->status.describe();
        pid_t pid = 0;
        std::ifstream(pidfile) >> pid;
        ASSERT_GT(pid, 0);
        // SIGTERM came first, while the grace let it act on it.
        EXPECT_TRUE(std::filesystem::exists(termed));
        bool gone = false;
        for (int i = 0; i < 3000 && !(gone = process_gone(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone) << "the grandchild " << pid << " outlived the seat";
        if (!gone) ::kill(pid, SIGKILL);
    }
}

// Regression: both streams were kept whole in memory.
TEST(TeamsSeatProcess, AFloodKeepsOneByteMoreThanTheLimit) {
    process::Command command("/bin/sh");
    command.args({"-c", "head -c 30000000 /dev/zero | tr '\\0' 'a'; head -c 30000000 /dev/zero >&2; echo oAuTh >&2"});
    auto ran = run_seat_process(command);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->status.success());
    EXPECT_EQ(ran->stdout_bytes.size(), SEAT_STDOUT_KEEP);
    EXPECT_TRUE(ran->stdout_valid_utf8);
    EXPECT_TRUE(ran->stderr_mentions_auth);
    auto missing = run_seat_process(process::Command("/nonexistent/tool"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(TeamsDelegation, DispatchRefusesBadBatchesBeforeReadingAnything) {
    json::Value none = json::Value::array();
    json::Value too_many = json::Value::array();
    for (int i = 0; i < 65; ++i) too_many.push_back(request_for(i % 3, m_folder));
    const json::Value twice = {request_for(0, m_folder, "x"), request_for(0, m_folder, "y")};
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", none}}).error(), BATCH_SIZE_INVALID);
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", too_many}}).error(), BATCH_SIZE_INVALID);
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", twice}}).error(), SEAT_TWICE);
    json::Value hard = {request_for(0, m_folder)};
    hard[0]["difficulty"] = "Routine";
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", hard}}).error(), performance::INVALID_DIFFICULTY);
    json::Value remote = {request_for(0, m_folder)};
    remote[0]["sshHost"] = " Build-Box ";
    const auto consent = call("dispatch_team_tasks", {{"requests", remote}});
    EXPECT_TRUE(consent.error().starts_with("This dispatch starts delegated work on Build-Box with")) << consent.error();
    EXPECT_EQ(delegation(0)["state"], "done");
    EXPECT_EQ(events(), 0);
}

TEST_F(TeamsDelegation, DispatchReportsEachSeatAndASecondBatchFindsItBusy) {
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "done");
    const json::Value batch = {request_for(0, m_folder), request_for(1, m_folder), request_for(2, m_folder)};
    const auto reply = call("dispatch_team_tasks", {{"requests", batch}});
    ASSERT_TRUE(reply.ok) << reply.error();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reply.value["teams"][0]["delegations"][i]["state"], "assigned");
    EXPECT_EQ(reply.value["dispatchAuthorities"].size(), 12u);
    ASSERT_TRUE(eventually([&] { return progress().size() == 3; }));
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", {request_for(1, m_folder, "again")}}}).error(), SEAT_BUSY);
    // A read while the seats run closes nothing: their workers are live.
    const auto during = call("read_team_performance");
    ASSERT_TRUE(during.ok) << during.error();
    for (const auto& attempt : during.value) EXPECT_TRUE(attempt["finish"].is_null());
    EXPECT_EQ(delegation(2)["state"], "running");

    std::ofstream(m_go.string()) << "go";
    ASSERT_TRUE(eventually([&] { return progress().size() == 6; }));
    for (const auto& event : progress()) {
        const auto text = event.payload.dump();
        EXPECT_TRUE(text.starts_with(R"({"teamId":"team","agentId":"a)")) << text.substr(0, 80);
        EXPECT_NE(text.find(R"(,"ledgerError":null})"), std::string::npos);
    }
    EXPECT_TRUE(eventually([] { return running_seat_threads() == 0; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delegation(i)["state"], "done");
    EXPECT_EQ(call("read_team_performance").value.size(), 3u);
}

// Recovery keeps reading while the workers finish: it must never close an
// attempt whose worker is still live, whatever the interleaving.
TEST_F(TeamsDelegation, ReadsWhileWorkersFinishCloseNothingLive) {
    const json::Value batch = {request_for(0, m_folder), request_for(1, m_folder), request_for(2, m_folder)};
    ASSERT_TRUE(call("dispatch_team_tasks", {{"requests", batch}}).ok);
    int reads = 0;
    while (running_seat_threads() > 0 || reads < 3) {
        const auto performance = call(reads % 2 ? "read_teams_state" : "read_team_performance");
        ASSERT_TRUE(performance.ok) << performance.error();
        ++reads;
    }
    const auto list = call("read_team_performance");
    ASSERT_EQ(list.value.size(), 3u);
    for (const auto& attempt : list.value) EXPECT_EQ(attempt["finish"]["outcome"], "candidate");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delegation(i)["state"], "done");
    EXPECT_EQ(stored()["outcomeLedger"]["entries"].size(), 3u);
}

TEST_F(TeamsDelegation, AnAccountSwitchMidRunRecordsNeitherFinishNorOutcome) {
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "done");
    auto sent = dispatcher::testing::make_call("execute_team_task", json::Value{{"request", request_for(0, m_folder)}}, m_app,
                                               [this] { m_main.wake(); });
    m_dispatcher->handle(std::move(sent.invocation));
    ASSERT_TRUE(eventually([&] { return delegation(0)["state"] == "running"; }));
    sign_in(8);
    std::ofstream(m_go.string()) << "go";
    const auto answers = dispatcher::testing::wait_for_answers(m_main, *sent.log);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value.dump(), json::Ordered(std::string(auth::AUTHORITY_CHANGED)).dump());
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 0);
    sign_in(7);
    EXPECT_EQ(delegation(0)["state"], "running");
    EXPECT_TRUE(stored()["outcomeLedger"]["entries"].empty());
    // Its worker is gone: the next read closes it and blocks the seat.
    const auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    EXPECT_EQ(list.value[0]["finish"]["outcome"], "interrupted");
    EXPECT_EQ(delegation(0)["blockedReason"], performance::INTERRUPTED_REASON);
}

TEST_F(TeamsDelegation, ARefusedOutcomeStillSendsTheFinalEventWithItsError) {
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "plain");
    ASSERT_TRUE(call("dispatch_team_tasks", {{"requests", {request_for(2, m_folder)}}}).ok);
    ASSERT_TRUE(eventually([&] { return progress().size() == 1; }));
    // The seat leaves its team while it runs.
    json::Value doc = stored();
    doc["teams"][0]["agents"].erase(2);
    ASSERT_TRUE(call("save_teams_state", {{"state", doc}}).ok);
    std::ofstream(m_go.string()) << "go";
    ASSERT_TRUE(eventually([&] { return progress().size() == 2; }));
    const auto last = json::Value::parse(progress()[1].payload.dump());
    EXPECT_EQ(last["state"], "blocked");
    EXPECT_EQ(last["ledgerError"], OUTCOME_AGENT_MISSING);
    EXPECT_EQ(last["teamsState"]["teams"][0]["delegations"][2]["state"], "blocked");
}

// Attempts another process began (a crash, a restart) are closed by the
// first read, all or nothing.
TEST_F(TeamsDelegation, RecoveryClosesOrphansOfEarlierProcessesAllOrNothing) {
    const auto plant = [this](const std::string& attempt_id, const std::string& agent, const std::string& task) {
        plant_earlier_attempt(attempt_id, agent, task);
    };
    json::Value doc = json::Value::parse(document(3));
    doc["teams"][0]["delegations"][0]["state"] = "running";
    doc["teams"][0]["delegations"][0]["taskId"] = "t0";
    doc["teams"][0]["delegations"][1]["state"] = "blocked";
    doc["teams"][0]["delegations"][1]["taskId"] = "t1";
    store(doc.dump());
    plant("attempt.one", "a0", "t0");
    plant("attempt.two", "a0", "t0");
    plant("attempt.three", "a1", "t1");
    plant("attempt.gone", "a9", "t9");

    // A damaged row fails the read and changes nothing.
    exec("INSERT INTO teams_performance_events(owner_account_ref,attempt_id,event_id,kind,payload) "
         "VALUES ('account.7','attempt.x','e-bad','finish','{}')");
    EXPECT_EQ(call("read_team_performance").error(), performance::INVALID_FINISH);
    EXPECT_EQ(call("read_teams_state").error(), performance::INVALID_FINISH);
    EXPECT_EQ(delegation(0)["state"], "running");
    exec("DELETE FROM teams_performance_events WHERE event_id = 'e-bad'");

    const auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 4u);
    for (const auto& attempt : list.value) {
        SCOPED_TRACE(attempt["attemptId"].get<std::string>());
        EXPECT_EQ(attempt["finish"]["outcome"], "interrupted");
        EXPECT_TRUE(attempt["finish"]["wallTimeMs"].is_null());
        EXPECT_TRUE(attempt["finish"]["snapshotId"].is_null());
        EXPECT_EQ(attempt["finish"]["receiptCount"], 0);
    }
    EXPECT_EQ(delegation(0)["state"], "blocked");
    EXPECT_EQ(delegation(0)["blockedReason"], performance::INTERRUPTED_REASON);
    EXPECT_FALSE(delegation(0)["finishedAt"].is_null());
    EXPECT_EQ(delegation(1)["blockedReason"], nullptr);  // already blocked: unchanged
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 4);
    EXPECT_TRUE(call("read_team_performance").ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 4);
}

// The workspace on a small disk of its own that the test fills.
class TeamsOnAFullDisk : public TeamsDelegation {
protected:
    void SetUp() override {
        if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        auto disk = talix::test::SmallDisk::mount(32);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        m_env.set("TMPDIR", m_disk->path().string());
        TeamsDelegation::SetUp();
    }
    // The workspace brought up as a start does, then every block taken, the
    // database's log emptied first so that no write finds room in it: a save
    // is refused for want of space.
    void fill() {
        ASSERT_TRUE(m_root.string().starts_with(m_disk->path().string())) << m_root;
        auto started = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(started) << started.error();
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        auto filled = m_disk->fill();
        ASSERT_TRUE(filled) << filled.error();
        const auto refused = call("save_teams_state", {{"state", json::Value::parse(document(1))}});
        ASSERT_FALSE(refused.ok);
        ASSERT_TRUE(files::names_full_disk(refused.error())) << refused.error();
    }
    void release() {
        auto released = m_disk->release();
        ASSERT_TRUE(released) << released.error();
    }
    std::optional<talix::test::SmallDisk> m_disk;
};

// Regression: the first Teams read made the Teams tables, so on a full disk
// an area never opened before answered that the disk is full.
TEST_F(TeamsOnAFullDisk, ANeverUsedAreaReadsAsEmptyAndMakesNothing) {
    exec("DROP TABLE teams_state; DROP TABLE teams_schema_migrations; DROP TABLE IF EXISTS teams_performance_events; "
         "DROP TABLE IF EXISTS teams_redaction_marks");
    fill();
    if (HasFatalFailure()) return;
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        const auto state = call("read_teams_state");
        ASSERT_TRUE(state.ok) << state.error();
        EXPECT_EQ(state.value["teams"], json::Value::array());
        const auto attempts = call("read_team_performance");
        ASSERT_TRUE(attempts.ok) << attempts.error();
        EXPECT_EQ(attempts.value, json::Value::array());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'teams%'"), 0);

    release();
    const auto saved = call("save_teams_state", {{"state", json::Value::parse(document(2))}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(call("read_teams_state").value["teams"][0]["agents"].size(), 2u);
}

// Regression: after a crash the first read closes the cut-off attempt and
// blocks the seats no worker owns, and it wrote that before answering, so on
// a full disk the Teams area answered that the disk is full instead of its
// document. The reads answer what is stored; the first read with space
// closes them.
TEST_F(TeamsOnAFullDisk, AfterACrashTheReadsAnswerTheStoredDocumentAndTheFirstWithSpaceClosesTheCutOffWork) {
    json::Value doc = json::Value::parse(document(3));
    doc["teams"][0]["delegations"][0]["state"] = "running";
    doc["teams"][0]["delegations"][0]["taskId"] = "t0";
    doc["teams"][0]["delegations"][1]["state"] = "assigned";
    doc["teams"][0]["delegations"][1]["taskId"] = "t1";
    store(doc.dump());
    plant_earlier_attempt("attempt.cut", "a0", "t0");
    fill();
    if (HasFatalFailure()) return;
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        const auto state = call("read_teams_state");
        ASSERT_TRUE(state.ok) << state.error();
        ASSERT_EQ(state.value["teams"].size(), 1u);
        EXPECT_EQ(state.value["teams"][0]["name"], "Team");
        EXPECT_EQ(state.value["teams"][0]["delegations"][0]["state"], "running");
        EXPECT_EQ(state.value["teams"][0]["delegations"][1]["state"], "assigned");
        EXPECT_EQ(state.value["outcomeLedger"]["entries"], json::Value::array());
        const auto attempts = call("read_team_performance");
        ASSERT_TRUE(attempts.ok) << attempts.error();
        ASSERT_EQ(attempts.value.size(), 1u);
        EXPECT_EQ(attempts.value[0]["attemptId"], "attempt.cut");
        EXPECT_TRUE(attempts.value[0]["finish"].is_null());
    }

    release();
    const auto state = call("read_teams_state");
    ASSERT_TRUE(state.ok) << state.error();
    EXPECT_EQ(state.value["teams"][0]["delegations"][0]["state"], "blocked");
    EXPECT_EQ(state.value["teams"][0]["delegations"][0]["blockedReason"], performance::INTERRUPTED_REASON);
    EXPECT_EQ(state.value["teams"][0]["delegations"][1]["state"], "blocked");
    EXPECT_EQ(state.value["teams"][0]["delegations"][1]["blockedReason"], INTERRUPTED_TASK_TEXT);
    EXPECT_EQ(delegation(1)["state"], "blocked");
    const auto attempts = call("read_team_performance");
    ASSERT_TRUE(attempts.ok) << attempts.error();
    EXPECT_EQ(attempts.value[0]["finish"]["outcome"], "interrupted");
}

// Rows written by the sqlite3 tool behind the ledger's back.
TEST_F(TeamsDelegation, PlantedRowsFailEveryReadWithTheLedgerSentence) {
    ASSERT_TRUE(call("read_team_performance").ok);
    const auto plant = [this](const std::string& sql) {
        process::Command tool("sqlite3");
        tool.args({workspace::database_path(m_root).string(), sql});
        auto ran = process::run_captured(tool, {});
        return ran && ran->status.success();
    };
    const std::string insert = "INSERT INTO teams_performance_events(owner_account_ref,attempt_id,event_id,kind,payload) VALUES ";
    struct Case {
        const char* name;
        std::string row;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"start payload not an attempt", "('account.7','attempt.a','e1','start','{\"attemptId\":1}')", performance::INVALID_ATTEMPT},
        {"finish without start", "('account.7','attempt.a','e1','finish','{\"outcome\":\"unknown\",\"finishedAt\":\"t\",\"receiptCount\":0}')",
         performance::FINISH_WITHOUT_ATTEMPT},
        {"review without start", "('account.7','attempt.a','e1','review','{}')", performance::REVIEW_WITHOUT_ATTEMPT},
        {"payload as a blob", "('account.7','attempt.a','e1','start',x'7b7d')", performance::INVALID_ROW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(plant(insert + c.row));
        EXPECT_EQ(call("read_team_performance").error(), c.sentence);
        EXPECT_EQ(call("execute_team_task", {{"request", request_for(0, m_folder)}}).error(), c.sentence);
        EXPECT_EQ(delegation(0)["state"], "done");
        ASSERT_TRUE(plant("DELETE FROM teams_performance_events"));
    }
    // Another account's rows stay invisible.
    ASSERT_TRUE(plant(insert + "('account.8','attempt.a','e1','start','{}')"));
    EXPECT_EQ(call("read_team_performance").value, json::Value::array());
    // A second finish of one attempt is refused by its index.
    ASSERT_TRUE(plant(insert + "('account.7','attempt.b','e2','finish','{}')"));
    EXPECT_FALSE(plant(insert + "('account.7','attempt.b','e3','finish','{}')"));
    EXPECT_EQ(events(), 2);
    // A table made without the kind check: another kind fails the read.
    ASSERT_TRUE(plant("DROP TABLE teams_performance_events; CREATE TABLE teams_performance_events (sequence INTEGER "
                      "PRIMARY KEY AUTOINCREMENT, owner_account_ref TEXT NOT NULL, attempt_id TEXT NOT NULL, event_id "
                      "TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, payload TEXT NOT NULL)"));
    ASSERT_TRUE(plant(insert + "('account.7','attempt.c','e4','other','{}')"));
    EXPECT_EQ(call("read_team_performance").error(), performance::UNKNOWN_EVENT);
}

// A claim whose account changed before its fence answers the authority's
// error even though it committed; its attempt never ran and the next read
// closes it.
TEST_F(TeamsDelegation, TheFinalFenceReplacesACommittedClaim) {
    TeamTaskExecutionRequest request = dispatcher::read_value<TeamTaskExecutionRequest>(request_for(0, m_folder)).value();
    auto claimed = assign_team_tasks({request}, [this] {
        auto database = db();
        ASSERT_TRUE(auth::advance_revision(database));
    });
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), auth::AUTHORITY_CHANGED);
    EXPECT_EQ(delegation(0)["state"], "assigned");
    EXPECT_EQ(events(), 1);
    EXPECT_TRUE(performance::live_attempt_ids().value().empty());
    EXPECT_EQ(running_seat_threads(), 0u);
}

TEST_F(TeamsDelegation, ABrokenTeamsLockRefusesWithEachOperationsSentence) {
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "done");
    auto sent = dispatcher::testing::make_call("execute_team_task", json::Value{{"request", request_for(0, m_folder)}}, m_app,
                                               [this] { m_main.wake(); });
    m_dispatcher->handle(std::move(sent.invocation));
    ASSERT_TRUE(eventually([&] { return delegation(0)["state"] == "running"; }));
    {
        auto guard = teams_state_write_lock().lock(COORDINATION_UNAVAILABLE);
        ASSERT_TRUE(guard);
        guard->poison();
    }
    std::ofstream(m_go.string()) << "go";
    const auto answers = dispatcher::testing::wait_for_answers(m_main, *sent.log);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value.dump(), json::Ordered(std::string(EVIDENCE_COORDINATION_UNAVAILABLE)).dump());
    EXPECT_EQ(call("read_team_performance").error(), performance::COORDINATION_UNAVAILABLE);
    EXPECT_EQ(call("review_team_attempt", {{"input", {{"attemptId", "a"}, {"verdict", "accepted"}, {"evidence", {"e"}},
                                                      {"reviewerAuthoredCandidate", false}}}}).error(),
              performance::COORDINATION_UNAVAILABLE);
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", {request_for(1, m_folder)}}}).error(), COORDINATION_UNAVAILABLE);
    {
        auto repair = teams_state_write_lock().lock_ignoring_poison();
        teams_state_write_lock().clear_poison();
    }
    // Nothing was recorded: the attempt is still open, and closed as
    // interrupted by the next read now that its worker is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 0);
    EXPECT_EQ(call("read_team_performance").value[0]["finish"]["outcome"], "interrupted");
}

TEST_F(TeamsDelegation, CommandsRefuseWithoutAnAccountAndWhenTheLocksAreBroken) {
    {
        auto guard = performance::live_attempts_mutex().lock(performance::ATTEMPT_OWNERSHIP_UNAVAILABLE);
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_EQ(call("execute_team_task", {{"request", request_for(0, m_folder)}}).error(),
              performance::ATTEMPT_OWNERSHIP_UNAVAILABLE);
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(delegation(0)["state"], "done");
    {
        auto repair = performance::live_attempts_mutex().lock_ignoring_poison();
        performance::live_attempts_mutex().clear_poison();
    }
    sign_out();
    EXPECT_EQ(call("read_team_performance").error(), auth::NO_ACTIVE_ACCOUNT);
    EXPECT_EQ(call("dispatch_team_tasks", {{"requests", {request_for(0, m_folder)}}}).error(), auth::NO_ACTIVE_ACCOUNT);
}

// The worker's process dies while its tool runs: the tool, which leads a
// group of its own, finishes unobserved, and the first read after the
// "restart" closes the attempt and blocks the seat.
TEST_F(TeamsDelegation, AWorkerKilledWhileItsToolRunsIsClosedByTheNextRead) {
    const auto pidfile = m_dir->path() / "tool.pid";
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "done");
    m_env.set("TEAMS_STANDIN_PIDFILE", pidfile.string());
    process::Command helper(talix::test::in_build_tree(TALIX_TEAMS_SEAT_CRASH_HELPER));
    helper.arg(request_for(0, m_folder).dump());
    auto child = helper.spawn();
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    pid_t tool = 0;
    std::ifstream(pidfile) >> tool;
    ASSERT_GT(tool, 0);
    EXPECT_EQ(delegation(0)["state"], "running");
    ASSERT_TRUE(child->kill_group());
    std::ofstream(m_go.string()) << "go";
    EXPECT_TRUE(eventually([&] { return process_gone(tool); }));

    const auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["finish"]["outcome"], "interrupted");
    EXPECT_EQ(delegation(0)["state"], "blocked");
    EXPECT_EQ(delegation(0)["blockedReason"], performance::INTERRUPTED_REASON);
    EXPECT_TRUE(stored()["outcomeLedger"]["entries"].empty());
}

// Regression: right after a restart the seat a dead worker left "running"
// answered "already busy" until the Teams state was read. A claim closes such
// seats itself: the first dispatch after the start runs.
TEST_F(TeamsDelegation, AfterARestartASeatLeftRunningTakesWorkWithoutARead) {
    const auto pidfile = m_dir->path() / "tool.pid";
    m_env.set("TEAMS_STANDIN_MODE", "wait");
    m_env.set("TEAMS_STANDIN_AFTER", "done");
    m_env.set("TEAMS_STANDIN_PIDFILE", pidfile.string());
    process::Command helper(talix::test::in_build_tree(TALIX_TEAMS_SEAT_CRASH_HELPER));
    helper.arg(request_for(0, m_folder).dump());
    auto child = helper.spawn();
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    pid_t tool = 0;
    std::ifstream(pidfile) >> tool;
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(child->kill_group());
    std::ofstream(m_go.string()) << "go";
    EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
    EXPECT_EQ(delegation(0)["state"], "running");

    m_env.set("TEAMS_STANDIN_MODE", "done");
    const auto again = call("execute_team_task", {{"request", request_for(0, m_folder, "again")}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(delegation(0)["state"], "done");
    const auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    ASSERT_EQ(list.value.size(), 2u);
    std::vector<std::string> outcomes;
    for (const auto& attempt : list.value) outcomes.push_back(attempt["finish"]["outcome"].get<std::string>());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "interrupted"), 1) << ::testing::PrintToString(outcomes);
}

// Regression: after a kill -9 of the program the seat's tool (a group of its
// own) went on working in the seat's folder, and the seat took new work
// beside it. The next start stops the tool's whole tree, its session's child
// included, and refuses that seat (only that one) until the tree is gone.
TEST_F(TeamsDelegation, AfterACrashTheSeatsOldToolIsStoppedWholeBeforeTheSeatWorksAgain) {
    const auto file = [&](const char* name) { return m_dir->path() / name; };
    m_env.set("TEAMS_STANDIN_MODE", "tree");
    m_env.set("TEAMS_STANDIN_PIDFILE", file("tool.pid").string());
    m_env.set("TEAMS_STANDIN_GROUP_CHILD", file("group.pid").string());
    m_env.set("TEAMS_STANDIN_SESSION_CHILD", file("session.pid").string());
    m_env.set("TEAMS_STANDIN_TERMED", file("termed").string());
    process::Command helper(talix::test::in_build_tree(TALIX_TEAMS_SEAT_CRASH_HELPER));
    helper.arg(request_for(0, m_folder).dump());
    auto program = helper.spawn();
    ASSERT_TRUE(program) << program.error();
    m_env.set("TEAMS_STANDIN_MODE", "done");
    const auto pid_in = [&](const char* name) {
        pid_t pid = 0;
        std::ifstream(file(name)) >> pid;
        return pid;
    };
    ASSERT_TRUE(eventually([&] { return pid_in("tool.pid") > 0 && pid_in("group.pid") > 0 && pid_in("session.pid") > 0; }));
    const pid_t tool = pid_in("tool.pid");
    const std::vector<pid_t> tree = {tool, pid_in("group.pid"), pid_in("session.pid")};
    ASSERT_TRUE(eventually([&] { return ::getsid(tree[2]) == tree[2]; })) << "the child has no session of its own";
    const auto records = seat_process_folder(m_root);
    // The seat's record, once the worker has written it beside the running tool.
    const auto record_count = [&] {
        std::error_code error;
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(records, error))
            if (entry.path().filename().string().starts_with("seat-")) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return record_count() == 1; }));

    // The crash: the program dies at once, the tool's tree lives on.
    ASSERT_TRUE(program->kill_group());
    for (const pid_t pid : tree) EXPECT_FALSE(process_gone(pid)) << pid;

    // The next start. A long grace: the tool ends only when told to go.
    start_stopping_leftover_seats(m_root, std::chrono::minutes(10));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("termed")); }));
    EXPECT_TRUE(seat_has_leftover({"account.7", "team", "a0"}));
    const auto refused = call("execute_team_task", {{"request", request_for(0, m_folder, "again")}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), SEAT_LEFTOVER_RUNNING);
    const auto other = call("execute_team_task", {{"request", request_for(1, m_folder)}});
    ASSERT_TRUE(other.ok) << other.error();
    // Asked to end, the children did; the tool itself still runs.
    EXPECT_TRUE(eventually([&] { return process_gone(tree[1]) && process_gone(tree[2]); }));
    EXPECT_FALSE(process_gone(tool));

    std::ofstream(m_go.string()) << "go";
    join_leftover_seat_stopper();
    for (const pid_t pid : tree) EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_FALSE(seat_has_leftover({"account.7", "team", "a0"}));
    EXPECT_EQ(record_count(), 0u);

    // The first read closes the cut-off attempt; the seat works again.
    ASSERT_TRUE(call("read_team_performance").ok);
    EXPECT_EQ(delegation(0)["state"], "blocked");
    const auto again = call("execute_team_task", {{"request", request_for(0, m_folder, "again")}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(delegation(0)["state"], "done");
    EXPECT_EQ(record_count(), 0u);
}

// Stopped after its finish evidence was written and before the commit: none
// of the finish, the snapshot or the settled seat is kept, and the next read
// closes the attempt as interrupted instead.
TEST_F(TeamsDelegation, ACrashBeforeTheFinishCommitsKeepsNothingOfTheFinish) {
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_TEAMS_SEAT_CRASH_HELPER), request_for(0, m_folder).dump()},
        "teams.finish_recorded", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 0);
    EXPECT_EQ(delegation(0)["state"], "running");
    EXPECT_TRUE(stored()["teams"][0]["snapshots"].empty());

    const auto list = call("read_team_performance");
    ASSERT_TRUE(list.ok) << list.error();
    EXPECT_EQ(list.value[0]["finish"]["outcome"], "interrupted");
    EXPECT_EQ(delegation(0)["blockedReason"], performance::INTERRUPTED_REASON);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_performance_events WHERE kind = 'finish'"), 1);
}

}  // namespace delegation_test
}  // namespace talix::teams
