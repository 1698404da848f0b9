// bootstrap_workspace, save_agent and save_agent_tool_policy through the real
// dispatcher on a real workspace.
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "command_fixture.h"
#include "support/small_disk.h"
#include "startup/commands.h"
#include "workspace/app_state.h"

namespace talix::workspace::commands::testing {
namespace agents_test {

using json::Value;

Value agent_input(Value overrides = Value::object()) {
    Value input = {{"name", "Scout"}, {"runtime", "Codex"}, {"role", "research"}, {"risk", "low"}};
    for (auto& [key, value] : overrides.items()) input[key] = value;
    return {{"input", input}};
}

const Value* find_by_id(const Value& list, const std::string& id) {
    for (const auto& item : list)
        if (item.at("id") == id) return &item;
    return nullptr;
}

using BootstrapTest = WorkspaceCommandsTest;

// The answer as the snapshot file holds it: the times the state takes
// afresh at every read (the provider set-up never stored, the empty
// productivity section, the built-in agent seats and their tool policies,
// the signed-out account record and the built-in link summary of a
// workspace nobody signed in to) are the file's, which the read that wrote
// it took, perhaps a second earlier. The revision the core read the state
// at is the answer's alone: the file does not keep it. Everything else must
// match as it is.
Value as_written(Value state, const Value& written) {
    EXPECT_TRUE(state.contains("revision"));
    state.erase("revision");
    std::vector<std::string> fresh = {"/provider/updatedAt", "/productivity/updatedAt"};
    if (state.contains("account") && !state.at("account").value("signedIn", false))
        for (const char* at : {"/account/updatedAt", "/ondovaSync/updatedAt", "/ondovaSync/talixNodeMemory/updatedAt"})
            fresh.push_back(at);
    if (state.contains("agentSeats"))
        for (std::size_t i = 0; i < state.at("agentSeats").size(); ++i) {
            fresh.push_back("/agentSeats/" + std::to_string(i) + "/updatedAt");
            fresh.push_back("/agentSeats/" + std::to_string(i) + "/toolPolicy/updatedAt");
        }
    for (const std::string& at : fresh) {
        const Value::json_pointer pointer(at);
        if (state.contains(pointer) && written.contains(pointer)) state[pointer] = written.at(pointer);
    }
    return state;
}

TEST_F(BootstrapTest, AnswersTheStateAndLeavesMatchingSnapshots) {
    const Value state = ok("bootstrap_workspace");
    EXPECT_EQ(state.at("rootPath"), m_root.string());
    EXPECT_EQ(state.at("folders").size(), 11u);
    // The record of this computer is part of every initialised workspace.
    const Value* local = find_by_id(state.at("machines"), "machine-this-computer");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->at("kind"), "local");
    EXPECT_EQ(local->at("status"), "local");
    EXPECT_EQ(local->at("tags"), Value::array({"this machine"}));
    // No provider sign-in can be pending in this build.
    EXPECT_EQ(state.at("provider").at("oauthListenerReady"), false);
    EXPECT_TRUE(state.at("provider").at("oauthExpiresAtEpochMs").is_null());

    const Value snapshot = read_json("system/workspace.json");
    EXPECT_EQ(snapshot, as_written(state, snapshot));
    EXPECT_EQ(read_json("registry/machines.json"), state.at("machines"));
}

TEST_F(BootstrapTest, RefusesWithoutTouchingTheWorkspaceWhileCommandsAreDisabled) {
    struct Case {
        std::string name;
        std::optional<startup::WorkspaceRepairStatus> status;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"start-up failed", startup::stopped_status("Unable to open the database."),
         "TALIX OS could not finish starting. Your workspace has been preserved. Unable to open the database."},
        {"two notes", startup::finished_status({"first note", "second note"}),
         std::string(startup::STARTED_SAFELY_MESSAGE) + " first note\nsecond note"},
        {"no status yet", std::nullopt, std::string(COMMANDS_DISABLED)},
        {"clean status", startup::finished_status({}), std::string(COMMANDS_DISABLED)},
    };
    m_enabled = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_status = c.status;
        EXPECT_EQ(refused("bootstrap_workspace"), c.sentence);
        EXPECT_FALSE(fs::exists(m_root));
    }
}

