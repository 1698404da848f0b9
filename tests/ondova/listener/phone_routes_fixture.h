// The independent phone (tests/support/continuity_phone.py) over the real
// sync routes: a loopback port served through the connection handler, the
// phone run one step at a time against it with its state in the workspace,
// and, for the tests that also drive the desktop's commands, the real
// dispatcher over a command table.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ondova/listener/http_connection.h"
#include "ondova/pairing/fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ondova::listener::testing {

// Serves every connection of a loopback port through the connection
// handler until stopped.
class PhoneLoopback {
public:
    PhoneLoopback() {
        m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_socket.get(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd polled{m_socket.get(), POLLIN, 0};
                if (::poll(&polled, 1, 100) <= 0) continue;
                UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.get() >= 0)
                    (void)handle_ondova_http_stream(std::move(connection), pairing::testing::ready_server());
            }
        });
    }
    ~PhoneLoopback() {
        m_stop = true;
        m_thread.join();
    }
    PhoneLoopback(const PhoneLoopback&) = delete;
    PhoneLoopback& operator=(const PhoneLoopback&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A paired-workspace test with the phone's loopback server and its state
// file.
class PhoneRoutesTest : public pairing::testing::PairingWorkspaceTest {
protected:
    void SetUp() override {
        PairingWorkspaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_state = (m_dir->path() / "phone-state.json").string();
    }

    // One step of the phone against `port` (this test's server when 0); its
    // printed document.
    json::Value phone(std::vector<std::string> args, std::uint16_t port = 0) {
        return phone_as(m_state, std::move(args), port);
    }
    // The same for the phone whose state is kept in `state` (another
    // paired phone). Any thread.
    json::Value phone_as(const std::string& state, std::vector<std::string> args, std::uint16_t port = 0) {
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/support/continuity_phone.py"),
                                         std::to_string(port ? port : m_server.port()), state};
        argv.insert(argv.end(), args.begin(), args.end());
        auto printed = talix::test::run_checked(argv, std::chrono::seconds(60));
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return json::Value();
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        return parsed ? *parsed : json::Value();
    }

    PhoneLoopback m_server;
    std::string m_state;
};

// The phone over the routes and the desktop's commands through the real
// dispatcher, as the page calls them.
class PhoneCommandsTest : public PhoneRoutesTest {
protected:
    // Sets up the workspace, then the dispatcher over `table`.
    void set_up_with(dispatcher::CommandTable table) {
        PhoneRoutesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto created = dispatcher::Dispatcher::create({std::move(table)}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        PhoneRoutesTest::TearDown();
    }

    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 2}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::ondova::listener::testing
