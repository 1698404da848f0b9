// The talix program against a running control socket: one request from its
// words and options, the reply line printed, the exit status telling results
// from errors, and secrets taken only from standard input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "socket_fixture.h"
#include "support/other_user.h"
#include "cli/error_words.h"
#include "cli/reply_words.h"
#include "cli/transfer_summary.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::local_control::test {
namespace cli_test {

class TalixProgram : public ControlSocketFixture {
protected:
    void SetUp() override {
        ControlSocketFixture::SetUp();
        if (HasFatalFailure()) return;
        auto started = start(m_app);
        ASSERT_TRUE(started) << started.error();
    }

    talix::test::CommandOutput talix(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv = {TALIX_CLI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = talix::test::run_command(argv, std::chrono::seconds(60), std::nullopt, input);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : talix::test::CommandOutput{};
    }
};

TEST_F(TalixProgram, PrintsTheReplyLineAndExitsByItsOutcome) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string output_start;
    };
    const Case cases[] = {
        {{"reflex", "status"}, "", 0, "{\"results\":{\"callsToday\":"},
        {{"reflex", "enable"}, "", 1, "{\"error\":\"Add a Pel API key first.\"}\n"},
        {{"memory", "sensitive", "unseal", "--item-id", "a/b"}, "", 1,
         "{\"error\":\"Unsupported local control action or runtimes\"}\n"},
        {{"accounts", "transfer", "preview"}, "", 1, "{\"error\":\"Missing source account\"}\n"},
        // The password comes from standard input; an empty line is no password.
        {{"accounts", "transfer", "execute", "--transfer", "aat_1", "--destination-email", "bo@example.com"}, "\n", 1,
         "{\"error\":\"A password is required for this step\"}\n"},
        {{"accounts", "transfer", "rollback", "--transfer", "bad", "--destination-email", "bo@example.com"}, "pw\n", 1,
         "{\"error\":\"A valid transfer id is required\"}\n"},
        // Regression: connect with no runtime sent the request and printed
        // the channel's "Unsupported local control action or runtimes".
        {{"connect"}, "", 2,
         "{\"error\":\"Name the runtimes to connect: grok, codex, claude or cursor (for example talix connect "
         "claude).\"}\n"},
        {{"connect", "codex", "vim"}, "", 2,
         "{\"error\":\"talix cannot connect \\\"vim\\\": the runtimes it connects are grok, codex, claude and "
         "cursor.\"}\n"},
        {{"sessions", "nope"}, "", 2, "talix: unknown command \"sessions nope\"; run talix --help for the commands.\n"},
        {{"reflex", "status", "--api-key", "k"}, "", 2, "talix: unknown option --api-key; run talix --help"},
        {{"accounts", "transfer", "complete", "--transfer", "aat_1", "--destination-email", "bo@example.com"}, "", 2,
         "talix: no password was given; run talix --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto ran = talix(c.args, c.input);
        EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
        EXPECT_TRUE(ran.output.starts_with(c.output_start)) << ran.output;
    }
}

// Regression: a command missing its runtime or its id, or naming a runtime
// the channel does not take, was sent anyway and answered "error:
// Unsupported local control action or runtimes". It is refused before
// anything is sent with what to give, in the reply line's shape.
TEST_F(TalixProgram, ACommandMissingWhatItNeedsSaysWhatToGive) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"core", "use"},
         "Name the tool for TALIX Core: talix core use --runtime codex, or --runtime claude for Claude Code (add "
         "--model ID to choose its model)."},
        {{"core", "use", "--runtime", "bogus"}, "talix cannot use \"bogus\" as TALIX Core: give --runtime codex or --runtime claude."},
        {{"ondova", "agents", "connect", "--runtime", "claude-code"},
         "talix cannot use \"claude-code\" for an agent: give --runtime codex or --runtime claude."},
        {{"ondova", "agents", "disconnect"},
         "Name the agent to disconnect: talix ondova agents disconnect --agent-id ID (talix ondova agents list shows "
         "each agent's id)."},
        {{"skills", "withdraw"},
         "Name the skill to withdraw: talix skills withdraw --item-id ID (Skills in TALIX OS shows each skill's id "
         "under Details)."},
        {{"memory", "sensitive", "mark"}, "Name the memory item to mark sensitive: talix memory sensitive mark --item-id ID."},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        const auto ran = talix(c.args);
        EXPECT_EQ(ran.exit_code, 2) << ran.output;
        EXPECT_EQ(ran.output, json::write_compact(json::Value{{"error", c.error}}).value_or("") + "\n");
    }
}

