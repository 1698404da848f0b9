// Seats on the pinned real coding-agent tools, offline: Claude Code (as
// root in its sandbox mode, IS_SANDBOX=1) against a loopback Messages
// stand-in and Codex (a dummy key, a temporary CODEX_HOME whose provider is
// a loopback Responses stand-in), each answering with a typed snapshot; and
// Claude Code again through a real loopback sshd whose login profile puts
// the tool on PATH and exports the stand-in's address. The seat ends "done"
// through execute_team_task, and no process of the run remains.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "process/scope.h"
#include "support/build_tree.h"
#include "support/credential_samples.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/signed_in_commands.h"
#include "support/sql_reads.h"
#include "support/teams_snapshot_standins.h"
#include "support/ssh_server.h"
#include "teams/commands.h"
#include "teams/seat_process.h"
#include "teams/store.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::teams {
namespace real_seat_test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Processes whose environment holds `needle` (the run's own HOME).
std::vector<std::string> processes_with(const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ");
        std::string text = ::talix::test::stream_text(environ);
        std::ifstream stat(entry.path() / "stat");
        std::string state = ::talix::test::stream_text(stat);
        const auto close = state.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        if (!zombie && text.find(needle) != std::string::npos) found.push_back(name);
    }
    return found;
}

// The secrets of `samples` found in any process's command line right now.
std::vector<std::string> secrets_in_command_lines(const std::vector<test::CredentialSample>& samples) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends before its read reads as empty (the read fails
        // with ESRCH).
        std::string text = test::read_text_file(entry.path() / "cmdline").value_or("");
        std::replace(text.begin(), text.end(), '\0', ' ');
        for (const auto& sample : samples) {
            if (text.find(sample.secret_line()) != std::string::npos) found.push_back(sample.label + " in " + name);
        }
    }
    return found;
}

// What the model stand-in saw while the seat's tool was asking it.
struct SeatWatch {
    std::mutex mutex;
    bool asked = false;
    bool prompt_arrived = false;
    std::vector<std::string> exposed;
};

// `inner`, but each model request first looks at every command line on the
// machine (the tool is running then) and at whether the prompt reached it.
test::HttpHandler watching(test::HttpHandler inner, std::shared_ptr<SeatWatch> watch,
                           std::vector<test::CredentialSample> samples, std::string probe) {
    return [inner = std::move(inner), watch, samples = std::move(samples), probe](test::HttpExchange& exchange) {
        if (exchange.request().method == "POST") {
            auto exposed = secrets_in_command_lines(samples);
            std::lock_guard lock(watch->mutex);
            watch->asked = true;
            if (exchange.request().body.find(probe) != std::string::npos) watch->prompt_arrived = true;
            watch->exposed.insert(watch->exposed.end(), exposed.begin(), exposed.end());
        }
        inner(exchange);
    };
}

// Every text cell of every table of the workspace database that holds the
// secret of one of `samples`.
std::vector<std::string> secrets_in_database(storage::Connection& db,
                                             const std::vector<test::CredentialSample>& samples) {
    std::vector<std::string> tables;
    auto listed = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(listed) << listed.error();
    while (listed) {
        auto step = listed->step();
        if (!step || *step != storage::Step::Row) break;
        tables.push_back(listed->column_text(0));
    }
    std::vector<std::string> found;
    for (const auto& table : tables) {
        auto rows = db.prepare("SELECT * FROM \"" + table + "\"");
        if (!rows) continue;
        while (true) {
            auto step = rows->step();
            if (!step || *step != storage::Step::Row) break;
            for (int column = 0; column < rows->column_count(); ++column) {
                const std::string cell = rows->column_text(column);
                for (const auto& sample : samples) {
                    if (cell.find(sample.secret_line()) != std::string::npos) found.push_back(sample.label + " in " + table);
                }
            }
        }
    }
    return found;
}

