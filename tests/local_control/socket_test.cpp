// The control socket as a client meets it: where it lives and how its
// folders are checked, binding over a stale socket and refusing a live one or
// anything that is not a socket, the peer check, the read limits and the
// reply frame, and the bound on connections served at once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "local_control/local_control.h"
#include "socket_fixture.h"

namespace talix::local_control::test {
namespace socket_test {

constexpr std::string_view REFLEX_STATUS = "{\"version\":1,\"action\":\"reflex.status\"}\n";

class ControlSocket : public ControlSocketFixture {
protected:
    void start_ok() {
        auto started = start(m_app);
        ASSERT_TRUE(started) << started.error();
    }

    // A socket file nobody listens on, as a crashed process leaves it.
    void leave_dead_socket() {
        fs::create_directories(control_folder());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_file().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
};

TEST_F(ControlSocket, ServesOneRequestWithACompactSortedReplyAndOneLineFeed) {
    start_ok();
    EXPECT_EQ(mode_of(control_folder()), 0700u);
    EXPECT_EQ(mode_of(socket_file()), 0600u);
    const std::string reply = reply_to(std::string(REFLEX_STATUS));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    EXPECT_EQ(reply.find(' '), std::string::npos);
    auto value = json::parse_strict(reply);
    ASSERT_TRUE(value) << reply;
    ASSERT_TRUE(value->contains("results")) << reply;
    EXPECT_EQ((*value)["results"]["keyPresent"], false);
    EXPECT_EQ((*value)["results"]["enabled"], false);
    // Keys in ascending byte order, as written.
    EXPECT_TRUE(reply.starts_with("{\"results\":{\"callsToday\":")) << reply;
}

TEST_F(ControlSocket, TransportRefusalsAnswerTheirSentence) {
    start_ok();
    const std::string padding(8192 - std::string_view("{\"version\":1,\"action\":\"reflex.status\"").size(), ' ');
    const std::string exact = "{\"version\":1,\"action\":\"reflex.status\"" + padding + "}";  // 8193 bytes, no line feed
    ASSERT_EQ(exact.size(), 8193u);
    const std::string longer = "{\"version\":1,\"action\":\"reflex.status\"" + padding + " }";  // the 8194th byte is '}'
    const std::string read_error = "{\"error\":\"Could not read local control request\"}\n";
    const std::string invalid = "{\"error\":\"Invalid local control request\"}\n";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"not UTF-8", std::string("{\"version\":1,\"action\":\"core.st\xff\"}\n"), read_error},
        {"8193 bytes without a line feed are read whole", exact, "{\"results\":"},
        {"bytes after the 8193rd are never read", longer, invalid},
        {"only the first line counts", "{\"version\":1,\"action\":\"kelda.nope\"}\n{\"version\":1}\n",
         "{\"error\":\"Unsupported local control action or runtimes\"}\n"},
        {"text after the object", "{\"version\":1,\"action\":\"reflex.status\"} x\n", invalid},
        {"empty request", "", invalid},
        {"version 2", "{\"version\":2,\"action\":\"reflex.status\"}\n",
         "{\"error\":\"Unsupported local control version\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = reply_to(c.request);
        if (c.reply.ends_with("\n")) {
            EXPECT_EQ(reply, c.reply);
        } else {
            EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
        }
    }
}

TEST_F(ControlSocket, ASilentClientGetsTheReadErrorAfterThreeSeconds) {
    start_ok();
    auto outcome = run_client("", {"--silent"});
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(*outcome.reply, "{\"error\":\"Could not read local control request\"}\n");
}

TEST_F(ControlSocket, AnotherUserIsClosedWithoutReply) {
    ASSERT_EQ(::geteuid(), 0u) << "switching the client to another user needs root";
    start_ok();
    // Loosened after start so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(m_dir->path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_runtime.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(control_folder().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(socket_file().c_str(), 0777), 0);
    auto outcome = run_client(std::string(REFLEX_STATUS), {"--uid", "65534"});
    EXPECT_FALSE(outcome.reply) << *outcome.reply;
    // The owner is still served.
    EXPECT_TRUE(reply_to(std::string(REFLEX_STATUS)).starts_with("{\"results\":"));
}

TEST_F(ControlSocket, ADeadServersSocketIsReplacedAndALiveOneIsLeftAlone) {
    leave_dead_socket();
    start_ok();
    EXPECT_EQ(mode_of(socket_file()), 0600u);
    EXPECT_TRUE(reply_to(std::string(REFLEX_STATUS)).starts_with("{\"results\":"));

    auto second = start(m_app);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "TALIX control socket is already in use");
    EXPECT_TRUE(reply_to(std::string(REFLEX_STATUS)).starts_with("{\"results\":"));
}

TEST_F(ControlSocket, FoldersAndPathsThatAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
        std::function<void()> check;
    };
    const fs::path elsewhere = m_dir->path() / "elsewhere";
    const Case cases[] = {
        {"runtime folder writable by its group", [&] { ::chmod(m_runtime.c_str(), 0775); }, "Unsafe runtime directory", {}},
        {"runtime folder writable by others", [&] { ::chmod(m_runtime.c_str(), 0757); }, "Unsafe runtime directory", {}},
        {"runtime folder a link",
         [&] {
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, m_dir->path() / "linked-run");
             m_env.set("XDG_RUNTIME_DIR", (m_dir->path() / "linked-run").string());
         },
         "Unsafe runtime directory", {}},
        {"control folder a link to a real folder",
         [&] {
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, control_folder());
         },
         "Unsafe TALIX control directory", {}},
        {"control folder owned by another user",
         [&] {
             fs::create_directory(control_folder());
             ASSERT_EQ(::chown(control_folder().c_str(), 65534, 65534), 0);
         },
         "Unsafe TALIX control directory", {}},
        {"a regular file at the socket path",
         [&] {
             fs::create_directory(control_folder());
             std::ofstream(socket_file()) << "keep";
         },
         "Unsafe control socket path", [&] { EXPECT_TRUE(fs::is_regular_file(socket_file())); }},
        {"a link at the socket path",
         [&] {
             fs::create_directory(control_folder());
             fs::create_symlink(m_dir->path() / "target", socket_file());
         },
         "Unsafe control socket path", [&] { EXPECT_TRUE(fs::is_symlink(socket_file())); }},
        {"no runtime folder named", [&] { m_env.unset("XDG_RUNTIME_DIR"); }, "XDG_RUNTIME_DIR is unavailable", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(control_folder(), ignored);
        fs::remove_all(elsewhere, ignored);
        fs::remove(m_dir->path() / "linked-run", ignored);
        ::chmod(m_runtime.c_str(), 0700);
        m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
        c.prepare();
        auto started = start(m_app);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        if (c.check) c.check();
    }
}

