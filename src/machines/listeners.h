// The listening TCP sockets of this computer, read once per discovery run
// from the kernel's socket tables or, failing those, from `ss` or `netstat`
// through the probe, and the one question discovery asks of them: does the
// loopback interface reach a given port. Pure apart from the probe's calls;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machines/local_machine.h"

namespace talix::machines::local_machine {

struct Listener {
    std::string host;  // as the source wrote it: 0.0.0.0, ::, 127.0.0.53%lo, …
    std::uint16_t port = 0;
    bool operator==(const Listener&) const = default;
};

struct ListenerScan {
    std::vector<Listener> listeners;
    // "/proc/net/tcp", "/proc/net/tcp6", "/proc/net/tcp + /proc/net/tcp6",
    // "ss -H -ltn", "netstat -ano -p tcp" or "no listener source available".
    std::string source;
};

// The tables first, then `ss`, then `netstat`, each only while nothing was
// found; the source names the last one that gave output.
[[nodiscard]] ListenerScan read_listeners(const LocalProbe& probe);

// The sockets in state 0A of a /proc/net/tcp or tcp6 table. IPv4 addresses
// are written in dotted decimal, IPv6 ones in compressed text form ("::",
// "::1", "fe80::1"), an IPv4-mapped one as its IPv4 address.
[[nodiscard]] std::vector<Listener> parse_proc_net_tcp(std::string_view text);
[[nodiscard]] std::vector<Listener> parse_ss_listeners(std::string_view text);
[[nodiscard]] std::vector<Listener> parse_netstat_listeners(std::string_view text);

// "[host]:port" or "host:port" (split at the last ":"); the port decimal,
// 0 accepted.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> split_address_port(std::string_view text);

// Some listener at `port` bound to "*", "::", "::1", "0.0.0.0" or "127.0.0.1".
[[nodiscard]] bool is_reachable_on_loopback(const std::vector<Listener>& listeners, std::uint16_t port);

}  // namespace talix::machines::local_machine
