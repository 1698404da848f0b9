// A loopback listener that takes one HTTP request, keeps its body and
// answers a short, complete OpenAI chat stream: how a benchmark learns the
// exact body the product sends, to post the same bytes with a plain client.
// Header only; the listener serves one connection on its own thread, and
// body() waits for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>

#include "keyring_bench.h"
#include "loopback_listen.h"

namespace talix::bench {

class RequestBodyRecorder {
public:
    RequestBodyRecorder() {
        m_socket = listen_on_loopback(1, m_port);
        if (m_socket < 0) die("recorder socket");
        m_thread = std::thread([this] { serve(); });
    }
    RequestBodyRecorder(const RequestBodyRecorder&) = delete;
    RequestBodyRecorder& operator=(const RequestBodyRecorder&) = delete;
    ~RequestBodyRecorder() {
        if (m_thread.joinable()) m_thread.join();
        ::close(m_socket);
    }

    // "http://127.0.0.1:<port>/v1": the OpenAI-style base URL.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }
    // The recorded body, once the one request has been answered.
    std::string body() {
        if (m_thread.joinable()) m_thread.join();
        return m_body;
    }

private:
    void serve() {
        const int peer = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string request;
        char buffer[16384];
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            const ssize_t got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            const auto head_end = request.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                std::string head = request.substr(0, head_end);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                const auto at = head.find("content-length:");
                if (at == std::string::npos) die("recorded request has no length");
                wanted = head_end + 4 + std::stoul(head.substr(at + 15));
            }
        }
        m_body = request.substr(request.find("\r\n\r\n") + 4);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
            "data: [DONE]\n\n";
        if (::write(peer, reply.data(), reply.size()) < 0) die("recorder reply");
        ::close(peer);
    }

    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_body;
};

}  // namespace talix::bench
