#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace talix::test {

namespace {

// Brings up the loopback interface of the calling thread's network; the
// kernel gives it 127.0.0.1 and ::1 as it comes up.
Result<void> bring_up_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("could not open a socket: {}", std::strerror(errno)));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    ::close(fd);
    if (!up) return fail(fmt::format("could not bring up the loopback interface: {}", std::strerror(error)));
    return {};
}

}  // namespace

Result<std::unique_ptr<PrivateNetwork>> PrivateNetwork::enter() {
    const int outer = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outer < 0) return fail(fmt::format("could not open this thread's network: {}", std::strerror(errno)));
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        ::close(outer);
        return fail(fmt::format("could not make a network namespace: {}", std::strerror(error)));
    }
    std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(outer));
    TRY(bring_up_loopback());  // on failure the destructor moves the thread back
    return network;
}

Result<int> PrivateNetwork::listen_outside(std::uint16_t port) const {
    const int inner = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (inner < 0) return fail(fmt::format("could not open this thread's network: {}", std::strerror(errno)));
    if (::setns(m_outer, CLONE_NEWNET) != 0) {
        const int error = errno;
        ::close(inner);
        return fail(fmt::format("could not enter the outer network: {}", std::strerror(error)));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    const bool back = ::setns(inner, CLONE_NEWNET) == 0;
    ::close(inner);
    if (!back) std::abort();  // see the destructor
    if (fd < 0) return fail(fmt::format("could not listen on 127.0.0.1:{} outside: {}", port, std::strerror(error)));
    return fd;
}

PrivateNetwork::~PrivateNetwork() {
    // A thread that cannot go back would run every later test in a network
    // with nothing in it: stop here instead.
    if (::setns(m_outer, CLONE_NEWNET) != 0) std::abort();
    ::close(m_outer);
}

}  // namespace talix::test
