#include "shell/single_instance.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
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

std::atomic<bool> g_session_name_guard{false};

// The uids of the sockets whose local port is `port` in one /proc/net/tcp*
// table (columns: sl, local address:port in hex, remote, state, queues,
// timer, retransmits, uid, ...).
void collect_port_uids(const char* table, std::uint16_t port, std::vector<uid_t>& uids) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned local_port = 0;
        const char* begin = local.data() + colon + 1;
        const char* end = local.data() + local.size();
        const auto [stop, error] = std::from_chars(begin, end, local_port, 16);
        if (error != std::errc() || stop != end || local_port != port) continue;
        uids.push_back(static_cast<uid_t>(uid));
    }
}

// Whether the default application owns its name on a session bus.
bool default_application_owns_session_name() {
    GApplication* application = g_application_get_default();
    return application != nullptr && g_application_get_is_registered(application) &&
           !g_application_get_is_remote(application) && g_application_get_dbus_connection(application) != nullptr;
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

PortHolder loopback_port_holder(std::uint16_t port) {
    std::vector<uid_t> uids;
    collect_port_uids("/proc/net/tcp", port, uids);
    collect_port_uids("/proc/net/tcp6", port, uids);
    if (uids.empty()) return PortHolder::unknown;
    const uid_t self = ::getuid();
    for (const uid_t uid : uids)
        if (uid == self) return PortHolder::this_user;
    return PortHolder::other_user;
}

Result<GuardKind> acquire_single_instance_guard_at(GuardSlot& slot, std::string_view host, std::uint16_t port,
                                                   bool session_name_owned) {
    auto acquired = slot.acquire(host, port);
    if (acquired) return GuardKind::port;
    if (acquired.error() != GUARD_BIND_FAILED) return fail(std::move(acquired).error());
    // Another user's program cannot be a TALIX OS of this user, so it says
    // nothing about whether one runs; this user's session name does.
    if (loopback_port_holder(port) != PortHolder::other_user) return fail(std::move(acquired).error());
    if (!session_name_owned) return fail(std::string(GUARD_PORT_HELD_WITHOUT_SESSION));
    return GuardKind::session_name;
}

Result<void> acquire_talix_desktop_single_instance_guard() {
    if (holds_talix_desktop_single_instance_guard()) return {};
    auto attempt = [] {
        return acquire_single_instance_guard_at(process_guard_slot(), SINGLE_INSTANCE_GUARD_HOST, guard_port(),
                                                default_application_owns_session_name());
    };
    auto acquired = attempt();
    // The instance this one waited for has let go of its session name and
    // holds the port only for the last moments of its exit.
    if (!acquired && acquired.error() == GUARD_BIND_FAILED && PREVIOUS_INSTANCE_ENDED.load()) {
        const auto deadline = std::chrono::steady_clock::now() + PREVIOUS_INSTANCE_PORT_WAIT;
        while (!acquired && acquired.error() == GUARD_BIND_FAILED && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            acquired = attempt();
        }
    }
    const auto kind = TRY(std::move(acquired));
    if (kind == GuardKind::session_name) {
        g_session_name_guard.store(true);
        std::fprintf(stderr, "%s\n", std::string(GUARD_PORT_HELD_BY_ANOTHER_PROGRAM).c_str());
    }
    return {};
}

bool holds_talix_desktop_single_instance_guard() noexcept {
    return process_guard_slot().held() || g_session_name_guard.load();
}

}  // namespace talix::shell
