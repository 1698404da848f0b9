// Handling of one connection to a callback listener: one HTTP/1.1 GET read
// under tight bounds (1.5 s for the head, reads of at most 100 ms, a 16384
// byte head, at most 65535 bytes taken in while discarding an oversized
// one), checked against the registered path, Host and attempt, handed on at
// most once per attempt through the completion claim, and answered with a
// short fixed page. Runs on the connection's own thread; the caller closes
// the connection afterwards. The handlers run on this thread with no lock of
// this module held.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "providers/oauth/listener_registry.h"

namespace talix::providers::oauth {

using OAuthCallbackHandler = std::function<Result<void>(const ProviderOAuthCallbackRecord&)>;

inline constexpr std::string_view REJECTED_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>TALIX OAuth callback rejected</title></head><body><main>"
    "<h1>OAuth callback rejected</h1><p>The callback path or security state did not match. Return to TALIX OS and "
    "reconnect TALIX Core.</p></main></body></html>";
inline constexpr std::string_view NOT_COMPLETED_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Return to TALIX OS</title></head><body><main><h1>"
    "Authorization was not completed</h1><p>Return to TALIX OS and reopen provider login to retry.</p></main></body>"
    "</html>";
inline constexpr std::string_view STORAGE_ERROR_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>TALIX OAuth storage error</title></head><body><main>"
    "<h1>TALIX could not store the callback</h1><p>Return to TALIX OS, resolve the reported credential-store error, "
    "and retry provider login.</p></main></body></html>";
inline constexpr std::string_view CONNECTED_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>OpenAI connected</title><script>window.close()"
    "</script></head><body></body></html>";
inline constexpr std::string_view FINISHING_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Finishing OpenAI connection</title></head><body>"
    "</body></html>";

inline constexpr std::size_t MAX_CALLBACK_HEAD_BYTES = 16384;
inline constexpr std::size_t MAX_DISCARDED_HEAD_BYTES = 65535;

// One response, written whole; a write error is ignored.
void write_oauth_callback_response(int fd, std::string_view status, std::string_view body);

void handle_oauth_callback_stream(int fd, const ProviderOAuthPendingSecret& pending,
                                  const OAuthCallbackListenerRegistration& registration,
                                  const OAuthCallbackHandler& on_callback, const OAuthCallbackHandler& on_complete);

}  // namespace talix::providers::oauth
