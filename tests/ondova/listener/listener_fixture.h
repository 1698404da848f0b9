// A continuity listener test in a network of its own: a real workspace with
// its installation identity (seed in a private gnome-keyring), the scripted
// `tailscale` stand-in on PATH, and on demand a private LAN address
// (10.213.0.1 on a veth pair inside the namespace, with a default route so
// the LAN probe finds it) and a TLS front with a throwaway CA forwarding to
// a loopback port. Every program runs its cases one process each: the
// listener is process-wide and set once.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/keyring_suite.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::listener::testing {

inline constexpr const char* LAN_IP = "10.213.0.1";

// A whole HTTP exchange over plain TCP: the raw reply, empty when the
// server closed without answering. With `close_after` the sending side is
// ended once the request is out, as a peer that has nothing more to send.
inline std::string raw_exchange(const std::string& ip, std::uint16_t port, const std::string& request,
                                bool close_after = false) {
    const bool v6 = ip.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return "<connect failed>";
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // a refused request may be closed while it is still being sent
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close_after) ::shutdown(fd.get(), SHUT_WR);
    std::string reply;
    char chunk[4096];
    for (;;) {
        pollfd polled{fd.get(), POLLIN, 0};
        if (::poll(&polled, 1, 30'000) <= 0) return reply + "<no end>";
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return reply;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

inline std::string get(const std::string& ip, std::uint16_t port, const std::string& path,
                       const std::string& method = "GET") {
    return raw_exchange(ip, port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline int status_of(const std::string& reply) {
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return -1;
    return std::stoi(reply.substr(9, 3));
}

inline std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class ListenerFixture : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto network = test::PrivateNetwork::enter();
        ASSERT_TRUE(network) << network.error();
        m_network = std::move(*network);
        auto dir = test::TempDir::create("talix-continuity");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        for (const char* name : {"TALIX_CONTINUITY_BIND_HOST", "TALIX_CONTINUITY_LAN_HTTPS_URLS",
                                 "TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "TALIX_CONTINUITY_CA_FILE"})
            m_env.unset(name);
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        identity::OsOndovaSigningKeyStore store;
        auto made = identity::ensure_ondova_installation_identity_with_store(*database, store);
        ASSERT_TRUE(made) << made.error();
        m_identity = *made;
        auto standin = test::TailscaleStandin::install();
        ASSERT_TRUE(standin) << standin.error();
        m_tailscale = std::move(*standin);
        // Logged out unless a case says otherwise.
        m_tailscale->set_output("status", test::tailscale_status_json("NeedsLogin", "", {}));
    }

    void TearDown() override {
        m_front.reset();
        m_tailscale.reset();
    }

    // 10.213.0.1/24 on one end of a veth pair whose both ends stay in this
    // namespace; the default route points into it, so nothing can leave.
    void add_private_lan() {
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "add", "tlx0", "type", "veth", "peer", "name", "tlx1"},
                 {"ip", "addr", "add", std::string(LAN_IP) + "/24", "dev", "tlx0"},
                 {"ip", "link", "set", "tlx0", "up"},
                 {"ip", "link", "set", "tlx1", "up"},
                 {"ip", "route", "add", "default", "via", "10.213.0.2", "dev", "tlx0"}}) {
            auto done = test::run_checked(command);
            ASSERT_TRUE(done) << done.error();
        }
    }

    // HTTPS on (LAN_IP, port) forwarding to 127.0.0.1:target; the CA is
    // trusted through the continuity CA setting.
    void start_front(std::uint16_t port, std::uint16_t target) {
        if (!m_certificates) {
            auto certificates = test::make_test_certificates(*m_dir, std::string("IP:") + LAN_IP);
            ASSERT_TRUE(certificates) << certificates.error();
            m_certificates = *certificates;
            m_env.set("TALIX_CONTINUITY_CA_FILE", m_certificates->ca_file.string());
        }
        auto pipe = test::Pipe::create();
        ASSERT_TRUE(pipe) << pipe.error();
        test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", test::in_source_tree("tests/support/tls_front.py"), LAN_IP, std::to_string(port),
                        m_certificates->cert_file.string(), m_certificates->key_file.string(), "127.0.0.1",
                        std::to_string(target)};
        options.stdout_fd = pipe->write;
        options.stderr_fd = test::SpawnOptions::INHERIT;
        auto front = test::ChildProcess::spawn(options);
        ASSERT_TRUE(front) << front.error();
        pipe->close_write();
        m_front = std::make_unique<test::ChildProcess>(std::move(*front));
        std::string line;
        while (!line.ends_with('\n')) {
            auto ready = test::wait_readable(pipe->read, std::chrono::seconds(30), "the TLS front");
            ASSERT_TRUE(ready) << ready.error();
            char chunk[16];
            const ssize_t n = ::read(pipe->read, chunk, sizeof chunk);
            ASSERT_GT(n, 0) << "the TLS front ended before it was ready";
            line.append(chunk, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(line, "ready\n");
    }

    void sign_in(std::int64_t account_id) {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto signed_in = test::sign_in_workspace_account(*database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    std::unique_ptr<test::PrivateNetwork> m_network;
    std::optional<test::TempDir> m_dir;
    std::filesystem::path m_root;
    test::ScopedEnv m_env;
    identity::OndovaInstallationIdentity m_identity;
    std::unique_ptr<test::TailscaleStandin> m_tailscale;
    std::optional<test::TestCertificates> m_certificates;
    std::unique_ptr<test::ChildProcess> m_front;
};

}  // namespace talix::ondova::listener::testing
