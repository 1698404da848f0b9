// The agent soul and file commands on this computer and, through a real sshd
// on loopback, on an SSH machine.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "machines/ssh.h"
#include "support/ssh_server.h"
#include "support/file_text.h"

namespace talix::workspace::commands::testing {
namespace agent_files_test {

using json::Value;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class AgentFilesTest : public WorkspaceCommandsTest {
protected:
    void SetUp() override {
        WorkspaceCommandsTest::SetUp();
        m_files = m_dir->path() / "files";
        fs::create_directories(m_files);
    }

    // Registers an agent; `host` names a machine id.
    void add_agent(const std::string& id, std::optional<std::string> soul, std::optional<std::string> host = {}) {
        Value input = {{"id", id}, {"name", "Agent " + id}, {"runtime", "Codex"}, {"role", "r"}, {"risk", "low"}};
        if (soul) input["soulPath"] = *soul;
        if (host) input["hostId"] = *host;
        ok("save_agent", {{"input", input}});
    }

    Value newest_receipt(const Value& state) { return state.at("receipts").at(0); }

    fs::path m_files;
};

TEST_F(AgentFilesTest, ReadsAndWritesLocalFilesWithReceipts) {
    const fs::path soul = m_files / "soul.md";
    write_all(soul, "I am careful.\n");
    add_agent("local", soul.string());

    const Value read = ok("read_agent_soul", {{"agentId", "local"}});
    EXPECT_EQ(read, Value({{"content", "I am careful.\n"}, {"path", soul.string()}, {"source", "local filesystem"}}));

    const Value saved = ok("save_agent_soul", {{"agentId", "local"}, {"content", "New soul"}});
    EXPECT_EQ(read_all(soul), "New soul");
    EXPECT_EQ(newest_receipt(saved).at("action"), "Save Agent File");
    EXPECT_EQ(newest_receipt(saved).at("target"), "Agent local");
    EXPECT_EQ(newest_receipt(saved).at("result"), "success");
    EXPECT_EQ(newest_receipt(saved).at("proof"), "path=" + soul.string() + "\nmode=local file write");

    // Other files: the path is trimmed, missing folders are made, empty content is kept.
    const fs::path nested = m_files / "deep" / "er" / "notes.md";
    const Value file = ok("save_agent_file", {{"agentId", "local"}, {"path", "  " + nested.string() + " "}, {"content", ""}});
    ASSERT_TRUE(fs::exists(nested));
    EXPECT_EQ(fs::file_size(nested), 0u);
    EXPECT_EQ(newest_receipt(file).at("proof"), "path=" + nested.string() + "\nmode=local file write\nsudo=false");
    EXPECT_EQ(ok("read_agent_file", {{"agentId", "local"}, {"path", nested.string()}}).at("content"), "");
}

TEST_F(AgentFilesTest, RefusesWithTheSentencesOfEachCase) {
    add_agent("no-soul", std::nullopt);
    add_agent("blank-soul", "   ");
    write_all(m_files / "bad.txt", "ok \xff\xfe bytes");
    ASSERT_EQ(::mkfifo((m_files / "pipe").c_str(), 0600), 0);
    // A sparse file just above the limit costs no disk.
    { std::ofstream big(m_files / "big.bin"); }
    fs::resize_file(m_files / "big.bin", MAX_LOCAL_AGENT_FILE_BYTES + 1);

    const std::string read_prefix = "Unable to read local file at ";
    struct Case {
        std::string name;
        std::string command;
        Value arguments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"id with a trailing blank", "read_agent_soul", {{"agentId", "no-soul "}}, "Unknown agent id: no-soul "},
        {"no soul path", "read_agent_soul", {{"agentId", "no-soul"}}, "This agent does not have a default file path configured."},
        {"blank soul path", "save_agent_soul", {{"agentId", "blank-soul"}, {"content", "x"}}, "This agent does not have a default file path configured."},
        {"blank path to load", "read_agent_file", {{"agentId", "no-soul"}, {"path", " \t "}}, "Choose a file path to load."},
        {"blank path to save", "save_agent_file", {{"agentId", "no-soul"}, {"path", ""}, {"content", "x"}}, "Choose a file path to save."},
        {"missing file", "read_agent_file", {{"agentId", "no-soul"}, {"path", (m_files / "none").string()}},
         read_prefix + (m_files / "none").string() + ": No such file or directory"},
        {"invalid UTF-8", "read_agent_file", {{"agentId", "no-soul"}, {"path", (m_files / "bad.txt").string()}},
         read_prefix + (m_files / "bad.txt").string() + ": stream did not contain valid UTF-8"},
        // Neither may hang the main thread or fill its memory.
        {"a FIFO", "read_agent_file", {{"agentId", "no-soul"}, {"path", (m_files / "pipe").string()}},
         read_prefix + (m_files / "pipe").string() + ": not a regular file"},
        {"a device", "read_agent_file", {{"agentId", "no-soul"}, {"path", "/dev/zero"}},
         read_prefix + "/dev/zero: not a regular file"},
        {"above the size limit", "read_agent_file", {{"agentId", "no-soul"}, {"path", (m_files / "big.bin").string()}},
         read_prefix + (m_files / "big.bin").string() + ": the file is larger than the 16 MiB limit for agent files"},
        {"unwritable folder", "save_agent_file", {{"agentId", "no-soul"}, {"path", "/proc/talix/x.md"}, {"content", "x"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sentence = refused(c.command, c.arguments);
        if (!c.sentence.empty()) EXPECT_EQ(sentence, c.sentence);
    }
    // A failed write records nothing.
    EXPECT_TRUE(texts("SELECT id FROM receipts WHERE action = 'Save Agent File'").empty());
}

TEST_F(AgentFilesTest, AnAgentWhoseMachineHasNoSshHostWorksLocally) {
    ok("save_machine", {{"input", {{"id", "machine-box"}, {"name", "Box"}, {"role", "r"}, {"os", "Linux"},
                                   {"tags", Value::array()}}}});
    const fs::path soul = m_files / "soul.md";
    write_all(soul, "local soul");
    add_agent("hosted", soul.string(), "machine-box");
    EXPECT_EQ(ok("read_agent_soul", {{"agentId", "hosted"}}).at("source"), "local filesystem");
}

class RemoteAgentFilesTest : public AgentFilesTest {
protected:
    static void SetUpTestSuite() {
        AgentFilesTest::SetUpTestSuite();
        auto server = test::SshServer::start();
        if (server) {
            s_ssh = std::move(*server);
        } else {
            s_ssh_error = server.error();
        }
    }
    static void TearDownTestSuite() {
        s_ssh.reset();
        AgentFilesTest::TearDownTestSuite();
    }

    void SetUp() override {
        AgentFilesTest::SetUp();
        ASSERT_TRUE(s_ssh) << s_ssh_error;
        m_env.set("PATH", s_ssh->path_with_wrapper());
        ok("save_machine", {{"input", {{"id", "machine-remote"}, {"name", "Remote"}, {"role", "r"}, {"os", "Linux"},
                                       {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                       {"tags", Value::array()}}}});
    }

    static inline std::unique_ptr<test::SshServer> s_ssh;
    static inline std::string s_ssh_error;
};

TEST_F(RemoteAgentFilesTest, ReadsTrimmedSoulsAndRawFilesOverSsh) {
    // A path with a blank and a quote reaches the remote shell as one word.
    const fs::path soul = m_files / "it's a soul.md";
    write_all(soul, "remote soul\n");
    add_agent("remote", soul.string(), "machine-remote");

    const Value read = ok("read_agent_soul", {{"agentId", "remote"}});
    EXPECT_EQ(read, Value({{"content", "remote soul"}, {"path", soul.string()}, {"source", "talix-test-host"}}));
    EXPECT_EQ(ok("read_agent_file", {{"agentId", "remote"}, {"path", soul.string()}}).at("content"), "remote soul\n");

    const std::string missing = (m_files / "missing.md").string();
    EXPECT_EQ(refused("read_agent_file", {{"agentId", "remote"}, {"path", missing}}),
              "Unable to read remote file: cat: " + missing + ": No such file or directory");
}

TEST_F(RemoteAgentFilesTest, WritesOverSshAndRecordsAFailedRemoteWriteAsAReceipt) {
    const fs::path soul = m_files / "soul.md";
    add_agent("remote", soul.string(), "machine-remote");

    const Value saved = ok("save_agent_soul", {{"agentId", "remote"}, {"content", "line one\nline two\n"}});
    EXPECT_EQ(read_all(soul), "line one\nline two\n");
    EXPECT_EQ(newest_receipt(saved).at("result"), "success");
    EXPECT_EQ(newest_receipt(saved).at("proof"), "target=talix-test-host\npath=" + soul.string() +
                                                     "\nmode=remote file write\nstdout=\nstderr=");

    // The remote command fails (no such folder): the state still comes back.
    const std::string into_nothing = (m_files / "absent" / "x.md").string();
    const Value failed = ok("save_agent_file", {{"agentId", "remote"}, {"path", into_nothing}, {"content", "x"}});
    const Value receipt = newest_receipt(failed);
    EXPECT_EQ(receipt.at("action"), "Save Agent File");
    EXPECT_EQ(receipt.at("result"), "failed");
    const std::string proof = receipt.at("proof");
    EXPECT_TRUE(proof.starts_with("target=talix-test-host\npath=" + into_nothing +
                                  "\nmode=remote file write\nsudo=false\nstdout=\nstderr="))
        << proof;
    EXPECT_NE(proof.find("No such file or directory"), std::string::npos) << proof;
}

TEST_F(RemoteAgentFilesTest, AStoredHostThatLooksLikeAnOptionNeverReachesSsh) {
    // Written past save_machine, as an older version or another writer could.
    const fs::path marker = m_files / "proxy-ran";
    exec("UPDATE machines SET ssh_host = '-oProxyCommand=touch " + marker.string() + "' WHERE id = 'machine-remote'");
    add_agent("remote", (m_files / "soul.md").string(), "machine-remote");
    EXPECT_EQ(refused("read_agent_soul", {{"agentId", "remote"}}),
              "SSH target cannot start with an option. Use a host alias from your SSH config.");
    EXPECT_EQ(refused("save_agent_soul", {{"agentId", "remote"}, {"content", "x"}}),
              "SSH target cannot start with an option. Use a host alias from your SSH config.");
    EXPECT_FALSE(fs::exists(marker));
}

// Agents on a machine whose `ssh` is a stand-in script first on PATH, for
// runs that block or never finish.
class StandInSshAgentFilesTest : public AgentFilesTest {
protected:
    void SetUp() override {
        AgentFilesTest::SetUp();
        m_bin = m_dir->path() / "bin";
        fs::create_directories(m_bin);
        m_env.set("PATH", m_bin.string() + ":/usr/bin:/bin");
        ok("save_machine", {{"input", {{"id", "machine-slow"}, {"name", "Slow"}, {"role", "r"}, {"os", "Linux"},
                                       {"sshHost", "slow-host"}, {"tags", Value::array()}}}});
        add_agent("remote", (m_files / "soul.md").string(), "machine-slow");
    }

    void install_ssh(const std::string& body) {
        const fs::path ssh = m_bin / "ssh";
        write_all(ssh, "#!/bin/sh\n" + body);
        fs::permissions(ssh, fs::perms::owner_all);
    }

    // Sends a call without waiting for its answer.
    std::shared_ptr<dispatcher::testing::AnswerLog> send(const std::string& command, const Value& arguments) {
        auto sent = dispatcher::testing::make_call(command, arguments, m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(sent.invocation));
        return sent.log;
    }

    fs::path m_bin;
};

TEST_F(StandInSshAgentFilesTest, AMainThreadCommandIsAnsweredWhileSshIsBlocked) {
    // ssh blocks until the test opens the FIFO for writing.
    const fs::path gate = m_dir->path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    install_ssh("read line < '" + gate.string() + "'\nprintf 'remote soul\\n'\n");

    auto read = send("read_agent_soul", {{"agentId", "remote"}});
    // save_agent runs on the main thread: answered on return, while the read
    // is still waiting in ssh.
    const Value saved = ok("save_agent", {{"input", {{"id", "other"}, {"name", "Other"}, {"runtime", "Codex"},
                                                      {"role", "r"}, {"risk", "low"}}}});
    EXPECT_EQ(saved.at("agents").size(), 2u);
    EXPECT_EQ(read->count(), 0u);

    {
        std::ofstream release(gate);
        release << "go\n";
    }
    while (read->count() == 0)
        if (!m_main.run_next([&] { return read->count() > 0; })) break;
    const auto answers = read->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
    EXPECT_EQ(answers[0].value.dump(),
              R"({"content":"remote soul","path":")" + (m_files / "soul.md").string() + R"(","source":"slow-host"})");
    EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
}

TEST_F(StandInSshAgentFilesTest, AHangingSshEndsWithTheDeadlineSentenceAndNoReceipt) {
    // The stand-in and its sleeping child ignore SIGTERM: only the SIGKILL
    // after the grace period ends them.
    install_ssh("trap '' TERM\nsleep 86421 &\nwait\n");
    const machines::ScopedSshDeadlines deadlines(
        {.run = std::chrono::milliseconds(500), .grace = std::chrono::milliseconds(200)});
    const std::string sentence =
        "Unable to collect ssh output for slow-host: ssh did not finish within 500 milliseconds and was stopped.";

    const struct {
        const char* command;
        Value arguments;
    } cases[] = {
        {"read_agent_soul", {{"agentId", "remote"}}},
        {"read_agent_file", {{"agentId", "remote"}, {"path", "notes.md"}}},
        {"save_agent_soul", {{"agentId", "remote"}, {"content", "x"}}},
        {"save_agent_file", {{"agentId", "remote"}, {"path", "notes.md"}, {"content", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(refused(c.command, c.arguments), sentence);
    }
    EXPECT_TRUE(texts("SELECT id FROM receipts WHERE action = 'Save Agent File'").empty());

    // Nothing of the stand-in is left running (a zombie has no command line).
    // A killed process takes a moment to go: wait for that, bounded.
    const std::string sleeper = std::string("sleep") + '\0' + "86421";
    const auto left_running = [&] {
        std::vector<std::string> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_all(entry.path() / "cmdline");
            if (cmdline.find((m_bin / "ssh").string()) != std::string::npos ||
                cmdline.find(sleeper) != std::string::npos)
                pids.push_back(pid);
        }
        return pids;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!left_running().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(left_running(), std::vector<std::string>{});
}

}  // namespace agent_files_test
}  // namespace talix::workspace::commands::testing
