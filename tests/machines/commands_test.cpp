// The machine commands through the real dispatcher on a real workspace with
// a signed-in account and a private keyring: status checks here and at a
// loopback sshd, agent messages (local, remote and under a sudo stand-in)
// with the real Teams document for consent, and the tool previews.
#include "machines/commands/machine_commands.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machines/ssh.h"
#include "support/signed_in_commands.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "teams/commands.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "support/file_text.h"

namespace talix::machines::commands {
namespace commands_test {

namespace fs = std::filesystem;
using talix::test::CommandAnswer;

constexpr std::string_view SUDO_PASSWORD = "pw-Quartz-7731";

// A Teams document with one team and the given acknowledgments.
std::string teams_document(const std::string& acknowledgments) {
    return R"({"schemaVersion":1,"teams":[{"teamId":"team","name":"Team","packId":"p","orchestrator":)"
           R"({"identityId":"velmarr","runtimeId":"codex","modelId":"m"},"agents":[{"agentId":"a1","name":"A",)"
           R"("role":{"roleId":"r","title":"Builder","mission":"","allowedActions":[],"requiredProof":["p"]},)"
           R"("runtimeId":"codex","runtimeLabel":"Codex","modelId":"m","modelLabel":"M"}],"delegations":[],)"
           R"("snapshots":[],"execution":{"connected":false,"detail":"Idle"},"createdAt":"c","updatedAt":"u"}],)"
           R"("dispatchAcknowledgments":)" +
           acknowledgments + "}";
}
const std::string LOCAL_ACK =
    R"({"hostKey":"local","hostLabel":"This computer","sshHost":null,"acknowledgedAt":"2026-01-01T00:00:00.000Z"})";
const std::string REMOTE_ACK =
    R"({"hostKey":"ssh:talix-test-host","hostLabel":"test host","sshHost":"talix-test-host",)"
    R"("acknowledgedAt":"2026-01-01T00:00:00.000Z"})";

// A sudo stand-in first on the sessions' PATH. With "password" in
// ~/sudo-mode it refuses -n and, with -S, reads one line that must be the
// password; in any other mode it needs no password and, like sudo, leaves
// standard input to the command.
const char* SUDO_STANDIN = R"SH(#!/bin/sh
mode=$(cat "$HOME/sudo-mode" 2>/dev/null)
echo "$*" >> "$HOME/sudo-calls"
read_password=no
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ "$mode" = password ] && { echo "sudo: a password is required" >&2; exit 1; }; shift ;;
    -S) read_password=yes; shift ;;
    -p) shift 2 ;;
    *) break ;;
  esac
done
if [ "$mode" = password ] && [ $read_password = yes ]; then
  IFS= read -r line
  [ "$line" = "$(cat "$HOME/sudo-password")" ] || { echo "Sorry, try again." >&2; exit 1; }
fi
exec "$@"
)SH";

