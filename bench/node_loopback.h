// The node-agent API benchmarks' loopback: an ephemeral port served through
// the listener's connection handler, and one bearer-keyed request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "loopback_server.h"

namespace talix::bench {

// Serves every connection of an ephemeral loopback port through the
// listener's connection handler, one thread per connection as the listener
// does; the handler is told the port bound.
class Loopback : public LoopbackServer {
public:
    Loopback()
        : LoopbackServer(Connections::thread_each, [](std::uint16_t port) {
              ondova::listener::OndovaPairingServerInfo server;
              server.bind_host = "127.0.0.1";
              server.port = port;
              return server;
          }) {}
};

// One request; the reply's status, -1 when none came.
inline int exchange(std::uint16_t port, const std::string& request) {
    const auto reply = send_over_loopback(port, request);
    return reply && reply->size() >= 12 ? std::stoi(reply->substr(9, 3)) : -1;
}

inline std::string request(const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace talix::bench
