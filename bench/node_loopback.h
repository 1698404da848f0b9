// The node-agent API benchmarks' loopback: an ephemeral port served through
// the listener's connection handler, and one bearer-keyed request at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "keyring_bench.h"
#include "ondova/listener/http_connection.h"

namespace talix::bench {

// Serves every connection of an ephemeral loopback port through the
// listener's connection handler, one thread per connection as the listener
// does.
class Loopback {
public:
    Loopback() {
        m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket.get(), 64) != 0)
            bench::die("loopback listener");
        socklen_t length = sizeof address;
        ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_server.bind_host = "127.0.0.1";
        m_server.port = m_port;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd polled{m_socket.get(), POLLIN, 0};
                if (::poll(&polled, 1, 100) <= 0) continue;
                UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.get() < 0) continue;
                std::thread([fd = std::move(connection), server = m_server]() mutable {
                    (void)ondova::listener::handle_ondova_http_stream(std::move(fd), server);
                }).detach();
            }
        });
    }
    ~Loopback() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
    ondova::listener::OndovaPairingServerInfo m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One request; the reply's status, -1 when none came.
inline int exchange(std::uint16_t port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return -1;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : -1;
}

inline std::string request(const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace talix::bench
