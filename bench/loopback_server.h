// The benchmarks' HTTP loopback: an ephemeral port on 127.0.0.1 whose
// connections the listener's connection handler serves, and one request per
// connection from the benchmark's side. Header only, for benchmarks that
// link the listener library; the server accepts on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "keyring_bench.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/server_info.h"

namespace talix::bench {

class LoopbackServer {
public:
    // How accepted connections are served: one after another on the accept
    // thread, or each on a thread of its own as the listener does.
    enum class Connections { in_turn, thread_each };
    using ServerFor = std::function<ondova::listener::OndovaPairingServerInfo(std::uint16_t port)>;

    // `server_for` gives the listener record the handler is handed, from the
    // port bound.
    LoopbackServer(Connections connections, const ServerFor& server_for) {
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
        m_thread = std::thread([this, connections, server = server_for(m_port)] {
            while (!m_stop) {
                pollfd polled{m_socket.get(), POLLIN, 0};
                if (::poll(&polled, 1, 100) <= 0) continue;
                UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.get() < 0) continue;
                if (connections == Connections::in_turn) {
                    (void)ondova::listener::handle_ondova_http_stream(std::move(connection), server);
                    continue;
                }
                std::thread([fd = std::move(connection), server]() mutable {
                    (void)ondova::listener::handle_ondova_http_stream(std::move(fd), server);
                }).detach();
            }
        });
    }
    ~LoopbackServer() {
        m_stop = true;
        m_thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends the request on a new connection to the port and reads until the
// server closes it; the reply, none when the connection or the send failed.
inline std::optional<std::string> send_over_loopback(std::uint16_t port, std::string_view request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    while (!request.empty()) {
        const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return reply;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace talix::bench
