#include "ondova/listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "ondova/listener/intake.h"
#include "ondova/listener/readiness.h"

namespace talix::ondova::listener {

namespace {

using SharedRecord = SharedServerInfo;

// ONDOVA_PAIRING_SERVER: set at most once, never reset.
std::mutex g_cell_mutex;
// Held by a first start from its bind to its publish, so a second first call
// (the interface asking while start-up is still probing) waits for that
// record instead of binding a second listener on another port and racing it
// to the publish. Released before the refresh.
std::mutex g_start_mutex;
std::shared_ptr<SharedRecord> g_record;

constexpr int BACKLOG = 128;

std::shared_ptr<SharedRecord> published_record() {
    std::lock_guard lock(g_cell_mutex);
    return g_record;
}

struct BoundAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The bind host as a socket address with `port`; none when the text is not
// a literal IPv4 or IPv6 address.
std::optional<BoundAddress> literal_address(const std::string& host, std::uint16_t port) {
    BoundAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    address.storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// A listening socket, or the errno of the failing step.
std::variant<UniqueFd, int> bind_listener(const BoundAddress& address) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.storage.ss_family == AF_INET6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return errno;
    if (::listen(fd.get(), BACKLOG) != 0) return errno;
    return fd;
}

std::string bind_host_setting() {
    const char* value = std::getenv(std::string(BIND_HOST_VARIABLE).c_str());
    if (value == nullptr || !unicode::is_valid_utf8(value)) return "127.0.0.1";
    const std::string_view trimmed = unicode::trim_whitespace(value);
    return trimmed.empty() ? std::string("127.0.0.1") : std::string(trimmed);
}

// The bound address as (IP text, port).
Result<std::pair<std::string, std::uint16_t>> local_address(const UniqueFd& fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return fail(std::strerror(errno));
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::pair{std::string(text), ntohs(v4->sin_port)};
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::pair{std::string(text), ntohs(v6->sin6_port)};
}

}  // namespace

Result<OndovaPairingServerInfo> ensure_ondova_pairing_server() {
    if (published_record()) return ondova_pairing_server_snapshot();
    std::unique_lock starting(g_start_mutex);
    if (published_record()) {
        starting.unlock();
        return ondova_pairing_server_snapshot();
    }

    const std::string host = bind_host_setting();
    const auto preferred = literal_address(host, CONTINUITY_PORT);
    if (!preferred) return fail(std::string(BIND_HOST_NOT_LITERAL));
    auto bound = bind_listener(*preferred);
    if (std::holds_alternative<int>(bound)) bound = bind_listener(*literal_address(host, 0));
    if (const int* error = std::get_if<int>(&bound)) {
        return fail("transport_repair_required: unable to start continuity listener on " + host + ": " +
                    std::strerror(*error));
    }
    UniqueFd listener = std::move(std::get<UniqueFd>(bound));
    const auto [ip, port] = TRY(local_address(listener));

    const OndovaPairingServerInfo first = build_ondova_pairing_server_info_for_address(ip, port, false);
    auto record = std::make_shared<SharedRecord>(first);
    bool lost_race = false;
    {
        std::lock_guard lock(g_cell_mutex);
        lost_race = g_record != nullptr;
        if (!lost_race) g_record = record;
    }
    // Another first call won: this listener closes as it goes out of scope.
    if (lost_race) return ondova_pairing_server_snapshot();
    try {
        std::thread([listener = std::move(listener), record]() mutable {
            set_current_thread_name("continuity-accept");
            run_ondova_intake(std::move(listener), std::move(record));
        }).detach();
    } catch (const std::system_error& error) {
        // The record stays published; its listener closed with the closure,
        // so connections are refused rather than left hanging.
        return fail(std::string("transport_repair_required: unable to start continuity listener thread: ") +
                    error.what());
    }
    starting.unlock();
    auto refreshed = refresh_ondova_pairing_server_info();
    if (!refreshed) return first;
    return std::move(*refreshed);
}

void start_ondova_pairing_server_in_background() {
    try {
        std::thread([] {
            set_current_thread_name("continuity-start");
            (void)ensure_ondova_pairing_server();
        }).detach();
    } catch (const std::system_error&) {
        // The listener then starts with the first command that needs it.
    }
}

Result<OndovaPairingServerInfo> ondova_pairing_server_snapshot() {
    auto record = published_record();
    if (!record) return fail("transport_state_unavailable: pairing server was not initialized");
    return record->with_locked(RECORD_LOCK_POISONED, [](OndovaPairingServerInfo& info) { return info; });
}

bool ondova_pairing_server_published() { return published_record() != nullptr; }

Result<void> replace_ondova_pairing_server_info(const OndovaPairingServerInfo& info) {
    auto record = published_record();
    if (!record) return fail("transport_state_unavailable: pairing server was not initialized");
    return record->with_locked(RECORD_LOCK_POISONED, [&](OndovaPairingServerInfo& published) { published = info; });
}

std::size_t active_ondova_connections() { return ondova_intake_connections(); }

}  // namespace talix::ondova::listener
