// VethNetwork: a veth pair inside a network namespace the test made itself
// (both ends inside it, nothing joined to the machine's own interfaces),
// 10.77.0.1/24 on one end with a default route through it, and extra local
// addresses whose listeners play the hosts that answer. Every network scan
// of the tests runs inside one, so no probe ever leaves it. Threads and
// children started afterwards from the thread share it. Create and drop it
// on the same thread.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/private_network.h"

namespace talix::test {

class VethNetwork {
public:
    static constexpr const char* OWN_END = "scanv0";
    static constexpr const char* PEER_END = "scanv1";

    // `extra` are further local addresses on the own end ("10.77.0.20").
    [[nodiscard]] static Result<std::unique_ptr<VethNetwork>> enter(const std::vector<std::string>& extra) {
        auto network = TRY(PrivateNetwork::enter());
        std::unique_ptr<VethNetwork> out(new VethNetwork(std::move(network)));
        TRY(build(extra));
        return out;
    }

    // The same in the namespace the thread is in, which the caller made
    // (a window test's harness network); refuses any other.
    [[nodiscard]] static Result<std::unique_ptr<VethNetwork>> build_here(const std::vector<std::string>& extra) {
        if (interfaces() != std::set<std::string>{"lo"})
            return fail("the thread's network is not a fresh namespace of the test's own");
        std::unique_ptr<VethNetwork> out(new VethNetwork(nullptr));
        TRY(build(extra));
        return out;
    }

    // The interfaces the thread sees: the guard that no scan can leave.
    [[nodiscard]] static std::set<std::string> interfaces() {
        std::set<std::string> names;
        if (struct if_nameindex* list = ::if_nameindex()) {
            for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) names.insert(entry->if_name);
            ::if_freenameindex(list);
        }
        return names;
    }
    [[nodiscard]] static bool is_sealed() {
        return interfaces() == std::set<std::string>{"lo", OWN_END, PEER_END};
    }

    // A TCP listener on address:port, closed with the network.
    [[nodiscard]] Result<void> listen(const std::string& address, std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket failed");
        m_listeners.push_back(fd);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) return fail("bad address " + address);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd, 64) != 0)
            return fail("could not listen on " + address + ":" + std::to_string(port) + ": " +
                        process::os_error_text(errno));
        return {};
    }

    ~VethNetwork() {
        for (const int fd : m_listeners) ::close(fd);
    }

private:
    explicit VethNetwork(std::unique_ptr<PrivateNetwork> network) : m_network(std::move(network)) {}

    static Result<void> build(const std::vector<std::string>& extra) {
        TRY(ip({"link", "add", OWN_END, "type", "veth", "peer", "name", PEER_END}));
        TRY(ip({"link", "set", OWN_END, "up"}));
        TRY(ip({"link", "set", PEER_END, "up"}));
        TRY(ip({"addr", "add", "10.77.0.1/24", "dev", OWN_END}));
        for (const auto& address : extra) TRY(ip({"addr", "add", address + "/24", "dev", OWN_END}));
        TRY(ip({"route", "add", "default", "via", "10.77.0.254", "dev", OWN_END}));
        return {};
    }

    static Result<void> ip(std::initializer_list<std::string_view> arguments) {
        process::Command command("/usr/sbin/ip");
        if (::access("/usr/sbin/ip", X_OK) != 0) command = process::Command("/sbin/ip");
        command.args(arguments);
        command.set_stdin(process::Stdio::null());
        process::CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto ran = TRY(process::run_captured(command, limits));
        if (!ran.status.success()) return fail("ip failed: " + ran.stderr_bytes);
        return {};
    }

    std::unique_ptr<PrivateNetwork> m_network;
    std::vector<int> m_listeners;
};

}  // namespace talix::test
