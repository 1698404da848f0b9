// What the provider sign-in window decides on its own, without the window:
// whether a navigation loads, stops at one of the window's control links
// ("talix-oauth://cancel", "recover", "browser") or is a callback the window
// keeps instead of loading; the one line written about an opened
// authorization; and the script every page of the window runs first. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "providers/oauth/records.h"

namespace talix::providers::oauth {

inline constexpr std::string_view PROVIDER_OAUTH_WINDOW_LABEL = "provider-oauth";
inline constexpr std::string_view PROVIDER_OAUTH_CONTROL_SCHEME = "talix-oauth";
inline constexpr std::string_view PROVIDER_OAUTH_COMPLETED_EVENT = "provider://oauth-completed";
inline constexpr std::string_view PROVIDER_OAUTH_SHOW_FAILURE_SCRIPT =
    "window.__TALIX_SHOW_PROVIDER_OAUTH_FAILURE__ && window.__TALIX_SHOW_PROVIDER_OAUTH_FAILURE__();";

enum class ProviderOAuthNavigationDecision {
    // Loads as usual.
    allow,
    // Refused, nothing else happens.
    ignore,
    cancel,
    recover,
    browser,
    // The attempt's loopback callback with the right state and a code: the
    // window stores it and never loads it.
    callback,
};

// The decision for a URL the window is about to load. The control scheme
// is matched exactly; its host picks the action, any other host (or none)
// is ignored. Every other URL is a callback when it completes `pending`,
// else it loads (a provider error sent to the loopback address reaches the
// listener that way).
ProviderOAuthNavigationDecision provider_oauth_navigation_decision(std::string_view url,
                                                                   const ProviderOAuthPendingSecret& pending);

// Scheme "://" host ("unknown" without one), ":" port only when written,
// then the path. Query and fragment (client, state, challenge, redirect) are
// never part of it.
std::string provider_oauth_log_target(std::string_view url);

// The script injected into every page of the window before the page's own:
// the failure page and its buttons, the hand-off strip to the browser (only
// when `browser_route`), Escape as cancel and the empty-page check.
std::string provider_oauth_page_script(bool browser_route);

}  // namespace talix::providers::oauth