// Regression: on a terminal a refusal printed as "error: <sentence>", and
// the channel's sentences named no option ("Unsupported local control
// action or runtimes", "account authority reference is not canonical" for
// --from with a user name). A terminal gets one sentence with what to give;
// --json keeps the channel's own line.
TEST_F(TalixProgram, OnATerminalARefusalIsOneSentenceWithWhatToGive) {
    const std::string from_hint =
        "Give the account to move from as account.N, where N is its account number (Accounts › Account state › "
        "Details shows it while that account is signed in), for example --from account.7.";
    struct Case {
        std::string line;
        std::string output;
    };
    const Case cases[] = {
        {"accounts transfer preview --from alice", "talix: " + from_hint},
        {"accounts transfer preview", "talix: " + from_hint},
        {"memory sensitive unseal --item-id a/b",
         "talix: That id has characters an id does not have (letters, digits, and - . : _ only). Name the sensitive "
         "memory item to unseal: talix memory sensitive unseal --item-id ID (talix memory sensitive list shows their "
         "ids)."},
        {"reflex enable", "talix: Add a Pel API key first."},
        {"accounts transfer status --transfer bogus",
         "talix: That is not a transfer id. Give the id talix accounts transfer prepare printed, as --transfer ID."},
        {"accounts transfer preview --from alice --json",
         "{\"error\":\"account authority reference is not canonical\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string command = std::string("'") + TALIX_CLI_PROGRAM + "' " + c.line;
        auto ran = talix::test::run_command({"script", "-qec", command, "/dev/null"}, std::chrono::seconds(60),
                                            std::nullopt, std::string());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 1) << ran->output;
        EXPECT_EQ(ran->output, c.output + "\r\n");
    }
}

// Regression: connect, status and runtimes printed their states as codes
// ("state: already_connected", "not_installed", "unavailable") and a
// successful core use printed the whole catalog.
// Regression: a preview on a terminal counted Ruvek's conversations among
// what would come in ("Velmarr › conversations and runtime: 73"), and
// nothing said they stay.
TEST(TalixTransferSummary, RuvekDataIsCountedAsStayingAndSaidToStay) {
    const auto row = [](const char* category, const char* disposition, const char* table, int n) {
        json::Ordered r;
        r["product"] = "Velmarr";
        r["category"] = category;
        r["disposition"] = disposition;
        r["database"] = "account.7:system/talix.db";
        r["table"] = table;
        r["sourceCount"] = static_cast<unsigned>(n);  // as the reply carries it
        return r;
    };
    json::Ordered preview;
    preview["from"] = "account.8";
    preview["to"] = "account.7";
    preview["blocked"] = false;
    preview["rows"] = json::Ordered::array({row("authored task plans", "move", "plans", 2),
                                            row("conversations and runtime", "stay", "ruvek_messages", 73),
                                            row("saved model servers", "stay", "openai_compatible_servers", 1)});
    preview["staysWithSource"] =
        "Ruvek conversations, their settings and saved model servers stay with the source account.";
    EXPECT_EQ(talix::cli::transfer_preview_summary(preview),
              "2 records of account.8 would come into account.7:\n"
              "  Velmarr › authored task plans: 2\n"
              "74 records would stay with account.8 (kept with it, dropped, kept as history or made anew):\n"
              "  Velmarr › conversations and runtime: 73\n"
              "  Velmarr › saved model servers: 1\n"
              "Ruvek conversations, their settings and saved model servers stay with the source account.\n"
              "Next: talix accounts transfer prepare --from account.8 --source-login NAME --destination-email EMAIL\n"
              "Every counted table: talix accounts transfer preview --from account.8 --rows (or --json).\n");
}

