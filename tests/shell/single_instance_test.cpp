// The single-instance guard's set-once slot on ephemeral loopback ports (the
// process-wide guard on the fixed port is the same code with 1457).
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/port_squatter.h"

namespace talix::shell {
namespace single_instance_test {

constexpr const char* LOOPBACK = "127.0.0.1";

std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

// A socket of another owner bound to an ephemeral loopback port, listening or not.
UniqueFd occupy_port(bool listening) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (listening && ::listen(fd.get(), 4) != 0) return {};
    return fd;
}

bool connects_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(GuardSlot, HoldsANonBlockingCloseOnExecListener) {
    GuardSlot slot;
    EXPECT_FALSE(slot.held());
    EXPECT_EQ(slot.descriptor(), -1);

    auto acquired = slot.acquire(LOOPBACK, 0);
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    ASSERT_TRUE(slot.held());
    const int fd = slot.descriptor();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // A child process must not inherit the guard and keep the port after we exit.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int listening = 0;
    socklen_t size = sizeof listening;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1);
    const std::uint16_t port = local_port(fd);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(connects_to(port));
}

TEST(GuardSlot, SecondAcquireSucceedsWithoutBindingAgain) {
    GuardSlot slot;
    ASSERT_TRUE(slot.acquire(LOOPBACK, 0).has_value());
    const int first = slot.descriptor();
    const std::uint16_t port = local_port(first);

    // Both ports are taken (one by the slot itself, one by another socket), so
    // any attempt to bind again would fail.
    UniqueFd other = occupy_port(true);
    ASSERT_TRUE(other);
    for (const std::uint16_t again : {port, local_port(other.get())}) {
        SCOPED_TRACE(again);
        auto result = slot.acquire(LOOPBACK, again);
        EXPECT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(slot.descriptor(), first);
        EXPECT_EQ(local_port(slot.descriptor()), port);
    }
}

TEST(GuardSlot, PortHeldByAnotherSocketFailsWithTheBindText) {
    struct Row {
        const char* name;
        bool listening;
    };
    const Row rows[] = {
        {"another process listens on the port", true},
        {"another socket is bound to the port without listening", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd other = occupy_port(row.listening);
        ASSERT_TRUE(other);
        const std::uint16_t port = local_port(other.get());

        GuardSlot slot;
        auto result = slot.acquire(LOOPBACK, port);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), GUARD_BIND_FAILED);
        EXPECT_FALSE(slot.held());

        // Once the other socket is gone the same slot takes the port: the
        // failure was the occupation, and it left the slot usable.
        other.reset();
        auto retried = slot.acquire(LOOPBACK, port);
        ASSERT_TRUE(retried.has_value()) << retried.error();
        EXPECT_EQ(local_port(slot.descriptor()), port);
    }
}

TEST(GuardSlot, RacingAcquiresKeepExactlyOneListener) {
    constexpr int THREADS = 8;
    GuardSlot slot;
    std::barrier start(THREADS);
    std::vector<Result<void>> results(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = slot.acquire(LOOPBACK, 0);
            });
        }
    }
    ASSERT_TRUE(slot.held());
    for (int i = 0; i < THREADS; ++i) {
        SCOPED_TRACE(i);
        // A caller either found the slot filled (success) or lost the race
        // after binding its own listener, which it closed.
        if (!results[i]) {
            EXPECT_EQ(results[i].error(), GUARD_ACQUIRED_CONCURRENTLY);
        }
    }
    EXPECT_TRUE(connects_to(local_port(slot.descriptor())));
}

// Regression: a program of another user holding the guard's port made
// start-up stop with "close the other TALIX OS process" although none ran.
// Such a holder now gives way to the user's own session name; one of this
// user still refuses, as before.
TEST(GuardSlot, APortHeldByAnotherUserGivesWayToTheSessionName) {
    auto squatter = test::PortSquatter::start(LOOPBACK, 0);
    if (!squatter) GTEST_SKIP() << squatter.error();
    const std::uint16_t port = squatter->port();
    EXPECT_EQ(loopback_port_holder(port), PortHolder::other_user);
    struct Row {
        const char* name;
        bool session_name_owned;
        std::optional<GuardKind> kind;
        std::string_view error;
    };
    const Row rows[] = {
        {"with the session name", true, GuardKind::session_name, {}},
        {"without a session bus", false, std::nullopt, GUARD_PORT_HELD_WITHOUT_SESSION},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GuardSlot slot;
        const auto acquired = acquire_single_instance_guard_at(slot, LOOPBACK, port, row.session_name_owned);
        if (row.kind) {
            ASSERT_TRUE(acquired) << acquired.error();
            EXPECT_EQ(*acquired, *row.kind);
        } else {
            ASSERT_FALSE(acquired);
            EXPECT_EQ(acquired.error(), row.error);
        }
        EXPECT_FALSE(slot.held());
    }
    EXPECT_EQ(squatter->reports(), "");

    // A holder of this user's own is another TALIX OS as far as the guard
    // can tell: the refusal stands, session name or not.
    UniqueFd own = occupy_port(true);
    ASSERT_TRUE(own);
    const std::uint16_t own_port = local_port(own.get());
    EXPECT_EQ(loopback_port_holder(own_port), PortHolder::this_user);
    GuardSlot slot;
    const auto refused = acquire_single_instance_guard_at(slot, LOOPBACK, own_port, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), GUARD_BIND_FAILED);
    // A free port is simply taken.
    own.reset();
    const auto taken = acquire_single_instance_guard_at(slot, LOOPBACK, own_port, true);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, GuardKind::port);
    EXPECT_EQ(loopback_port_holder(own_port), PortHolder::this_user);
}

}  // namespace single_instance_test
}  // namespace talix::shell