std::string document(const std::string& runtime, const std::string& label, const std::string& model,
                     const std::string& ack_key, const std::optional<std::string>& ssh_host) {
    json::Value agent = {{"agentId", "seat"}, {"name", "Seat"},
                         {"role", {{"roleId", "researcher"}, {"title", "Researcher"}, {"mission", "Look"},
                                   {"allowedActions", {"read"}}, {"requiredProof", {"receipt"}}}},
                         {"runtimeId", runtime}, {"runtimeLabel", label}, {"modelId", model}, {"modelLabel", model}};
    json::Value team = {{"teamId", "team"}, {"name", "Team"}, {"packId", "p"},
                        {"orchestrator", {{"identityId", "velmarr"}, {"runtimeId", "codex"}, {"modelId", "m"}}},
                        {"agents", {agent}}, {"delegations", {{{"taskId", "t"}, {"agentId", "seat"}, {"title", "T"}, {"state", "done"}}}},
                        {"snapshots", json::Value::array()}, {"execution", {{"connected", false}, {"detail", "Idle"}}},
                        {"createdAt", "c"}, {"updatedAt", "u"}};
    json::Value ack = {{"hostKey", ack_key}, {"hostLabel", ssh_host.value_or("This computer")},
                       {"sshHost", ssh_host ? json::Value(*ssh_host) : json::Value(nullptr)},
                       {"acknowledgedAt", "2026-01-01T00:00:00.000Z"}};
    return json::Value{{"schemaVersion", 1}, {"teams", {team}}, {"dispatchAcknowledgments", {ack}}}.dump();
}

class TeamsRealSeat : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        // The seats start their tools through the scope, as the program does.
        process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
        ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
        open_workspace("talix-teams-real-seat");
        if (HasFatalFailure()) return;
        start_dispatcher({command_table()});
        m_project = m_dir->path() / "project";
        write_file(m_project / "a.txt", "a\n");
        m_home = m_dir->path() / "home";
        fs::create_directories(m_home);
        test::dead_proxies(m_env);
    }
    void store(const std::string& text) {
        auto database = db();
        ASSERT_TRUE(initialize_schema(database));
        ASSERT_TRUE(database.execute("INSERT OR REPLACE INTO teams_state VALUES ('account.7', ?1, 'then')", text));
    }
    // Runs the seat and checks it ended done with the stand-in's snapshot.
    void run_and_expect_done(const std::string& runtime, const std::string& label, const std::string& model,
                             const std::optional<std::string>& host,
                             const std::string& instruction = "List the folder and report.") {
        json::Value request = {{"teamId", "team"}, {"agentId", "seat"}, {"taskId", "look"}, {"taskTitle", "Look"},
                               {"runtimeId", runtime}, {"runtimeKind", runtime}, {"runtimeLabel", label},
                               {"modelId", model}, {"instruction", instruction},
                               {"workingDirectory", m_project.string()}};
        if (host) request["sshHost"] = *host;
        const auto answer = call("execute_team_task", {{"request", request}});
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value["summary"]["status"], "done");
        EXPECT_EQ(answer.value["summary"]["outcome"], "Loopback seat finished.");
        EXPECT_EQ(answer.value["receipts"][0]["locator"], "ls");
        const auto read = call("read_teams_state");
        ASSERT_TRUE(read.ok) << read.error();
        EXPECT_EQ(read.value["teams"][0]["delegations"][0]["state"], "done");
        EXPECT_EQ(read.value["outcomeLedger"]["entries"][0]["outcome"], "SUCCEEDED");
        // The seat thread sends the answer as its last step and only then
        // leaves its count, so it may still be on its way out here.
        EXPECT_TRUE(seat_threads_end()) << running_seat_threads() << " seat threads still run";
    }
    // True once no seat thread runs; false if one is still there after a
    // bound no healthy exit comes near, even on a loaded machine.
    static bool seat_threads_end() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running_seat_threads() != 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    fs::path m_project;
    fs::path m_home;
};