class MachineCommands : public talix::test::SignedInCommandSuite {
protected:
    static void SetUpTestSuite() {
        KeyringSuite::SetUpTestSuite();
        auto home = test::TempDir::create("talix-machine-ssh-home");
        if (!home) return;
        s_home.emplace(std::move(*home));
        const fs::path bin = s_home->path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "sudo") << SUDO_STANDIN;
        fs::permissions(bin / "sudo", fs::perms::owner_all);
        const char* profile = "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n";
        std::ofstream(s_home->path() / ".profile") << profile;
        std::ofstream(s_home->path() / ".bashrc") << profile;
        std::ofstream(s_home->path() / "sudo-password") << SUDO_PASSWORD << "\n";
        auto server = test::SshServer::start_with_home(s_home->path());
        if (server) s_server = std::move(*server);
        else s_server_error = server.error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        s_home.reset();
        KeyringSuite::TearDownTestSuite();
    }

    void SetUp() override {
        open_workspace("talix-machine-commands");
        if (HasFatalFailure()) return;
        start_dispatcher({command_table(), workspace::commands::command_table(), teams::command_table()});
    }

    void require_server() {
        ASSERT_TRUE(s_server) << s_server_error;
        m_env.set("PATH", s_server->path_with_wrapper());
    }

    void acknowledge(const std::vector<std::string>& acknowledgments) {
        std::string list = "[";
        for (const std::string& entry : acknowledgments) list += (list.size() > 1 ? "," : "") + entry;
        list += "]";
        auto saved = call("save_teams_state", {{"state", json::Value::parse(teams_document(list))}});
        ASSERT_TRUE(saved.ok) << saved.error();
    }

    void add_machine(const std::string& id, const std::optional<std::string>& ssh_host, const std::string& status,
                     const std::string& os = "Debian") {
        auto database = db();
        workspace::Machine machine{.id = id, .name = "Machine " + id, .role = "r", .os = os, .kind = "ssh",
                                   .ssh_host = ssh_host, .status = status, .updated_at = "2026-01-01T00:00:00Z"};
        auto stored = workspace::upsert_machine(database, machine);
        ASSERT_TRUE(stored) << stored.error();
    }

    std::string add_agent(const std::string& name, const json::Value& extra) {
        json::Value input = {{"name", name}, {"runtime", "custom"}, {"role", "helper"}, {"risk", "low"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) input[it.key()] = it.value();
        auto saved = call("save_agent", {{"input", input}});
        EXPECT_TRUE(saved.ok) << saved.error();
        for (const auto& agent : saved.value["agents"])
            if (agent["name"] == name) return agent["id"].get<std::string>();
        ADD_FAILURE() << "agent not saved";
        return {};
    }

    std::optional<std::string> latest_proof(const std::string& action) {
        return text("SELECT proof FROM receipts WHERE action = '" + action + "' ORDER BY rowid DESC LIMIT 1");
    }

    // Every file under the workspace, for secrets that must not be there.
    void expect_nowhere_on_disk(std::string_view secret) {
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes = ::talix::test::stream_text(in);
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        }
    }

    static inline std::optional<test::TempDir> s_home;
    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::string s_server_error = "sshd was not started";
};

TEST(StatusProbeScripts, ExactSizes) {
    EXPECT_EQ(LOCAL_STATUS_PROBE.size(), 256u);
    EXPECT_EQ(LOCAL_STATUS_PROBE.find('\n'), std::string_view::npos);
    EXPECT_EQ(REMOTE_STATUS_PROBE.size(), 950u);
    EXPECT_EQ(std::count(REMOTE_STATUS_PROBE.begin(), REMOTE_STATUS_PROBE.end(), '\n'), 9);
    EXPECT_TRUE(REMOTE_STATUS_PROBE.ends_with("else printf 'not found'; fi"));
    EXPECT_NE(REMOTE_STATUS_PROBE.find("\n printf '\\nsystemd='"), std::string_view::npos);
}

