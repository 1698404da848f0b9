#include "providers/oauth/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "providers/oauth/callback_url.h"
#include "providers/oauth/system_error.h"

namespace talix::providers::oauth {

namespace {

constexpr auto ACCEPT_POLL = std::chrono::milliseconds(20);
constexpr auto REPLACED_PAUSE = std::chrono::milliseconds(30);
constexpr auto REBIND_PAUSE = std::chrono::milliseconds(20);
// How long a replacement waits for the replaced listener to close its
// sockets. Its thread looks at the stop flag every 20 ms, but on a busy
// machine it may not run for a while: a fixed five tries (130 ms) failed the
// new attempt with "port unavailable" whenever it ran late.
constexpr auto REPLACED_WAIT = OAUTH_LISTENER_CLOSE_WAIT;
constexpr int BACKLOG = 128;
constexpr std::string_view HOLDER_HINT = " The holding process could not be identified automatically.";

struct Handlers {
    OAuthCallbackHandler on_callback;
    OAuthCallbackHandler on_complete;
};

struct BindFailure {
    LoopbackAddress address;
    int error = 0;
};

// One listening socket on `address`, or the errno of the failing step.
std::variant<UniqueFd, int> bind_one(const LoopbackAddress& address) {
    const int family = address.ipv6 ? AF_INET6 : AF_INET;
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno;
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
    if (address.ipv6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return errno;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return errno;
    if (listen(fd.get(), BACKLOG) != 0) return errno;
    return fd;
}

std::string bind_failure_message(std::uint16_t port, const BindFailure& failure) {
    const std::string p = std::to_string(port);
    if (failure.error == EADDRINUSE) {
        return "OAuth callback port " + p + " is unavailable because another process is using it at " +
               failure.address.to_string() + "." + std::string(HOLDER_HINT) + " Close that process or free port " + p +
               ", then choose Retry port. System detail: " + system_error(failure.error);
    }
    return "TALIX could not reserve OAuth callback port " + p + " at " + failure.address.to_string() + "." +
           std::string(HOLDER_HINT) + " Check local network permissions, then choose Retry port. System detail: " +
           system_error(failure.error);
}

void serve_connection(UniqueFd connection, const ProviderOAuthPendingSecret& pending,
                      const OAuthCallbackListenerRegistration& registration, const Handlers& handlers) {
    handle_oauth_callback_stream(connection.get(), pending, registration, handlers.on_callback, handlers.on_complete);
}

void serve_oauth_callback_listener(UniqueFd socket, std::uint16_t port, ProviderOAuthPendingSecret pending,
                                   OAuthCallbackListenerRegistration registration,
                                   std::shared_ptr<const Handlers> handlers) {
    set_current_thread_name("oauth-callback-listener");
    auto active = std::make_shared<std::atomic<int>>(0);
    while (!registration.stop_requested->load()) {
        if (now_epoch_millis() >= registration.expires_at_epoch_ms) break;
        const int accepted = accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
                std::this_thread::sleep_for(ACCEPT_POLL);
                continue;
            }
            set_oauth_listener_error(*registration.listener_error,
                                     "OAuth callback listener stopped unexpectedly: " + system_error(error));
            break;
        }
        UniqueFd connection(accepted);
        if (active->fetch_add(1) < MAX_CONNECTIONS_PER_SOCKET) {
            std::thread([connection = std::move(connection), pending, registration, handlers, active]() mutable {
                set_current_thread_name("oauth-callback-connection");
                serve_connection(std::move(connection), pending, registration, *handlers);
                active->fetch_sub(1);
            }).detach();
        } else {
            active->fetch_sub(1);
            write_oauth_callback_response(connection.get(), "503 Service Unavailable", NOT_COMPLETED_PAGE);
        }
    }
    registration.stop_requested->store(true);
    if (auto locked = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE)) {
        const auto found = (*locked)->find(port);
        if (found != (*locked)->end() && found->second.same_listener(registration) &&
            !found->second.completion_claimed->load()) {
            (*locked)->erase(found);
        }
    }
}

}  // namespace