TEST(TalixReplyWords, ToolStatesReadAsSentences) {
    struct Case {
        const char* action;
        const char* results;
        std::string lines;
    };
    const Case cases[] = {
        {"kelda.connect",
         R"([{"detail":"Claude Code answered","runtimeId":"claude","state":"already_connected"},)"
         R"({"detail":"Cursor is not installed on this computer","runtimeId":"cursor","state":"not_installed"},)"
         R"({"detail":"KELDA connect deadline expired; retry this runtime","runtimeId":"grok","state":"timed_out"}])",
         "Claude Code: already connected. Claude Code answered.\n"
         "Cursor: not installed on this computer.\n"
         "Grok: did not answer in time. KELDA connect deadline expired; retry this runtime.\n"},
        {"ondova.runtimes",
         R"({"desktop":{"label":"pc"},"phoneAgentsEnabled":true,"runtimes":[)"
         R"({"runtimeId":"codex","product":"Codex","state":"not_installed","detail":"Install Codex on this computer, then try again."},)"
         R"({"runtimeId":"claude","product":"Claude Code","state":"ready","detail":"Claude Code · signed in"}]})",
         "On this computer, phone agents are switched on.\n"
         "Codex: not installed. Install Codex on this computer, then try again.\n"
         "Claude Code: installed and signed in.\n"},
        {"core.use",
         R"({"runtimes":[{"runtimeId":"codex","label":"Codex","installed":false,"authenticated":false,"status":"unavailable","message":"Codex is not installed on this computer.","models":[]},)"
         R"({"runtimeId":"claude-code","label":"Claude Code","installed":true,"authenticated":true,"status":"available","message":"Runtime account and catalog found. A successful inference is required before activation.","models":[{"modelId":"m"}]}],)"
         R"("selected":{"runtimeId":"claude-code","modelId":"claude-sonnet-4-5","status":"verified","verified":true}})",
         "TALIX Core now runs on Claude Code with claude-sonnet-4-5; a live answer proved it.\n"
         "Codex: not ready. Codex is not installed on this computer.\n"
         "talix core status --json lists every model.\n"},
        {"core.status",
         R"({"runtimes":[{"runtimeId":"codex","status":"available","authenticated":true,"message":"x","models":[{"modelId":"a"},{"modelId":"b"}]}],"selected":null})",
         "No coding-agent tool is TALIX Core. Choose one with talix core use --runtime codex or --runtime claude.\n"
         "Codex: installed and signed in, 2 models; talix core use --runtime codex tests it and makes it TALIX Core.\n"
         "talix core status --json lists every model.\n"},
        // Regression: a tool whose live test had just failed was listed as
        // "installed and signed in" again, and the failed test never said.
        {"core.status",
         R"({"runtimes":[{"runtimeId":"claude-code","status":"available","authenticated":true,"message":"x","models":[{"modelId":"a"}]}],"selected":null,)"
         R"("liveTests":[{"runtimeId":"claude-code","modelId":"a","passed":false,"message":"The live test of Claude Code did not pass: the model refused the request","testedAt":"t"}]})",
         "No coding-agent tool is TALIX Core. Choose one with talix core use --runtime codex or --runtime claude.\n"
         "Claude Code: not ready. The live test of Claude Code did not pass: the model refused the request. talix core use --runtime claude tests it again.\n"
         "talix core status --json lists every model.\n"},
        {"ondova.agents.list",
         R"({"agents":[{"agentId":"agent.7f","runtimeId":"claude","displayName":"Reviewer","state":"active","createdAt":"t"}],"phoneAgentsEnabled":false})",
         "On this computer, phone agents are switched off.\n"
         "\"Reviewer\" on Claude Code: active; its id (for talix ondova agents disconnect --agent-id) is agent.7f.\n"},
        {"ondova.agents.list", R"({"agents":[],"phoneAgentsEnabled":true})",
         "On this computer, phone agents are switched on.\n"
         "No agent is connected. Connect one with talix ondova agents connect --runtime codex or --runtime claude.\n"},
        {"ondova.agents.disconnect", R"({"agentId":"a1","cancelledTurns":1,"state":"disconnected"})",
         "The agent is disconnected; 1 turn it was running stopped.\n"},
        // Regression: a rollback printed its engine notes, tables and memory
        // ids (`wiki_items "page.….0": changed since transfer`).
        {"accounts.transfer.rollback",
         R"({"transferId":"t","leftInPlace":["wiki_items \"page.a.0\": changed since transfer"],)"
         R"("keptInPlace":["The wiki page \"Garden\" changed after the transfer wrote it, so it stays."],)"
         R"("message":"Removed what this transfer wrote, except 1 thing changed after the transfer wrote it: the wiki page \"Garden\". It stays so that no later edit is lost.","removedRows":3})",
         "Removed what this transfer wrote, except 1 thing changed after the transfer wrote it: the wiki page "
         "\"Garden\". It stays so that no later edit is lost.\n"},
        {"accounts.transfer.rollback",
         R"({"keptInPlace":["A","B","C","D","E","F"],"message":"Removed what this transfer wrote, except 6 things."})",
         "Removed what this transfer wrote, except 6 things.\n  A\n  B\n  C\n  D\n  E\n  F\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const auto results = json::Ordered::parse(c.results);
        EXPECT_EQ(talix::cli::reply_words(c.action, results).value_or("<none>"), c.lines);
    }
    EXPECT_FALSE(talix::cli::reply_words("reflex.status", json::Ordered::parse(R"({"callsToday":0})")));
}