// Regression: on a full disk bootstrap_workspace failed because it rewrites
// the snapshot files, and every area showed the save error with no record.
// A read answers the stored state; a write keeps the full-disk sentence; once
// space is back the next write works in the same process.
class BootstrapOnAFullDisk : public WorkspaceCommandsTest {
protected:
    void SetUp() override {
        if (!test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        auto disk = test::SmallDisk::mount(32);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        m_env.set("TMPDIR", m_disk->path().string());
        WorkspaceCommandsTest::SetUp();
    }
    std::optional<test::SmallDisk> m_disk;
};

TEST_F(BootstrapOnAFullDisk, AReadAnswersTheStateAndWritesResumeWhenSpaceIsBack) {
    ASSERT_TRUE(m_root.string().starts_with(m_disk->path().string())) << m_root;
    ok("save_agent", agent_input({{"name", "Scout"}}));
    ASSERT_TRUE(m_disk->fill());

    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        const Value state = ok("bootstrap_workspace");
        EXPECT_EQ(state.at("rootPath"), m_root.string());
        bool scout = false;
        for (const auto& agent : state.at("agents")) scout = scout || agent.at("name") == "Scout";
        EXPECT_TRUE(scout);
    }
    const std::string refusal = refused("save_agent", agent_input({{"name", "Ranger"}}));
    EXPECT_NE(refusal.find(files::FULL_DISK_SENTENCE), std::string::npos) << refusal;

