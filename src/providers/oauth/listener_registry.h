// The process-wide registry of loopback callback listeners, keyed by port,
// and the one-time completion claims of sign-in attempts. A registration is
// shared by every thread of one listener (one socket per bound address):
// copies own their texts and share the stop flag, the completion flag and the
// error cell; a listener's identity is its stop flag.
//
// Any thread. Lock order: the account-authority transition lock (taken by
// callers, never here), then at most one of the listener registry and the
// claim registry, never both; a registration's error cell is taken only
// inside the listener registry lock. No lock here is held while binding,
// handling a request or calling a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "providers/oauth/records.h"

struct sockaddr;

namespace talix::providers::oauth {

// A loopback socket address: IPv4 or IPv6 bytes and a port. Orders every
// IPv4 address before every IPv6 one, then by address, then by port.
struct LoopbackAddress {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint16_t port = 0;

    static std::optional<LoopbackAddress> from_sockaddr(const sockaddr* address);
    // "127.0.0.1:1455" or "[::1]:1455".
    std::string to_string() const;
    bool is_loopback() const;

    friend auto operator<=>(const LoopbackAddress&, const LoopbackAddress&) = default;
};

using ListenerErrorCell = Poisonable<std::optional<std::string>>;

struct OAuthCallbackListenerRegistration {
    std::string provider;
    std::string redirect_uri;
    std::string state;
    std::vector<LoopbackAddress> bound_addresses;
    std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> completion_claimed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ListenerErrorCell> listener_error = std::make_shared<ListenerErrorCell>();
    std::int64_t owner_account_id = 0;
    std::uint64_t expires_at_epoch_ms = 0;

    bool same_listener(const OAuthCallbackListenerRegistration& other) const {
        return stop_requested == other.stop_requested;
    }
    bool matches_attempt(const ProviderOAuthPendingSecret& pending) const {
        return provider == pending.provider && owner_account_id == pending.owner_account_id && state == pending.state;
    }
};

using ListenerMap = std::map<std::uint16_t, OAuthCallbackListenerRegistration>;

inline constexpr std::string_view LISTENER_REGISTRY_UNAVAILABLE = "OAuth callback listener registry is unavailable.";
inline constexpr std::string_view CLAIM_REGISTRY_UNAVAILABLE = "OAuth completion claim registry is unavailable.";

// The two process-wide registries, created on first use and never freed.
Poisonable<ListenerMap>& oauth_callback_listener_registry();
Poisonable<std::set<std::string>>& oauth_completion_claim_registry();

// How long a stopped listener's sockets may take to close: its threads notice
// the stop at their next poll, which a busy machine can delay.
inline constexpr auto OAUTH_LISTENER_CLOSE_WAIT = std::chrono::seconds(3);

// Whether a listener on `port` was told to stop less than
// OAUTH_LISTENER_CLOSE_WAIT ago, so its sockets may still hold the port.
bool oauth_listener_port_may_be_closing(std::uint16_t port);

// Whether the attempt has expired: its expiry is 0 or now is at or past it.
bool oauth_attempt_expired(std::uint64_t expires_at_epoch_ms);

// The loopback addresses the redirect URI's host resolves to, sorted and
// without duplicates.
[[nodiscard]] Result<std::vector<LoopbackAddress>> oauth_loopback_bind_addresses(std::string_view redirect_uri);

// Whether this process holds a live listener of exactly this attempt.
[[nodiscard]] Result<void> verify_oauth_callback_listener_ownership(const ProviderOAuthPendingSecret& pending);
bool oauth_callback_listener_is_ready(const ProviderOAuthPendingSecret& pending);

void set_oauth_listener_error(ListenerErrorCell& cell, std::string_view message);

// Releases the attempt's claim key, then removes and stops its listeners.
void stop_oauth_callback_listener(std::string_view provider, std::int64_t owner_account_id, std::string_view state);
// Removes and stops every listener of the provider for the account.
void stop_oauth_callback_listeners_for_provider_owner(std::string_view provider, std::int64_t owner_account_id);
// Drops every claim, then removes and stops every listener. Does not wait.
void stop_all_oauth_callback_listeners();

// ------------------------------------------------------------ claims

// "account:<owner>:provider:<slug>:oauth-pending:<state>"
std::string oauth_completion_claim_key(const ProviderOAuthPendingSecret& pending);

// True: the caller now owns the completion and must carry it out.
[[nodiscard]] Result<bool> try_claim_oauth_completion(const ProviderOAuthPendingSecret& pending);
bool oauth_completion_is_claimed(const ProviderOAuthPendingSecret& pending);
// Gives back a claim this caller won but will not carry through (a pasted
// code whose completion failed): the matching listener's flag is cleared, or
// the attempt's key removed.
void release_oauth_completion_claim(const ProviderOAuthPendingSecret& pending);
// Stops and unregisters the listener that held the claim after its
// completion ran. Claim keys stay until the attempt is stopped.
void finish_oauth_completion_claim(const ProviderOAuthPendingSecret& pending,
                                   const OAuthCallbackListenerRegistration& registration);

}  // namespace talix::providers::oauth