// Regression: a terminal got the compact JSON line; it gets one field a line,
// and --json keeps the line for scripts.
TEST_F(TalixProgram, OnATerminalTheReplyIsOneFieldALineAndJsonKeepsTheLine) {
    struct Case {
        const char* extra;
        const char* starts;
        const char* contains;
    };
    const Case cases[] = {
        {"", "results:\r\n  callsToday: ", "\r\n  "},
        {" --json", "{\"results\":{\"callsToday\":", "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // util-linux script gives the program a pseudo-terminal for its output.
        const std::string line = std::string("'") + TALIX_CLI_PROGRAM + "' reflex status" + c.extra;
        auto ran = talix::test::run_command({"script", "-qec", line, "/dev/null"}, std::chrono::seconds(60),
                                            std::nullopt, std::string());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_TRUE(ran->output.starts_with(c.starts)) << ran->output;
        EXPECT_NE(ran->output.find(c.contains), std::string::npos) << ran->output;
    }
}

TEST_F(TalixProgram, WithoutARunningApplicationItSaysWhatToDo) {
    stop();
    fs::remove(socket_file());
    const auto ran = talix({"reflex", "status"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.output, "talix: could not reach TALIX OS at " + socket_file().string() +
                              ": No such file or directory. Start TALIX OS and try again.\n");
}

// Regression: a runtime folder that does not exist (no desktop session made
// it, or XDG_RUNTIME_DIR names a wrong one) was reported as a socket that
// "does not belong to TALIX OS of your user".
TEST_F(TalixProgram, AMissingRuntimeFolderIsSaidToBeMissing) {
    const fs::path runtime = m_dir->path() / "no-such-runtime";
    m_env.set("XDG_RUNTIME_DIR", runtime.string());
    const auto ran = talix({"reflex", "status"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.output, "talix: could not reach TALIX OS at " + (runtime / "talix-os" / "control-v1.sock").string() +
                              ": the folder " + runtime.string() +
                              " does not exist (XDG_RUNTIME_DIR). Start TALIX OS from your desktop session and try "
                              "again.\n");
}

// Regression: on a terminal a refusal that is a bare code printed as the
// code ("error: vault_locked_unlock_to_manage"). It reads as words there
// and, with the code beside them, in the --json line; a refusal that is
// already a sentence stays as the server wrote it.
// Regression: five of the core's sentences reached the terminal bare,
// without what to give ("Select a model from this runtime's current
// catalog", "memory record was not found" where unseal says "TALIX OS
// refused: Memory record not found.", "session not found", "invalid session
// query", "A valid transfer id is required"). Each says what to give; the
// same sentence from another command is left to that command.
TEST(TalixReplyWords, TheCoresBareRefusalsSayWhatToGive) {
    const struct {
        const char* action;
        const char* error;
        std::optional<std::string> words;
    } cases[] = {
        {"core.use", "Select a model from this runtime's current catalog",
         "That model is not one this tool offers now. talix core status --json lists each tool's models; give one "
         "with --model ID, or leave --model out for the first."},
        {"memory.sensitive.mark", "memory record was not found",
         "TALIX OS refused: Memory record not found. Give the id of a memory record with --item-id ID (Memory in "
         "TALIX OS shows each record's id under Details)."},
        {"sessions.read", "session not found",
         "No coding-agent session has that id. talix sessions list shows each session's id; give it as --session "
         "'{\"id\":\"ID\"}'."},
        {"sessions.search", "invalid session query",
         "Give the words to look for, at most 500 characters, as --session '{\"query\":\"WORDS\"}'."},
        {"accounts.transfer.status", "A valid transfer id is required",
         "That is not a transfer id. Give the id talix accounts transfer prepare printed, as --transfer ID."},
        {"sessions.touch", "session not found", std::nullopt},
        {"core.status", "Select a model from this runtime's current catalog", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + ": " + c.error);
        EXPECT_EQ(talix::cli::refusal_words(c.action, c.error), c.words);
    }
}

TEST(TalixErrorWords, ACodedRefusalReadsAsWordsAndASentenceStaysAsItIs) {
    struct Case {
        const char* error;
        std::optional<std::string> words;
    };
    const Case cases[] = {
        {"vault_locked_unlock_to_manage", "The key vault is locked. Unlock it in TALIX OS (Key vault › Unlock) and try again."},
        {"skill_not_found", "TALIX OS refused: Skill not found."},
        {"vault_authority_unavailable: initialize and sign in before opening the Vault",
         "Initialize and sign in before opening the Vault."},
        {"Add a Pel API key first.", std::nullopt},
        {"no such table: account_state", std::nullopt},
        {"Note: a plain word before a colon", std::nullopt},
        {"ready", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(talix::cli::error_words(c.error), c.words);
    }
}

using talix::test::OTHER_UID;

// foreign_listener.py run as another user at `socket`, from a copy in
// `scripts` (the checkout may be closed to that user).
class ForeignListener {
public:
    static Result<ForeignListener> start(const fs::path& socket, const fs::path& scripts) {
        ForeignListener listener;
        listener.m_socket = socket;
        const std::string script =
            TRY(talix::test::copy_for_other_user("tests/local_control/foreign_listener.py", scripts));
        auto pipe = TRY(talix::test::Pipe::create());
        talix::test::SpawnOptions options;
        options.argv = talix::test::python_as_other_user(script, {socket.string()});
        options.stdout_fd = pipe.write;
        // Not the test's own output: a listener left behind must not keep
        // the test runner waiting for it.
        options.stderr_fd = talix::test::SpawnOptions::DEV_NULL;
        listener.m_child = TRY(talix::test::ChildProcess::spawn(options));
        pipe.close_write();
        listener.m_pipe = std::move(pipe);
        if (TRY(listener.next_line()) != "ready") return fail("the foreign listener did not start");
        return listener;
    }

    // Connects once itself and closes at once; returns the listener's first
    // report, which is this probe's ("got 0") unless the client reached it
    // before.
    Result<std::string> first_report() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, m_socket.c_str());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!connected) return fail("could not reach the foreign listener");
        return next_line();
    }

private:
    Result<std::string> next_line() {
        while (m_output.find('\n') == std::string::npos) {
            TRY(talix::test::wait_readable(m_pipe.read, std::chrono::seconds(30), "the foreign listener"));
            char chunk[64];
            const ssize_t n = ::read(m_pipe.read, chunk, sizeof chunk);
            if (n <= 0) return fail("the foreign listener ended");
            m_output.append(chunk, static_cast<std::size_t>(n));
        }
        const auto end = m_output.find('\n');
        std::string line = m_output.substr(0, end);
        m_output.erase(0, end + 1);
        return line;
    }

    fs::path m_socket;
    talix::test::ChildProcess m_child;
    talix::test::Pipe m_pipe;
    std::string m_output;
};

// Regression: with XDG_RUNTIME_DIR pointing at folders or a socket another
// user controls, talix sent that user's listener the transfer password and
// printed its fake reply with exit 0. It now checks what the server checks
// (folder owners and modes by lstat, the socket's owner, the peer's uid)
// before it asks for or sends anything.
TEST_F(TalixProgram, ASocketAnotherUserControlsIsSentNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "a listener of another user needs root";
    ASSERT_EQ(::chmod(m_dir->path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        bool runtime_other;  // the runtime folder belongs to the other user
        bool control_other;  // the control folder belongs to the other user
        bool socket_other;   // the socket file stays the other user's
    };
    const Case cases[] = {
        {"runtime folder of another user", true, true, true},
        {"control folder of another user", false, true, true},
        {"socket of another user", false, false, true},
        {"socket handed over, peer still another user", false, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path runtime = m_dir->path() / ("other-run-" + std::to_string(n++));
        const fs::path control = runtime / "talix-os";
        const fs::path socket = control / "control-v1.sock";
        fs::create_directories(control);
        // Open while the other user binds; then each folder gets its case's owner.
        ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
        ASSERT_EQ(::chown(control.c_str(), OTHER_UID, OTHER_UID), 0);
        ASSERT_EQ(::chmod(control.c_str(), 0700), 0);
        auto listener = ForeignListener::start(socket, m_dir->path() / "scripts");
        ASSERT_TRUE(listener) << listener.error();
        if (!c.socket_other) ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
        if (!c.control_other) ASSERT_EQ(::chown(control.c_str(), 0, 0), 0);
        if (c.runtime_other) ASSERT_EQ(::chown(runtime.c_str(), OTHER_UID, OTHER_UID), 0);
        ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_other ? 0700 : 0755), 0);

        m_env.set("XDG_RUNTIME_DIR", runtime.string());
        // The folder checks refuse before a password is asked for (input it
        // never reads would only break the pipe); the peer check comes after
        // the password is read, and it is still not sent.
        const auto ran = talix({"accounts", "transfer", "prepare", "--transfer", "aat_1", "--destination-email",
                                "bo@example.com"},
                               c.socket_other ? "" : "hunter2-password\n");
        EXPECT_EQ(ran.exit_code, 1) << ran.output;
        EXPECT_EQ(ran.output, "talix: the control socket at " + socket.string() +
                                  " does not belong to TALIX OS of your user; nothing was sent. Check XDG_RUNTIME_DIR "
                                  "and start TALIX OS from your own desktop session.\n");
        EXPECT_EQ(listener->first_report().value_or("<none>"), "got 0");
    }
    // The user's own TALIX OS is still reached.
    m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
    EXPECT_EQ(talix({"reflex", "status"}).exit_code, 0);
}

}  // namespace cli_test
}  // namespace talix::local_control::test
