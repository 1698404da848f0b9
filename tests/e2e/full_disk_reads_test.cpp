// Reads on a full disk in the real window, for an account signed in the way
// sign-in leaves it: the workspace lies on a small disk of its own whose
// every block is taken, with the snapshot files a save behind the database
// (as after phone pushes or a Start fresh). Every read the areas call answers
// without the full-disk sentence, once while the program runs and again after
// a start on the full disk, and a start on the full disk after a kill -9
// comes up for reading; the Ruvek document never saved reads as its
// default and is created by its first save once space is back. The reads
// whose data the test wrote first must answer with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/small_disk_window_test.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/small_disk.h"
#include "storage/sqlite.h"

namespace talix::e2e {
namespace full_disk_reads_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What an answer says when a read needed space it did not get.
constexpr std::array<std::string_view, 7> NO_SPACE_TEXTS = {
    "could not be saved",  "disk is full",        "database or disk is full", "disk I/O error",
    "No space left",       "(os error 28)",       "could not finish starting",
};

struct ReadCase {
    std::string_view command;
    json args;
    // Text the answer must hold, for a read whose data seed_reads() wrote:
    // the read must answer, and with that data, not merely refuse for a
    // reason of its own. Empty for reads that may answer either way.
    std::string data = {};
};

constexpr const char* PLAN_ID = "3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5b";
constexpr const char* SOUL = "I am careful on a full disk.";
constexpr const char* TEAM_NAME = "Team of the full disk";

// A Teams document with one team of one Codex seat whose delegation is in
// `state` ("running" as a crash leaves a seat at work).
json team_document(std::string_view team_id, std::string_view name, std::string_view state) {
    const json role = {{"roleId", "builder"}, {"title", "Builder"}, {"mission", "m"},
                       {"allowedActions", json::array()}, {"requiredProof", {"p"}}};
    const json agent = {{"agentId", "a0"}, {"name", "a0"}, {"role", role}, {"runtimeId", "codex"},
                        {"runtimeLabel", "Codex"}, {"modelId", "gpt-5"}, {"modelLabel", "G"}};
    const json team = {{"teamId", team_id}, {"name", name}, {"packId", "p"},
                       {"orchestrator", {{"identityId", "velmarr"}, {"runtimeId", "codex"}, {"modelId", "m"}}},
                       {"agents", {agent}},
                       {"delegations", {{{"taskId", "t0"}, {"agentId", "a0"}, {"title", "T"}, {"state", state}}}},
                       {"snapshots", json::array()}, {"execution", {{"connected", false}, {"detail", "Idle"}}},
                       {"createdAt", "c"}, {"updatedAt", "u"}};
    return {{"schemaVersion", 1}, {"teams", {team}}, {"dispatchAcknowledgments", json::array()}};
}

// The reads the areas call as they open, with the arguments they send (the
// repair status is left out: on a full disk it rightly names it). `soul` is
// the agent file seed_reads() wrote inside the workspace, `intent` the
// key vault's account and authority revision as the area sends them.
std::vector<ReadCase> read_cases(const fs::path& soul, const json& intent) {
    return {
        {"read_artifact_snapshot", json::object()},
        {"read_artifact_snapshot_page", json::object()},
        {"read_artifact_record", {{"artifactId", "missing.note"}}},
        {"read_artifact_workspace_file", {{"relativePath", "notes/missing.md"}}},
        {"read_identity_documents", json::object()},
        {"read_memory_records", json::object()},
        {"read_memory_activity", json::object()},
        {"read_memory_node_graph", json::object()},
        {"read_memory_node_graph_page", {{"query", json::object()}}},
        {"read_memory_node_edges_page", {{"query", json::object()}}},
        {"read_default_wiki", json::object()},
        {"list_sealed_memory_records", json::object()},
        {"read_brain_file_status", {{"path", soul.string()}}, "\"exists\":true"},
        {"read_memory_file", {{"path", "memory/missing.md"}}},
        {"read_agent_soul", {{"agentId", "careful"}}, SOUL},
        {"read_agent_file", {{"agentId", "careful"}, {"path", soul.string()}}, SOUL},
        {"read_agent_profile_preferences", json::object()},
        {"read_teams_state", json::object(), TEAM_NAME},
        {"read_team_performance", json::object()},
        {"read_ondova_messages_snapshot", json::object()},
        {"read_ondova_export_status", json::object()},
        {"read_ondova_member_export_selection", json::object()},
        {"read_ondova_pairing_device_state", json::object()},
        {"read_ondova_sync_readiness", json::object()},
        {"read_ondova_sync_state_summary", json::object()},
        {"list_ondova_velmarr_conversations", json::object()},
        {"read_ruvek_runtime_snapshot", json::object()},
        {"list_ruvek_models", json::object()},
        {"read_scheduler_snapshot", json::object()},
        {"read_second_brain_automations", json::object()},
        {"read_second_brain_rubric", json::object()},
        {"read_native_lanes_snapshot", json::object()},
        {"read_runtime_permission_requests", json::object()},
        {"list_sensitivity_approval_requests", json::object()},
        {"read_zurirorer_work_snapshot", {{"workId", "w-1"}}, "\"lifecycle\":\"active\""},
        {"read_zurirorer_observation_prompt", {{"workId", "w-1"}}, "- lifecycle: Active"},
        {"read_background_companion_status", json::object()},
        {"read_kelda_connection_status", json::object()},
        {"read_api_vault_lock_state", {{"input", intent}}, "\"unlocked\""},
        {"list_session_sources", json::object(), "["},
        {"session_index_progress", json::object(), "\"sessions\":0"},
        {"plans_list", json::object(), "Written before the disk filled"},
        {"list_user_profiles", json::object()},
        {"read_account_sign_in_hint", json::object()},
        {"read_velmarr_execution_policy", json::object()},
        {"velmarr_list_sessions", json::object()},
    };
}

class FullDiskReadsTest : public SmallDiskWindowTest {
protected:

    fs::path soul() const { return workspace() / "files" / "careful-soul.md"; }

    // What the reads with data find: a work item, an agent with its file
    // in the workspace, a plan and a team, written while the disk has room.
    void seed_reads() {
        fs::create_directories(soul().parent_path());
        std::ofstream(soul()) << SOUL;
        const std::vector<std::pair<std::string_view, json>> writes = {
            {"append_zurirorer_work_event",
             {{"request",
               {{"workId", "w-1"},
                {"idempotencyKey", "k-1"},
                {"actorId", "phone-run"},
                {"event", {{"type", "lifecycle_observed"}, {"state", "active"}}}}}}},
            {"save_agent",
             {{"input",
               {{"id", "careful"},
                {"name", "Careful"},
                {"runtime", "Codex"},
                {"role", "r"},
                {"risk", "low"},
                {"soulPath", soul().string()}}}}},
            {"plans_save",
             {{"plan",
               {{"id", PLAN_ID},
                {"title", "Written before the disk filled"},
                {"body", "Do it."},
                {"sourceKind", "velmarr-chat"},
                {"sourceId", "thread-1"},
                {"status", "ready"},
                {"createdAt", 0},
                {"updatedAt", 0}}}}},
            {"save_teams_state", {{"state", team_document("team-1", TEAM_NAME, "done")}}},
        };
        for (const auto& [command, args] : writes) {
            auto done = invoke(command, args);
            ASSERT_TRUE(done) << command << ": " << failure(done.error());
        }
        auto workspace = invoke("bootstrap_workspace", json::object());
        ASSERT_TRUE(workspace) << failure(workspace.error());
        const json& account = (*workspace)["account"];
        m_intent = {{"expectedAccountRef", "account." + std::to_string(account.value("accountId", 0))},
                    {"expectedAuthorityRevision", account.value("authorityRevision", 0)}};
    }

    // One line per read whose answer speaks of missing space, or that does
    // not answer with the data it has.
    std::vector<std::string> reads_refused_for_space() {
        std::vector<std::string> refused;
        for (const ReadCase& c : read_cases(soul(), m_intent)) {
            SCOPED_TRACE(std::string(c.command));
            auto answer = invoke(c.command, c.args);
            const std::string said = answer ? answer->dump() : answer.error();
            if (!c.data.empty() && (!answer || said.find(c.data) == std::string::npos)) {
                refused.push_back(fmt::format("{} without its data: {}", c.command, said.substr(0, 400)));
                continue;
            }
            for (std::string_view text : NO_SPACE_TEXTS) {
                if (said.find(text) == std::string::npos) continue;
                refused.push_back(fmt::format("{}: {}", c.command, said.substr(0, 400)));
                break;
            }
        }
        return refused;
    }

    // The machines snapshot as an earlier save left it: the next
    // initialisation would rewrite it.
    void put_snapshot_a_save_behind() {
        const fs::path machines = workspace() / "registry" / "machines.json";
        ASSERT_TRUE(fs::exists(machines));
        std::ofstream(machines, std::ios::trunc) << "[]\n";
    }

    json m_intent;
};

// The regression: the artifacts' reads rewrote the snapshot files first and
// answered "…this could not be saved…", and reading the identity documents
// wrote the default Ruvek.md, on a full disk both before and after a restart.
TEST_F(FullDiskReadsTest, EveryReadAnswersOnAFullDiskBeforeAndAfterARestart) {
    seed_reads();
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("with room on the disk");
        EXPECT_EQ(reads_refused_for_space(), std::vector<std::string>{});
    }
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    put_snapshot_a_save_behind();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    put_snapshot_a_save_behind();