TEST_F(MachineCommands, StatusCheckOutcomes) {
    require_server();
    if (HasFatalFailure()) return;
    const std::string user = s_server->user();
    struct Case {
        const char* name;
        std::optional<std::string> ssh_host;
        std::string status_before;
        std::string os;
        std::string status;
        std::string result;
        std::string proof_start;
        std::string proof_contains;
    };
    const Case cases[] = {
        {"ssh words dropped", "ssh " + user + "@talix-test-host", "configured", "Debian", "online", "ssh reachable",
         "ssh_target=" + user + "@talix-test-host\nmode=read-only ssh probe\nsudo=false\npassword_used=false\nhostname=",
         "\nsystemd="},
        {"option as target", "-p 22 box", "configured", "Debian", "invalid target", "invalid target",
         "ssh_target=-p 22 box\nmode=read-only ssh probe",
         "\nerror=SSH target cannot start with an option. Use a host alias from your SSH config."},
        {"login refused", "nobody-here@talix-test-host", "configured", "Debian", "auth failed", "auth failed",
         "ssh_target=nobody-here@talix-test-host\n", "\nexit=exit status: 255\nstdout=\nstderr="},
        {"no host", std::nullopt, "needs host", "Ubuntu 24.04", "needs host", "needs host",
         "No SSH target configured. TALIX did not contact a remote host.", ""},
        {"blank host, windows label", std::string("  "), "needs host", "Microsoft Windows 11", "local",
         "local reachable", "mode=local read-only\nsudo=false\npassword_used=false\nhostname=", "\ncwd="},
        {"blank host, local status", std::nullopt, "LOCAL", "Debian", "local", "local reachable",
         "mode=local read-only\n", "\nkernel="},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "machine-case-" + std::to_string(index++);
        add_machine(id, c.ssh_host, c.status_before, c.os);
        const CommandAnswer answer = call("run_status_check", {{"machineId", id}});
        ASSERT_TRUE(answer.ok) << answer.error();
        bool found = false;
        for (const auto& machine : answer.value["machines"]) {
            if (machine["id"] != id) continue;
            found = true;
            EXPECT_EQ(machine["status"], c.status);
        }
        EXPECT_TRUE(found);
        ASSERT_FALSE(answer.value["receipts"].empty());
        const auto& receipt = answer.value["receipts"][0];
        EXPECT_EQ(receipt["action"], "Machine Status Check");
        EXPECT_EQ(receipt["target"], "Machine " + id);
        EXPECT_EQ(receipt["result"], c.result);
        const std::string proof = receipt["proof"].get<std::string>();
        EXPECT_TRUE(proof.starts_with(c.proof_start)) << proof;
        EXPECT_NE(proof.find(c.proof_contains), std::string::npos) << proof;
        EXPECT_FALSE(proof.ends_with("\n")) << proof;
    }
    // This computer's record goes back to "local" and is probed here.
    const CommandAnswer local = call("run_status_check", {{"machineId", std::string(workspace::THIS_COMPUTER_ID)}});
    ASSERT_TRUE(local.ok) << local.error();
    EXPECT_EQ(local.value["receipts"][0]["result"], "local reachable");
}

TEST_F(MachineCommands, StatusCheckOfAnUnknownMachineWritesNothing) {
    const std::int64_t before = count("SELECT COUNT(*) FROM receipts");
    const CommandAnswer answer = call("run_status_check", {{"machineId", "machine-nope"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Unknown machine id: machine-nope");
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), before);
    EXPECT_FALSE(call("run_status_check", json::Value::object()).ok);
}

TEST(AgentMessageText, RenderAndConsent) {
    struct Case {
        const char* name;
        std::string message_template;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"quote inside", "agent send {message}", "it's", "agent send 'it'\"'\"'s'"},
        {"placeholder twice", "a {message} b {message}", "hi", "a 'hi' b 'hi'"},
        {"no placeholder", "agent send", "hi", "agent send 'hi'"},
        {"empty message", "agent {message}", "", "agent ''"},
        {"template kept as stored", " agent  ", "x $(id)", " agent   'x $(id)'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_message_command(c.message_template, c.message), c.expected);
    }

    const AcknowledgmentCheck no = [](const std::optional<std::string>&) -> Result<bool> { return false; };
    const AcknowledgmentCheck yes = [](const std::optional<std::string>&) -> Result<bool> { return true; };
    const AcknowledgmentCheck broken = [](const std::optional<std::string>&) -> Result<bool> { return fail("db gone"); };
    EXPECT_TRUE(require_agent_message_consent(std::nullopt, yes));
    const auto local = require_agent_message_consent(std::nullopt, no);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().size(), 313u);
    EXPECT_TRUE(local.error().starts_with("Sending this message runs this agent's configured command on this computer"));
    const auto remote = require_agent_message_consent(std::string("box"), no);
    ASSERT_FALSE(remote);
    EXPECT_NE(remote.error().find("command on box, with"), std::string::npos);
    EXPECT_NE(remote.error().find("acknowledge box once."), std::string::npos);
    EXPECT_EQ(require_agent_message_consent(std::nullopt, broken).error(), "db gone");
}

