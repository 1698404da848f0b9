#include "providers/oauth/listener_registry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/ids.h"
#include "providers/oauth/callback_url.h"

namespace talix::providers::oauth {

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

using ClosingPorts = std::map<std::uint16_t, std::chrono::steady_clock::time_point>;

// Ports of listeners told to stop, with the time by which their sockets have
// closed at the latest. Taken after the listener registry, never before it.
Poisonable<ClosingPorts>& closing_ports() {
    static auto* ports = new Poisonable<ClosingPorts>();
    return *ports;
}

void note_closing(std::uint16_t port) {
    auto locked = closing_ports().lock(LISTENER_REGISTRY_UNAVAILABLE);
    if (!locked) return;
    (**locked)[port] = std::chrono::steady_clock::now() + OAUTH_LISTENER_CLOSE_WAIT;
}

// Every registration whose fields match is removed from the map and stopped.
template <class Match>
void stop_matching(Match&& match) {
    auto locked = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
    if (!locked) return;
    for (auto it = (*locked)->begin(); it != (*locked)->end();) {
        if (match(it->second)) {
            it->second.stop_requested->store(true);
            note_closing(it->first);
            it = (*locked)->erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

std::optional<LoopbackAddress> LoopbackAddress::from_sockaddr(const sockaddr* address) {
    LoopbackAddress out;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        std::memcpy(out.bytes.data(), &v4.sin_addr, 4);
        out.port = ntohs(v4.sin_port);
        return out;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        out.ipv6 = true;
        std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
        out.port = ntohs(v6.sin6_port);
        return out;
    }
    return std::nullopt;
}

std::string LoopbackAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return ipv6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}

bool LoopbackAddress::is_loopback() const {
    if (!ipv6) return bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> LOOPBACK6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == LOOPBACK6;
}

Poisonable<ListenerMap>& oauth_callback_listener_registry() {
    // Leaky: listener threads may still touch it while the process exits.
    static auto* registry = new Poisonable<ListenerMap>();
    return *registry;
}

Poisonable<std::set<std::string>>& oauth_completion_claim_registry() {
    static auto* registry = new Poisonable<std::set<std::string>>();
    return *registry;
}

bool oauth_attempt_expired(std::uint64_t expires_at_epoch_ms) {
    return expires_at_epoch_ms == 0 || now_epoch_millis() >= expires_at_epoch_ms;
}

Result<std::vector<LoopbackAddress>> oauth_loopback_bind_addresses(std::string_view redirect_uri) {
    const auto validated = TRY(validate_loopback_redirect_uri(redirect_uri));
    const std::string& host = validated.url.host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string port = std::to_string(validated.port);
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) return fail("Unable to resolve OAuth callback host " + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> owned(raw);
    std::vector<LoopbackAddress> addresses;
    for (const addrinfo* info = raw; info != nullptr; info = info->ai_next) {
        auto address = LoopbackAddress::from_sockaddr(info->ai_addr);
        if (!address) continue;
        if (!address->is_loopback()) return fail("OAuth callback host " + host + " resolved outside the loopback interface.");
        addresses.push_back(*address);
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.empty()) return fail("OAuth callback host " + host + " did not resolve to a loopback address.");
    return addresses;
}

Result<void> verify_oauth_callback_listener_ownership(const ProviderOAuthPendingSecret& pending) {
    const auto validated = TRY(validate_loopback_redirect_uri(pending.redirect_uri));
    const auto addresses = TRY(oauth_loopback_bind_addresses(pending.redirect_uri));
    if (oauth_attempt_expired(pending.expires_at_epoch_ms)) {
        return fail("Pending OAuth transaction expired before browser launch.");
    }
    auto locked = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
    if (!locked) return fail(std::string(LISTENER_REGISTRY_UNAVAILABLE));
    const auto found = (*locked)->find(validated.port);
    if (found == (*locked)->end()) {
        return fail("TALIX does not own OAuth callback port " + validated.url.host + ":" +
                    std::to_string(validated.port) + ".");
    }
    const auto& registration = found->second;
    if (registration.provider != pending.provider || registration.owner_account_id != pending.owner_account_id ||
        registration.redirect_uri != pending.redirect_uri || registration.state != pending.state ||
        registration.expires_at_epoch_ms != pending.expires_at_epoch_ms || registration.bound_addresses != addresses ||
        registration.stop_requested->load()) {
        return fail("OAuth callback listener ownership does not match the pending transaction.");
    }
    auto error = registration.listener_error->lock("");
    if (error && **error) return fail(***error);
    return {};
}

bool oauth_callback_listener_is_ready(const ProviderOAuthPendingSecret& pending) {
    return verify_oauth_callback_listener_ownership(pending).has_value();
}

void set_oauth_listener_error(ListenerErrorCell& cell, std::string_view message) {
    auto locked = cell.lock("");
    if (!locked) return;
    **locked = std::string(message);
}

void stop_oauth_callback_listener(std::string_view provider, std::int64_t owner_account_id, std::string_view state) {
    ProviderOAuthPendingSecret identity;
    identity.provider = std::string(provider);
    identity.owner_account_id = owner_account_id;
    identity.state = std::string(state);
    if (auto claims = oauth_completion_claim_registry().lock(CLAIM_REGISTRY_UNAVAILABLE)) {
        (*claims)->erase(oauth_completion_claim_key(identity));
    }
    stop_matching([&](const OAuthCallbackListenerRegistration& r) { return r.matches_attempt(identity); });
}

void stop_oauth_callback_listeners_for_provider_owner(std::string_view provider, std::int64_t owner_account_id) {
    stop_matching([&](const OAuthCallbackListenerRegistration& r) {
        return r.provider == provider && r.owner_account_id == owner_account_id;
    });
}

void stop_all_oauth_callback_listeners() {
    if (auto claims = oauth_completion_claim_registry().lock(CLAIM_REGISTRY_UNAVAILABLE)) (*claims)->clear();
    stop_matching([](const OAuthCallbackListenerRegistration&) { return true; });
}

// ------------------------------------------------------------ claims

std::string oauth_completion_claim_key(const ProviderOAuthPendingSecret& pending) {
    return provider_oauth_pending_id(pending.owner_account_id, pending.provider, pending.state);
}

Result<bool> try_claim_oauth_completion(const ProviderOAuthPendingSecret& pending) {
    {
        auto listeners = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
        if (listeners) {
            for (const auto& [port, registration] : **listeners) {
                if (!registration.matches_attempt(pending)) continue;
                bool expected = false;
                return registration.completion_claimed->compare_exchange_strong(expected, true);
            }
        }
    }
    auto claims = oauth_completion_claim_registry().lock(CLAIM_REGISTRY_UNAVAILABLE);
    if (!claims) return fail(std::string(CLAIM_REGISTRY_UNAVAILABLE));
    return (*claims)->insert(oauth_completion_claim_key(pending)).second;
}

bool oauth_completion_is_claimed(const ProviderOAuthPendingSecret& pending) {
    {
        auto listeners = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
        if (listeners) {
            for (const auto& [port, registration] : **listeners) {
                if (!registration.matches_attempt(pending)) continue;
                if (registration.completion_claimed->load()) return true;
                break;
            }
        }
    }
    auto claims = oauth_completion_claim_registry().lock(CLAIM_REGISTRY_UNAVAILABLE);
    if (!claims) return false;
    return (*claims)->contains(oauth_completion_claim_key(pending));
}

void release_oauth_completion_claim(const ProviderOAuthPendingSecret& pending) {
    if (auto listeners = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE)) {
        for (const auto& [port, registration] : **listeners) {
            if (!registration.matches_attempt(pending)) continue;
            registration.completion_claimed->store(false);
            break;
        }
    }
    if (auto claims = oauth_completion_claim_registry().lock(CLAIM_REGISTRY_UNAVAILABLE)) {
        (*claims)->erase(oauth_completion_claim_key(pending));
    }
}

void finish_oauth_completion_claim(const ProviderOAuthPendingSecret& pending,
                                   const OAuthCallbackListenerRegistration& registration) {
    registration.stop_requested->store(true);
    const auto validated = validate_loopback_redirect_uri(pending.redirect_uri);
    if (!validated) return;
    auto listeners = oauth_callback_listener_registry().lock(LISTENER_REGISTRY_UNAVAILABLE);
    if (!listeners) return;
    const auto found = (*listeners)->find(validated->port);
    if (found != (*listeners)->end() && found->second.same_listener(registration)) {
        note_closing(found->first);
        (*listeners)->erase(found);
    }
}

bool oauth_listener_port_may_be_closing(std::uint16_t port) {
    auto locked = closing_ports().lock(LISTENER_REGISTRY_UNAVAILABLE);
    if (!locked) return false;
    const auto found = (*locked)->find(port);
    if (found == (*locked)->end()) return false;
    if (std::chrono::steady_clock::now() < found->second) return true;
    (*locked)->erase(found);
    return false;
}

}  // namespace talix::providers::oauth