Result<void> start_oauth_callback_listener_with_handlers(const ProviderOAuthPendingSecret& pending,
                                                         const std::vector<LoopbackAddress>& addresses,
                                                         std::uint16_t port, bool replaced,
                                                         OAuthCallbackHandler on_callback,
                                                         OAuthCallbackHandler on_complete) {
    const auto give_up_at = std::chrono::steady_clock::now() + REPLACED_WAIT;
    if (replaced) std::this_thread::sleep_for(REPLACED_PAUSE);
    std::vector<UniqueFd> sockets;
    BindFailure last;
    for (int attempt = 0;; ++attempt) {
        sockets.clear();
        bool all = true;
        for (const auto& address : addresses) {
            auto bound = bind_one(address);
            if (auto* error = std::get_if<int>(&bound)) {
                last = {address, *error};
                all = false;
                break;
            }
            sockets.push_back(std::move(std::get<UniqueFd>(bound)));
        }
        if (all) break;
        sockets.clear();
        // Five tries at least, then for as long as the replaced listener
        // may still be closing.
        if (!replaced || (attempt + 1 >= 5 && std::chrono::steady_clock::now() >= give_up_at)) break;
        std::this_thread::sleep_for(REBIND_PAUSE);
    }
    if (sockets.empty()) return fail(bind_failure_message(port, last));

    std::vector<LoopbackAddress> local;
    for (const auto& socket : sockets) {
        const int flags = fcntl(socket.get(), F_GETFL);
        if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail("Unable to configure OAuth callback listener: " + system_error(errno));
        }
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return fail("Unable to verify OAuth callback listener: " + system_error(errno));
        }
        auto address = LoopbackAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
        if (!address) return fail("Unable to verify OAuth callback listener: unsupported address family");
        local.push_back(*address);
    }
    std::vector<LoopbackAddress> sorted = local;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != addresses) return fail("OAuth callback listener did not bind every expected loopback address.");

    OAuthCallbackListenerRegistration registration;
    registration.provider = pending.provider;
    registration.redirect_uri = pending.redirect_uri;
    registration.state = pending.state;
    registration.bound_addresses = sorted;
    registration.owner_account_id = pending.owner_account_id;
    registration.expires_at_epoch_ms = pending.expires_at_epoch_ms;
    {
        auto locked = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
        if (!locked) return fail(std::string(LISTENER_REGISTRY_UNAVAILABLE));
        (**locked).insert_or_assign(port, registration);
    }
    auto handlers = std::make_shared<const Handlers>(Handlers{std::move(on_callback), std::move(on_complete)});
    for (auto& socket : sockets) {
        std::thread(serve_oauth_callback_listener, std::move(socket), port, pending, registration, handlers).detach();
    }
    return {};
}

Result<void> ensure_oauth_callback_listener(const ProviderOAuthPendingSecret& pending, OAuthCallbackHandler on_callback,
                                            OAuthCallbackHandler on_complete) {
    if (oauth_attempt_expired(pending.expires_at_epoch_ms)) {
        return fail("Pending OAuth transaction expired. Start a new TALIX Core login.");
    }
    const auto redirect = TRY(validate_loopback_redirect_uri(pending.redirect_uri));
    const auto addresses = TRY(oauth_loopback_bind_addresses(pending.redirect_uri));
    bool reuse = false;
    bool replaced = false;
    {
        auto locked = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
        if (!locked) return fail(std::string(LISTENER_REGISTRY_UNAVAILABLE));
        const auto found = (*locked)->find(redirect.port);
        if (found != (*locked)->end()) {
            const auto& r = found->second;
            const bool stopped = r.stop_requested->load();
            if (r.provider == pending.provider && r.owner_account_id == pending.owner_account_id &&
                r.redirect_uri == pending.redirect_uri && r.state == pending.state &&
                r.expires_at_epoch_ms == pending.expires_at_epoch_ms && r.bound_addresses == addresses &&
                (!stopped || r.completion_claimed->load())) {
                reuse = true;
            } else if (stopped || now_epoch_millis() >= r.expires_at_epoch_ms ||
                       (r.provider == pending.provider && r.owner_account_id == pending.owner_account_id)) {
                r.stop_requested->store(true);
                (*locked)->erase(found);
                replaced = true;
            } else {
                return fail("OAuth callback port " + std::to_string(redirect.port) +
                            " is reserved by another active account-bound transaction. Finish or disconnect that "
                            "provider login before retrying.");
            }
        }
    }
    // A listener stopped a moment ago (its attempt replaced or cancelled) may
    // still hold the port: wait for it as for one replaced here.
    if (!reuse && !replaced) replaced = oauth_listener_port_may_be_closing(redirect.port);
    if (!reuse) {
        TRY(start_oauth_callback_listener_with_handlers(pending, addresses, redirect.port, replaced,
                                                        std::move(on_callback), std::move(on_complete)));
    }
    return verify_oauth_callback_listener_ownership(pending);
}

}  // namespace talix::providers::oauth