TEST_F(MachineCommands, MessageRefusalsInOrder) {
    add_machine("machine-plain", std::nullopt, "needs host");
    const std::string no_command = add_agent("No command", {{"messageCommand", "   "}});
    const std::string plain_host = add_agent("Plain host", {{"messageCommand", "echo"}, {"hostId", "machine-plain"}});
    const std::string no_machine = add_agent("No machine", {{"messageCommand", "echo"}, {"hostId", "machine-gone"}});
    const std::int64_t before = count("SELECT COUNT(*) FROM receipts WHERE action = 'Send Agent Message'");
    struct Case {
        const char* name;
        std::string agent;
        bool sudo;
        std::string error;
    };
    const Case cases[] = {
        {"unknown agent", "agent-missing", true, "Unknown agent id: agent-missing"},
        {"no message command", no_command, true, "This agent does not have a message command configured."},
        {"sudo without ssh host", plain_host, true, "Sudo vault access is only implemented for SSH-backed machines."},
        {"sudo without machine", no_machine, true, "Sudo vault access requires the agent to be attached to a machine."},
        {"local not acknowledged", no_machine, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandAnswer answer =
            call("send_agent_message", {{"agentId", c.agent}, {"message", "hi"}, {"allowSudo", c.sudo}});
        ASSERT_FALSE(answer.ok);
        if (!c.error.empty()) EXPECT_EQ(answer.error(), c.error);
        else EXPECT_EQ(answer.error().size(), 313u) << answer.error();
    }
    sign_out();
    const CommandAnswer signed_out = call("send_agent_message", {{"agentId", no_machine}, {"message", "hi"}});
    ASSERT_FALSE(signed_out.ok);
    EXPECT_NE(signed_out.error().find("account_authority_denied"), std::string::npos) << signed_out.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Send Agent Message'"), before);
}

TEST_F(MachineCommands, LocalMessageRunsInTheWorkingFolder) {
    acknowledge({LOCAL_ACK});
    if (HasFatalFailure()) return;
    const fs::path folder = m_dir->path() / "agent desk";
    fs::create_directories(folder);
    const std::string agent = add_agent(
        "Local", {{"messageCommand", "pwd; printf '%s' {message}"}, {"workingDirectory", folder.string()}});
    const CommandAnswer sent = call("send_agent_message", {{"agentId", agent}, {"message", "it's $(id)"}});
    ASSERT_TRUE(sent.ok) << sent.error();
    const auto& receipt = sent.value["receipts"][0];
    EXPECT_EQ(receipt["action"], "Send Agent Message");
    EXPECT_EQ(receipt["target"], "Local");
    EXPECT_EQ(receipt["result"], "success");
    EXPECT_EQ(receipt["proof"], "mode=local runtime command\nstdout=" + folder.string() + "\nit's $(id)\nstderr=");

    const std::string failing = add_agent("Failing", {{"messageCommand", "echo out; echo err >&2; exit 3 #"}});
    const CommandAnswer failed = call("send_agent_message", {{"agentId", failing}, {"message", ""}});
    ASSERT_TRUE(failed.ok) << failed.error();
    EXPECT_EQ(failed.value["receipts"][0]["result"], "failed");
    EXPECT_EQ(failed.value["receipts"][0]["proof"], "mode=local runtime command\nstdout=out\nstderr=err");
}

// Regression: a local message run had no deadline and could hold its worker
// for ever.
TEST_F(MachineCommands, LocalMessagePastTheDeadlineIsStopped) {
    acknowledge({LOCAL_ACK});
    if (HasFatalFailure()) return;
    const std::string agent = add_agent("Slow", {{"messageCommand", "sleep 600 #"}});
    const std::int64_t before = count("SELECT COUNT(*) FROM receipts WHERE action = 'Send Agent Message'");
    ScopedSshDeadlines short_run({std::chrono::milliseconds(400), std::chrono::milliseconds(200)});
    const CommandAnswer answer = call("send_agent_message", {{"agentId", agent}, {"message", "x"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Unable to run local command: the command did not finish within 400 ms and was stopped.");
    EXPECT_EQ(local_deadline_sentence(SSH_RUN_DEADLINE),
              "Unable to run local command: the command did not finish within 60 s and was stopped.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Send Agent Message'"), before);
}

TEST_F(MachineCommands, RemoteMessagesWithAndWithoutSudo) {
    require_server();
    if (HasFatalFailure()) return;
    auto saved = call("save_machine", {{"input",
                                        {{"name", "Test host"},
                                         {"role", "build"},
                                         {"os", "Debian"},
                                         {"sshHost", "talix-test-host"},
                                         {"accessPassword", std::string(SUDO_PASSWORD)},
                                         {"tags", json::Value::array()}}}});
    ASSERT_TRUE(saved.ok) << saved.error();
    std::string machine_id;
    for (const auto& machine : saved.value["machines"])
        if (machine["name"] == "Test host") machine_id = machine["id"];
    const fs::path folder = s_home->path() / "remote desk";
    fs::create_directories(folder);
    const std::string agent =
        add_agent("Remote", {{"messageCommand", "cat; pwd; printf '%s' {message}"}, {"hostId", machine_id},
                             {"workingDirectory", folder.string()}});

    // Not acknowledged yet: the host's sentence, nothing run.
    const CommandAnswer refused = call("send_agent_message", {{"agentId", agent}, {"message", "hi"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find("on talix-test-host, with the reach"), std::string::npos) << refused.error();

    acknowledge({REMOTE_ACK});
    if (HasFatalFailure()) return;
    const CommandAnswer plain = call("send_agent_message", {{"agentId", agent}, {"message", "hi"}});
    ASSERT_TRUE(plain.ok) << plain.error();
    EXPECT_EQ(plain.value["receipts"][0]["proof"], "target=talix-test-host\nmode=remote runtime command\nstdout=" +
                                                       folder.string() + "\nhi\nstderr=");

    struct Case {
        const char* name;
        const char* mode;
    };
    // Regression: where sudo needs no password it does not read it, and the
    // agent's command (here `cat`) read it from stdin into the receipt.
    for (const Case& c : {Case{"sudo asks for the password", "password"}, Case{"sudo needs none", "nopassword"}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(s_home->path() / "sudo-mode") << c.mode;
        const CommandAnswer sent =
            call("send_agent_message", {{"agentId", agent}, {"message", "hi"}, {"allowSudo", true}});
        ASSERT_TRUE(sent.ok) << sent.error();
        const auto& receipt = sent.value["receipts"][0];
        EXPECT_EQ(receipt["result"], "success") << receipt["proof"];
        EXPECT_EQ(receipt["proof"], "target=talix-test-host\nmode=remote runtime command with sudo\nstdout=" +
                                        folder.string() + "\nhi\nstderr=");
        EXPECT_EQ(sent.value.dump().find(SUDO_PASSWORD), std::string::npos);
    }
    auto calls = test::read_text_file(s_home->path() / "sudo-calls");
    ASSERT_TRUE(calls) << calls.error();
    EXPECT_NE(calls->find("-S -p  sh -lc"), std::string::npos) << *calls;
    EXPECT_NE(calls->find("-n sh -lc"), std::string::npos) << *calls;
    expect_nowhere_on_disk(SUDO_PASSWORD);
}

TEST_F(MachineCommands, ToolPreviewChecksAndReceipt) {
    // The built-in seats: one with an allowed capability, and an enabled
    // capability it may not use.
    const CommandAnswer preview = call("get_agentic_runtime_preview");
    ASSERT_TRUE(preview.ok) << preview.error();
    std::vector<std::string> keys;
    for (auto it = preview.value.begin(); it != preview.value.end(); ++it) keys.push_back(it.key());
    // json::Value sorts keys; the order written is checked on the text below.
    EXPECT_EQ(keys, (std::vector<std::string>{"agentSeats", "ondovaSync", "productivity", "toolCapabilities",
                                              "toolExecutionReceipts"}));
    auto direct = get_agentic_runtime_preview();
    ASSERT_TRUE(direct) << direct.error();
    std::vector<std::string> written;
    for (auto it = direct->begin(); it != direct->end(); ++it) written.push_back(it.key());
    EXPECT_EQ(written, keys);

    std::string seat_id;
    std::string capability_id;
    std::string refused_capability;
    for (const auto& seat : preview.value["agentSeats"]) {
        const auto& allowed = seat["toolPolicy"]["allowedCapabilityIds"];
        if (!allowed.empty() && seat_id.empty()) {
            seat_id = seat["id"];
            capability_id = allowed[0];
        }
    }
    ASSERT_FALSE(seat_id.empty());
    for (const auto& capability : preview.value["toolCapabilities"]) {
        bool allowed = false;
        for (const auto& seat : preview.value["agentSeats"])
            if (seat["id"] == seat_id)
                for (const auto& id : seat["toolPolicy"]["allowedCapabilityIds"]) allowed = allowed || id == capability["id"];
        if (!allowed && capability["enabled"] == true) refused_capability = capability["id"];
    }

    struct Case {
        const char* name;
        std::string seat;
        std::string capability;
        std::string error;
    };
    std::vector<Case> cases = {
        {"unknown seat before unknown capability", "seat-nope", "cap-nope", "Unknown agent seat id: seat-nope"},
        {"seat id compared exactly", " " + seat_id, capability_id, "Unknown agent seat id:  " + seat_id},
        {"unknown capability", seat_id, "cap-nope", "Unknown capability id: cap-nope"},
    };
    ASSERT_FALSE(refused_capability.empty());
    cases.push_back({"not allowed", seat_id, refused_capability,
                         "This agent seat is not allowed to use the selected capability."});
    const std::int64_t before = count("SELECT COUNT(*) FROM receipts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandAnswer answer = call("run_agent_tool_preview", {{"seatId", c.seat}, {"capabilityId", c.capability}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), before);

    const CommandAnswer ran = call("run_agent_tool_preview", {{"seatId", seat_id}, {"capabilityId", capability_id}});
    ASSERT_TRUE(ran.ok) << ran.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), before + 1);
    const auto& receipts = ran.value["toolExecutionReceipts"];
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts[0]["seatId"], seat_id);
    EXPECT_EQ(receipts[0]["capabilityId"], capability_id);
    EXPECT_EQ(receipts[0]["simulated"], true);
    EXPECT_EQ(receipts[0]["userApproved"], true);
    EXPECT_TRUE(receipts[0]["proof"].get<std::string>().starts_with("mode=native preview\nreal_execution=false\nseat=" +
                                                                     seat_id + "\ncapability=" + capability_id));
    // Regression: the new receipt was listed twice, detailed and reduced.
    for (std::size_t i = 1; i < receipts.size(); ++i) EXPECT_NE(receipts[i]["id"], receipts[0]["id"]);
    EXPECT_TRUE(receipts[0]["id"].get<std::string>().starts_with("tool-receipt-"));
}

TEST_F(MachineCommands, DiscoveryIsCachedUntilRefreshed) {
    const CommandAnswer first = call("discover_local_machine");
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["machineId"], "machine-this-computer");
    EXPECT_EQ(first.value["services"].size(), 2u);
    EXPECT_TRUE(first.value["services"][1].contains("binaryPath"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Local Machine Discovery'"), 0);
    const CommandAnswer second = call("discover_local_machine", {{"refresh", false}});
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(second.value, first.value);

    exec("DELETE FROM machines WHERE id = 'machine-this-computer'");
    const CommandAnswer refreshed = call("discover_local_machine", {{"refresh", true}});
    ASSERT_TRUE(refreshed.ok) << refreshed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Local Machine Discovery'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM machines WHERE id = 'machine-this-computer'"), 1);
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Local Machine Discovery'"),
              refreshed.value["proof"].get<std::string>());
    const CommandAnswer cached = call("discover_local_machine");
    EXPECT_EQ(cached.value["checkedAt"], refreshed.value["checkedAt"]);
}

}  // namespace commands_test
}  // namespace talix::machines::commands
