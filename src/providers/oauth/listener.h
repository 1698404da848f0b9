// Starting and serving the loopback callback listener of a pending sign-in:
// reuse a matching listener, replace a stale one, or bind the redirect URI's
// port on every loopback address its host resolves to, register it, and run
// one detached thread per socket that polls accept every 20 ms and hands
// each connection (at most 8 at a time per socket, then 503) to the request
// handling on a detached thread of its own. Any thread may call ensure; it
// takes the listener registry only to look up and to register.
#pragma once

#include "base/result.h"
#include "providers/oauth/callback_request.h"

namespace talix::providers::oauth {

inline constexpr int MAX_CONNECTIONS_PER_SOCKET = 8;

// Makes sure a listener of the attempt runs, with the given record handler
// (stores a callback) and completion handler (finishes the attempt), and
// returns the ownership verification of the attempt.
[[nodiscard]] Result<void> ensure_oauth_callback_listener(const ProviderOAuthPendingSecret& pending,
                                                          OAuthCallbackHandler on_callback,
                                                          OAuthCallbackHandler on_complete);

// Binds, registers and starts the threads; `replaced` allows five bind
// attempts after a 30 ms pause, 20 ms apart.
[[nodiscard]] Result<void> start_oauth_callback_listener_with_handlers(const ProviderOAuthPendingSecret& pending,
                                                                       const std::vector<LoopbackAddress>& addresses,
                                                                       std::uint16_t port, bool replaced,
                                                                       OAuthCallbackHandler on_callback,
                                                                       OAuthCallbackHandler on_complete);

}  // namespace talix::providers::oauth
