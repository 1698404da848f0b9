// The security rules of the OAuth return path: what a loopback redirect URI
// may look like, whether a URL that came back from the provider completes a
// pending attempt (state first, then exactly one code or the provider's
// error), and how provider text is cut before anyone stores or shows it.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "providers/oauth/url.h"

namespace talix::providers::oauth {

struct ValidatedRedirectUri {
    ParsedUrl url;
    std::uint16_t port = 0;
};

// http, host localhost (any case) or 127.0.0.1, an explicit non-default port,
// a path longer than "/", no query and no fragment; the first rule broken is
// the error.
[[nodiscard]] Result<ValidatedRedirectUri> validate_loopback_redirect_uri(std::string_view redirect_uri);

struct OAuthCallbackOutcome {
    enum class Kind { code, provider_error, rejected };
    Kind kind = Kind::rejected;
    // The code as decoded (not trimmed), the provider-error sentence, or the
    // reason for the rejection.
    std::string text;
    // Whether the callback carried the attempt's state: only such a callback
    // may decide the attempt, so a rejection without it is never recorded.
    bool state_matched = false;

    static OAuthCallbackOutcome code(std::string value) { return {Kind::code, std::move(value), true}; }
    static OAuthCallbackOutcome provider_error(std::string value) {
        return {Kind::provider_error, std::move(value), true};
    }
    static OAuthCallbackOutcome rejected(std::string value, bool state_matched = false) {
        return {Kind::rejected, std::move(value), state_matched};
    }
};

inline constexpr std::string_view OAUTH_STATE_MISMATCH =
    "OAuth callback state mismatch. The response was rejected; start a new TALIX Core login.";

// Checks a callback URL against the attempt's redirect URI and state.
OAuthCallbackOutcome parse_validated_oauth_callback_url(std::string_view callback_url,
                                                        std::string_view redirect_uri, std::string_view state);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps at most 240
// characters, then trims white space.
std::string sanitize_oauth_error_text(std::string_view text);

}  // namespace talix::providers::oauth