    ASSERT_TRUE(m_disk->release());
    ok("save_agent", agent_input({{"name", "Ranger"}}));
    const Value state = ok("bootstrap_workspace");
    std::vector<std::string> names;
    for (const auto& agent : state.at("agents")) names.push_back(agent.at("name"));
    EXPECT_NE(std::find(names.begin(), names.end(), "Scout"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Ranger"), names.end());
    // The snapshot file is written again, with what changed. (A section the
    // state makes afresh at every read keeps the time the file already
    // holds, so the whole document is not compared.)
    const Value written = read_json("system/workspace.json");
    const Value answered = as_written(state, written);
    EXPECT_EQ(written.at("agents"), answered.at("agents"));
    EXPECT_EQ(written.at("account"), answered.at("account"));
    EXPECT_EQ(written.at("rootPath"), answered.at("rootPath"));
}

using SaveAgentTest = WorkspaceCommandsTest;

TEST_F(SaveAgentTest, CreatesThenUpdatesOneRowWithTrimmedFields) {
    const Value first = ok("save_agent", agent_input({{"name", "  Scout  "},
                                                      {"hostId", "   "},
                                                      {"soulPath", " /tmp/soul.md "},
                                                      {"messageCommand", "codex exec {message}"}}));
    ASSERT_EQ(first.at("agents").size(), 1u);
    const Value agent = first.at("agents")[0];
    const std::string id = agent.at("id");
    EXPECT_TRUE(std::regex_match(id, std::regex("agent-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(agent.at("name"), "Scout");
    EXPECT_TRUE(agent.at("hostId").is_null());
    EXPECT_EQ(agent.at("soulPath"), "/tmp/soul.md");
    EXPECT_EQ(agent.at("status"), "registered");
    EXPECT_EQ(read_json("agents/profiles.json"), first.at("agents"));

    // A re-save without the optional fields clears them and keeps the row.
    exec("UPDATE agents SET status = 'retired'");
    const Value second = ok("save_agent", agent_input({{"id", id}, {"name", "Scout II"}}));
    ASSERT_EQ(second.at("agents").size(), 1u);
    EXPECT_EQ(second.at("agents")[0].at("name"), "Scout II");
    EXPECT_TRUE(second.at("agents")[0].at("soulPath").is_null());
    EXPECT_TRUE(second.at("agents")[0].at("messageCommand").is_null());
    EXPECT_EQ(second.at("agents")[0].at("status"), "registered");
    // No receipt records a profile save.
    EXPECT_TRUE(texts("SELECT id FROM receipts").empty());
}

TEST_F(SaveAgentTest, KeepsAGivenIdExactlyAsSent) {
    ok("save_agent", agent_input({{"id", " agent with blanks "}}));
    EXPECT_EQ(texts("SELECT id FROM agents"), std::vector<std::string>{" agent with blanks "});
}

TEST_F(SaveAgentTest, TakesTheInputAsAnObjectOrAnArrayOfNineAndRefusesOtherShapes) {
    ok("save_agent", {{"input", Value::array({"agent-array", "Arr", "Claude", nullptr, "ops", nullptr, nullptr,
                                              nullptr, "high"})}});
    EXPECT_EQ(text("SELECT runtime FROM agents WHERE id = 'agent-array'"), "Claude");

    struct Case {
        std::string name;
        Value arguments;
        std::string sentence;
    };
    const std::string prefix = "invalid args `input` for command `save_agent`: ";
    const std::vector<Case> cases = {
        {"missing name", {{"input", {{"runtime", "r"}, {"role", "r"}, {"risk", "r"}}}}, prefix + "missing field `name`"},
        {"name of wrong type", agent_input({{"name", 5}}), prefix + "field `name`: invalid type: an integer, expected a string"},
        {"short array", {{"input", Value::array({"a", "b"})}}, prefix + "invalid length 2, expected struct AgentInput with 9 elements"},
        {"text", {{"input", "Scout"}}, prefix + "invalid type: a string, expected struct AgentInput"},
        {"no input", Value::object(), "invalid args `input` for command `save_agent`: command save_agent missing required key input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused("save_agent", c.arguments), c.sentence);
    }
    EXPECT_EQ(texts("SELECT id FROM agents").size(), 1u);
}

// Regression: a null record used to be refused with a generic "expected a
// value" instead of the record's own mismatch text.
TEST_F(SaveAgentTest, ANullRecordIsRefusedWithTheRecordsMismatchText) {
    const struct {
        const char* command;
        const char* record;
    } cases[] = {
        {"save_agent", "AgentInput"},
        {"save_machine", "MachineInput"},
        {"save_project", "ProjectInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(refused(c.command, {{"input", nullptr}}), std::string("invalid args `input` for command `") +
                                                               c.command + "`: invalid type: null, expected struct " +
                                                               c.record);
    }
    EXPECT_FALSE(fs::exists(m_root)) << "no command ran";
}

// The state-not-managed sentence names each command's state parameter.
TEST_F(BootstrapTest, AMissingRepairStatusNamesTheCommandsStateParameter) {
    auto empty = std::make_shared<dispatcher::StateRegistry>();
    auto created = dispatcher::Dispatcher::create({command_table(), startup::command_table()}, empty, m_executor);
    ASSERT_TRUE(created) << created.error();
    m_dispatcher.emplace(std::move(*created));

    const struct {
        const char* command;
        const char* parameter;
    } cases[] = {
        {"bootstrap_workspace", "repair"},
        {"read_workspace_repair_status", "state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(refused(c.command), std::string("state not managed for field `") + c.parameter +
                                          "` on command `" + c.command +
                                          "`. Register this state with the state registry before using this "
                                          "command.");
    }
    EXPECT_FALSE(fs::exists(m_root));
}

using ToolPolicyTest = WorkspaceCommandsTest;

TEST_F(ToolPolicyTest, NormalisesTheApprovalMode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"approval_required", "approval_required"}, {"ask_each_time", "ask_each_time"},
        {"auto_read", "auto_read"},                 {"disabled", "disabled"},
        {"Auto_Read", "approval_required"},         {" auto_read", "approval_required"},
        {"", "approval_required"},                  {"always", "approval_required"},
    };
    for (const auto& [mode, expected] : cases) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(normalize_tool_approval_mode(mode), expected);
    }
}

TEST_F(ToolPolicyTest, ChangesTheSeatInTheAnswerOnlyAndRecordsOneReceipt) {
    const Value state = ok("save_agent_tool_policy", {{"seatId", "external-agent"},
                                                      {"approvalMode", "ask_each_time"},
                                                      {"allowedCapabilityIds", {"machine.status.read", "x", "x"}}});
    const Value* seat = find_by_id(state.at("agentSeats"), "external-agent");
    ASSERT_NE(seat, nullptr);
    EXPECT_EQ(seat->at("status"), "ready");
    EXPECT_EQ(seat->at("toolPolicy").at("approvalMode"), "ask_each_time");
    EXPECT_EQ(seat->at("toolPolicy").at("allowedCapabilityIds"), Value::array({"machine.status.read", "x", "x"}));
    EXPECT_EQ(seat->at("toolPolicy").at("memoryAccess"), "private");
    EXPECT_EQ(seat->at("toolPolicy").at("updatedAt"), seat->at("updatedAt"));

    const Value& tool_receipts = state.at("toolExecutionReceipts");
    ASSERT_EQ(tool_receipts.size(), 1u) << "the new receipt is listed once, with its seat fields";
    EXPECT_EQ(tool_receipts[0].at("capabilityId"), "policy.update");
    EXPECT_EQ(tool_receipts[0].at("seatId"), "external-agent");
    EXPECT_EQ(tool_receipts[0].at("target"), "External Agent Seat");
    EXPECT_EQ(tool_receipts[0].at("proof"),
              "mode=native preview\nreal_execution=false\nreceipt_required=true\npolicy_scope=seat capability allowlist");
    EXPECT_TRUE(std::regex_match(tool_receipts[0].at("id").get<std::string>(), std::regex("tool-receipt-[0-9a-f]{32}")));
    const Value written = read_json("system/workspace.json");
    EXPECT_EQ(written, as_written(state, written));

    // The preview lives only in that answer: the next load has the built-in policy.
    const Value reloaded = ok("bootstrap_workspace");
    const Value* again = find_by_id(reloaded.at("agentSeats"), "external-agent");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->at("toolPolicy").at("approvalMode"), "approval_required");
    EXPECT_EQ(reloaded.at("receipts")[0].at("action"), "Update Agent Tool Policy");
}

TEST_F(ToolPolicyTest, AnUnknownSeatChangesNothingAndAnAbsentListEmptiesTheAllowlist) {
    const Value unknown = ok("save_agent_tool_policy", {{"seatId", "nobody"}, {"approvalMode", "auto_read"}});
    EXPECT_EQ(unknown.at("toolExecutionReceipts")[0].at("target"), "nobody");
    for (const auto& seat : unknown.at("agentSeats")) EXPECT_EQ(seat.at("status"), "needs_setup");

    const Value talix = ok("save_agent_tool_policy", {{"seatId", "talix-ai"}, {"approvalMode", "auto_read"}});
    EXPECT_EQ(find_by_id(talix.at("agentSeats"), "talix-ai")->at("toolPolicy").at("allowedCapabilityIds"),
              Value::array());
}

TEST_F(ToolPolicyTest, KeepsAtMostFiftyToolReceiptsWithTheNewOneFirst) {
    ok("bootstrap_workspace");
    for (int i = 0; i < 60; ++i)
        exec("INSERT INTO receipts (id, timestamp, action, target, result, proof) VALUES ('old-" + std::to_string(i) +
             "', '2020-01-01T00:00:00Z', 'Preview Tool: x', 't', 'r', 'p')");
    const Value state = ok("save_agent_tool_policy", {{"seatId", "talix-ai"}, {"approvalMode", "disabled"}});
    ASSERT_EQ(state.at("toolExecutionReceipts").size(), 50u);
    EXPECT_EQ(state.at("toolExecutionReceipts")[0].at("capabilityId"), "policy.update");
}

TEST(AgentManifest, ProjectsSixKeysWithNullsForMissingValues) {
    AgentProfile agent{.id = "a", .name = "n", .runtime = "r", .host_id = std::nullopt, .role = "x",
                       .soul_path = "/s", .working_directory = std::nullopt, .message_command = "m",
                       .risk = "low", .status = "registered", .updated_at = "t"};
    EXPECT_EQ(agent_manifest_projection({agent}).dump(),
              R"([{"hostId":null,"id":"a","name":"n","runtime":"r","soulPath":"/s","workingDirectory":null}])");
}

}  // namespace agents_test
}  // namespace talix::workspace::commands::testing