TEST_F(ControlSocket, AcceptedFolderModesAndTheUmask) {
    // Group-readable is fine; the control folder is tightened; the socket is
    // 0600 whatever the file-creation mask.
    ASSERT_EQ(::chmod(m_runtime.c_str(), 0750), 0);
    fs::create_directory(control_folder());
    ASSERT_EQ(::chmod(control_folder().c_str(), 0755), 0);
    const mode_t saved = ::umask(0);
    auto started = start(m_app);
    ::umask(saved);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(mode_of(control_folder()), 0700u);
    EXPECT_EQ(mode_of(socket_file()), 0600u);
}

TEST_F(ControlSocket, AFolderSwappedWhileBindingIsRefused) {
    auto started = start_observed(m_app, [&] {
        fs::rename(control_folder(), m_runtime / "moved");
        fs::create_directory(control_folder());
    });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Control socket directory changed during bind");

    // The next start finds the folder in order and binds.
    start_ok();
}

TEST_F(ControlSocket, SixtyFiveConnectionsAtOnceServeSixtyFourAndCloseOne) {
    start_ok();
    auto ran = talix::test::run_command({"python3", talix::test::in_source_tree("tests/local_control/control_client.py"),
                                         socket_file().string(), "--many", "65"},
                                        std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "closed=1 answered=64\n");
    // The slots are free again afterwards.
    EXPECT_TRUE(reply_to(std::string(REFLEX_STATUS)).starts_with("{\"results\":"));
}

// Regression: 64 connections that sent nothing filled every slot, so each
// talix request was closed unanswered until they timed out. A new connection
// now cuts the oldest one still without a whole line.
TEST_F(ControlSocket, SeventySilentConnectionsLeaveRoomForARequest) {
    start_ok();
    const auto outcome = run_client(std::string(REFLEX_STATUS), {"--idle", "70"});
    ASSERT_TRUE(outcome.reply) << "the request was closed without a reply";
    EXPECT_TRUE(outcome.reply->starts_with("{\"results\":")) << *outcome.reply;
}

TEST_F(ControlSocket, StopEndsASlowConnectionAndLeavesTheFile) {
    start_ok();
    const auto path = socket_file();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The connection's read is cut rather than left to its time-out (which
    // would have answered the read error) and its thread joined.
    stop();
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(path));
    // The next start replaces the file as stale.
    start_ok();
}

}  // namespace socket_test
}  // namespace talix::local_control::test