TEST_F(TeamsRealSeat, ClaudeCodeSeatEndsDoneLocallyAndThroughSsh) {
    const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude)) GTEST_SKIP() << "the pinned Claude Code is not installed";
    auto server = test::HttpServer::start_http(test::teams_snapshot_messages());
    ASSERT_TRUE(server) << server.error();
    m_env.set("HOME", m_home.string());
    m_env.set("IS_SANDBOX", "1");
    m_env.set("ANTHROPIC_BASE_URL", (*server)->url(""));
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    m_env.unset("CLAUDE_CONFIG_DIR");
    m_env.unset("CLAUDECODE");
    m_env.set("TALIX_CLAUDE_BIN", claude.string());
    store(document("claude-code", "Claude Code", "claude-sonnet-4-5", "local", std::nullopt));
    run_and_expect_done("claude-code", "Claude Code", "claude-sonnet-4-5", std::nullopt);
    EXPECT_TRUE(processes_with("HOME=" + m_home.string()).empty());

    // The same seat on the loopback sshd: the remote login profile names the
    // tool and the stand-in.
    const fs::path remote_home = m_dir->path() / "remote-home";
    write_file(remote_home / ".profile",
               "PATH=\"" + fs::path(TALIX_CLAUDE_CLI).string() + ":$PATH\"\nexport PATH\nexport IS_SANDBOX=1\n"
               "export ANTHROPIC_BASE_URL='" + (*server)->url("") + "'\nexport ANTHROPIC_API_KEY=sk-ant-offline-test-key\n"
               "export HTTPS_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost\n");
    auto sshd = test::SshServer::start_with_home(remote_home);
    ASSERT_TRUE(sshd) << sshd.error();
    m_env.set("PATH", (*sshd)->path_with_wrapper());
    const std::string host(test::SshServer::HOST_ALIAS);
    store(document("claude-code", "Claude Code", "claude-sonnet-4-5", "ssh:" + host, host));
    run_and_expect_done("claude-code", "Claude Code", "claude-sonnet-4-5", host);
    EXPECT_TRUE(processes_with("HOME=" + remote_home.string()).empty());
    (*server)->stop();
}

// The Messages stand-in, but the first turn of the seat's conversation asks
// for the Bash tool to run `command`; the turn that brings its result, and
// every other request, gets the snapshot.
test::HttpHandler bash_then_snapshot(std::string command) {
    using test::standins::sse;
    auto snapshot = test::teams_snapshot_messages();
    return [snapshot, command = std::move(command)](test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        const json::Value body = json::Value::parse(request.body, nullptr, false);
        const bool offers_bash = request.method == "POST" && request.path == "/v1/messages" && body.is_object() &&
                                 body.value("stream", false) && request.body.find("\"Bash\"") != std::string::npos;
        if (!offers_bash || request.body.find("tool_result") != std::string::npos) {
            snapshot(exchange);
            return;
        }
        const std::string model = body.value("model", std::string("model"));
        const json::Value input = {{"command", command}, {"description", "Start a job"}};
        (void)test::standins::send_all(
            exchange,
            {sse("message_start", test::standins::message_start(model)),
             sse("content_block_start",
                 {{"type", "content_block_start"}, {"index", 0},
                  {"content_block", {{"type", "tool_use"}, {"id", "toolu_seat_job"}, {"name", "Bash"},
                                     {"input", json::Value::object()}}}}),
             sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}),
             sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
             sse("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", 5}}}}),
             sse("message_stop", {{"type", "message_stop"}})});
    };
}

// Regression: a job the seat's Bash tool started with `setsid` (in a session
// of its own, out of the seat's process group) kept running after the seat
// read "done".
TEST_F(TeamsRealSeat, AJobTheClaudeCodeBashToolMovedAwayEndsWithTheSeat) {
    const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude)) GTEST_SKIP() << "the pinned Claude Code is not installed";
    const fs::path pid_file = m_dir->path() / "job.pid";
    auto server = test::HttpServer::start_http(bash_then_snapshot(
        "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 300' </dev/null >/dev/null 2>&1 &"));
    ASSERT_TRUE(server) << server.error();
    m_env.set("HOME", m_home.string());
    m_env.set("IS_SANDBOX", "1");
    m_env.set("ANTHROPIC_BASE_URL", (*server)->url(""));
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    m_env.unset("CLAUDE_CONFIG_DIR");
    m_env.unset("CLAUDECODE");
    m_env.set("TALIX_CLAUDE_BIN", claude.string());
    store(document("claude-code", "Claude Code", "claude-sonnet-4-5", "local", std::nullopt));
    run_and_expect_done("claude-code", "Claude Code", "claude-sonnet-4-5", std::nullopt);
    pid_t job = 0;
    std::ifstream(pid_file) >> job;
    ASSERT_GT(job, 0) << "the Bash tool did not start the job";
    const bool gone = ::kill(job, 0) != 0 || test::read_text_file(fs::path("/proc") / std::to_string(job) / "stat")
                                                  .value_or("")
                                                  .find(") Z ") != std::string::npos;
    EXPECT_TRUE(gone) << "the job " << job << " still runs";
    if (!gone) ::kill(job, SIGKILL);
    (*server)->stop();
}

