#include "shell/single_instance.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace talix::shell {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// The first address of `host`:`port` that accepts a bind and listen, as a
// close-on-exec socket; an invalid UniqueFd when none does.
UniqueFd bind_listener(std::string_view host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    if (::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found) != 0) return {};
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* at = list.get(); at != nullptr; at = at->ai_next) {
        UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (!fd) continue;
        // The usual listener setting: a port left in TIME_WAIT by an earlier
        // run does not block the next one, while a live listener still does.
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0) continue;
        if (::listen(fd.get(), 128) != 0) continue;
        return fd;
    }
    return {};
}

// The fixed port, unless a test named another (TEST_GUARD_PORT_VARIABLE).
std::uint16_t guard_port() {
    const char* value = std::getenv(std::string(TEST_GUARD_PORT_VARIABLE).c_str());
    if (value == nullptr) return SINGLE_INSTANCE_GUARD_PORT;
    const std::string_view text(value);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return SINGLE_INSTANCE_GUARD_PORT;
    return static_cast<std::uint16_t>(port);
}

GuardSlot& process_guard_slot() {
    static GuardSlot slot;
    return slot;
}

}  // namespace

GuardSlot::~GuardSlot() {
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

Result<void> GuardSlot::acquire(std::string_view host, std::uint16_t port) {
    if (held()) return {};

    UniqueFd listener = bind_listener(host, port);
    if (!listener) return fail(std::string(GUARD_BIND_FAILED));

    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(std::string(GUARD_CONFIGURE_FAILED));

    int expected = -1;
    if (!m_fd.compare_exchange_strong(expected, listener.get(), std::memory_order_acq_rel))
        return fail(std::string(GUARD_ACQUIRED_CONCURRENTLY));  // `listener` closes here
    (void)listener.release();
    return {};
}

Result<void> acquire_talix_desktop_single_instance_guard() {
    return process_guard_slot().acquire(SINGLE_INSTANCE_GUARD_HOST, guard_port());
}

bool holds_talix_desktop_single_instance_guard() noexcept { return process_guard_slot().held(); }

}  // namespace talix::shell