    auto filled = m_disk->fill();
    ASSERT_TRUE(filled) << filled.error();
    {
        SCOPED_TRACE("the disk filled while the program runs");
        EXPECT_EQ(reads_refused_for_space(), std::vector<std::string>{});
    }

    closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto started = open_window();
    ASSERT_TRUE(started) << started.error() << "\nlog: " << m_harness->log_tail();
    {
        SCOPED_TRACE("started on the full disk");
        EXPECT_EQ(reads_refused_for_space(), std::vector<std::string>{});
    }

    // Never saved: the default, at revision 0, and nothing written.
    auto documents = invoke("read_identity_documents", json::object());
    ASSERT_TRUE(documents) << failure(documents.error());
    EXPECT_EQ((*documents)["ruvek"].value("revision", -1), 0);
    EXPECT_TRUE((*documents)["ruvek"].value("markdown", "").starts_with("# Ruvek.md")) << documents->dump();

    // Space back: the first save creates it, from revision 0.
    auto released = m_disk->release();
    ASSERT_TRUE(released) << released.error();
    auto saved = invoke("write_ruvek_document",
                        {{"mutation", {{"markdown", "# Ruvek.md\n\nKeep answers short.\n"}, {"expectedRevision", 0}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(saved->value("revision", -1), 1);
    auto again = invoke("read_identity_documents", json::object());
    ASSERT_TRUE(again) << failure(again.error());
    EXPECT_EQ((*again)["ruvek"].value("markdown", ""), "# Ruvek.md\n\nKeep answers short.\n");
}

// A writer killed with its write-ahead log full of frames (more than one
// index region's worth) and its shared-memory index left beside the
// database: a connection of a child that then kills itself.
void leave_a_killed_writer(const fs::path& database, int rows) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = storage::Connection::open(database.string());
        if (!db || !db->execute("PRAGMA journal_mode=WAL") || !db->execute("PRAGMA wal_autocheckpoint=0") ||
            !db->execute("CREATE TABLE IF NOT EXISTS killed_writer_rows(id INTEGER PRIMARY KEY, body BLOB)"))
            std::_Exit(2);
        for (int i = 0; i < rows; ++i)
            if (!db->execute("INSERT INTO killed_writer_rows(body) VALUES (randomblob(3000))")) std::_Exit(3);
        ::raise(SIGKILL);
        std::_Exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The regression: a start on a full disk after a kill -9 now and then
// stopped with "TALIX OS could not finish starting… disk I/O error"; and
// the Teams read, which first blocks a seat the kill cut off, answered that
// the disk is full.
TEST_F(FullDiskReadsTest, AStartOnAFullDiskAfterAKillComesUpForReading) {
    // Every area opened once with space to spare, as in use: some make their
    // tables on first use.
    seed_reads();
    ASSERT_FALSE(HasFatalFailure());
    for (const ReadCase& c : read_cases(soul(), m_intent)) (void)invoke(c.command, c.args);
    // A seat at work when the program is killed: the next read blocks it,
    // which on the full disk waits for space.
    auto document = invoke("read_teams_state", json::object());
    ASSERT_TRUE(document) << failure(document.error());
    json teams = (*document)["teams"];
    teams.push_back(team_document("team-2", "Team cut off", "running")["teams"][0]);
    auto saved = invoke("save_teams_state",
                        {{"state", {{"schemaVersion", 1}, {"teams", teams}, {"dispatchAcknowledgments", json::array()}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    for (pid_t program : m_harness->programs_under_driver(talix::test::in_build_tree(TALIX_OS_BINARY)))
        ::kill(program, SIGKILL);
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    leave_a_killed_writer(workspace() / "system" / "talix.db", 6000);
    ASSERT_TRUE(fs::exists(workspace() / "system" / "talix.db-wal"));
    auto filled = m_disk->fill();
    ASSERT_TRUE(filled) << filled.error();

    auto started = open_window();
    ASSERT_TRUE(started) << started.error() << "\nlog: " << m_harness->log_tail();
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_NE(status->value("message", ""), "TALIX OS could not finish starting. Your workspace has been preserved.")
        << status->dump();
    EXPECT_EQ(reads_refused_for_space(), std::vector<std::string>{});
    auto after = invoke("read_teams_state", json::object());
    ASSERT_TRUE(after) << failure(after.error());
    EXPECT_NE(after->dump().find("Team cut off"), std::string::npos) << after->dump().substr(0, 400);
}

}  // namespace full_disk_reads_test
}  // namespace talix::e2e