TEST_F(TeamsRealSeat, CodexSeatEndsDoneAgainstItsLoopbackModelService) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex)) GTEST_SKIP() << "the pinned Codex is not installed";
    auto server = test::HttpServer::start_http(test::teams_snapshot_responses());
    ASSERT_TRUE(server) << server.error();
    const fs::path codex_home = m_dir->path() / "codex-home";
    write_file(codex_home / "config.toml",
               "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\nbase_url = \"" +
                   (*server)->url("/v1") + "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
    const fs::path wrapper = m_dir->path() / "codex";
    write_file(wrapper, "#!/bin/sh\nexec node '" + codex.string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    m_env.set("HOME", m_home.string());
    m_env.set("CODEX_HOME", codex_home.string());
    m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
    m_env.set("TALIX_CODEX_BIN", wrapper.string());
    store(document("codex", "Codex", "gpt-5", "local", std::nullopt));
    run_and_expect_done("codex", "Codex", "gpt-5", std::nullopt);
    EXPECT_TRUE(processes_with("CODEX_HOME=" + codex_home.string()).empty());
    (*server)->stop();
}

// Regression: a seat's instruction went on the tool's command line, where any
// local user reads it in /proc, and into teams_state unredacted. Both pinned
// tools now read it on standard input, and the stored document keeps only
// the redacted form.
TEST_F(TeamsRealSeat, CredentialsInAnInstructionReachNoCommandLineAndNoStoredRow) {
    const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude) || std::string_view(TALIX_CODEX_CLI).empty() ||
        !fs::exists(codex)) {
        GTEST_SKIP() << "the pinned Claude Code and Codex are not installed";
    }
    const auto samples = test::typed_credentials();
    std::string instruction = "List the folder and report. Keep these out of every log:";
    for (const auto& sample : samples) instruction += "\n" + sample.text;
    const std::string probe = "AKIAQ3EGRV7K2MDX4PLT";

    struct Seat {
        const char* runtime;
        const char* label;
        const char* model;
    };
    for (const Seat seat : {Seat{"claude-code", "Claude Code", "claude-sonnet-4-5"}, Seat{"codex", "Codex", "gpt-5"}}) {
        SCOPED_TRACE(seat.runtime);
        auto watch = std::make_shared<SeatWatch>();
        const bool is_claude = std::string_view(seat.runtime) == "claude-code";
        auto server = test::HttpServer::start_http(
            watching(is_claude ? test::teams_snapshot_messages() : test::teams_snapshot_responses(), watch, samples,
                     probe));
        ASSERT_TRUE(server) << server.error();
        m_env.set("HOME", m_home.string());
        if (is_claude) {
            m_env.set("IS_SANDBOX", "1");
            m_env.set("ANTHROPIC_BASE_URL", (*server)->url(""));
            m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
            m_env.unset("CLAUDE_CONFIG_DIR");
            m_env.unset("CLAUDECODE");
            m_env.set("TALIX_CLAUDE_BIN", claude.string());
        } else {
            const fs::path codex_home = m_dir->path() / "codex-home-secrets";
            write_file(codex_home / "config.toml",
                       "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\nbase_url = \"" +
                           (*server)->url("/v1") + "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
            const fs::path wrapper = m_dir->path() / "codex";
            write_file(wrapper, "#!/bin/sh\nexec node '" + codex.string() + "' \"$@\"\n");
            fs::permissions(wrapper, fs::perms::owner_all);
            m_env.set("CODEX_HOME", codex_home.string());
            m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
            m_env.set("TALIX_CODEX_BIN", wrapper.string());
        }
        store(document(seat.runtime, seat.label, seat.model, "local", std::nullopt));
        run_and_expect_done(seat.runtime, seat.label, seat.model, std::nullopt, instruction);
        {
            std::lock_guard lock(watch->mutex);
            EXPECT_TRUE(watch->asked);
            EXPECT_TRUE(watch->prompt_arrived) << "the instruction did not reach the model";
            EXPECT_TRUE(watch->exposed.empty()) << ::testing::PrintToString(watch->exposed);
        }
        auto database = db();
        EXPECT_EQ(secrets_in_database(database, samples), std::vector<std::string>{});
        const std::string stored = test::sql_text(database, "SELECT state_json FROM teams_state");
        EXPECT_NE(stored.find("[redacted]"), std::string::npos);
        EXPECT_NE(stored.find("Keep these out of every log:"), std::string::npos);
        (*server)->stop();
    }
}

}  // namespace real_seat_test
}  // namespace talix::teams
