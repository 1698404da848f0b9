// The provider sign-in window labelled "provider-oauth": a GTK window around
// a web view that shows the provider's own pages. It is kept apart from the
// interface windows: its web view has a web context of its own whose website
// data lives only in memory (no cookies of an earlier sign-in, none kept
// after), and it never gets the command bridge or the interface scheme.
// What its navigations and its close request mean is decided by the caller.
// At most one such window exists. Window work happens on the GLib main
// context's thread; the functions below say where they may be called.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::background {

struct ProviderOAuthWindowSpec {
    std::string title;
    std::string uri;
    // Injected into every page before the page's own scripts.
    std::string page_script;
    // A certificate authority trusted for the window's pages besides the
    // system's (a private deployment's sign-in server).
    std::optional<std::filesystem::path> extra_ca_file;
    // Main thread, for every navigation and new-window request: whether it
    // may load.
    std::function<bool(const std::string& url)> navigation;
    // Main thread, when the window is asked to close; the close goes on.
    std::function<void()> close_requested;
    // Whose window this is, for close_provider_oauth_window_of: a close
    // that arrives late from an earlier sign-in attempt must not close the
    // window of a newer one.
    std::shared_ptr<const void> owner;
};

inline constexpr int PROVIDER_OAUTH_WINDOW_WIDTH = 720;
inline constexpr int PROVIDER_OAUTH_WINDOW_HEIGHT = 860;
inline constexpr int PROVIDER_OAUTH_WINDOW_MIN_WIDTH = 520;
inline constexpr int PROVIDER_OAUTH_WINDOW_MIN_HEIGHT = 640;

// Builds, shows and starts loading the window. An open one is destroyed
// first without its close request. From a thread other than the main
// context's owner the build is posted there and waited for (at most
// PROVIDER_OAUTH_WINDOW_BUILD_WAIT).
[[nodiscard]] Result<void> open_provider_oauth_window(ProviderOAuthWindowSpec spec);
inline constexpr int PROVIDER_OAUTH_WINDOW_BUILD_WAIT_SECONDS = 30;

// Asks the window to close, as close_provider_oauth_window does, only when
// the window open at that moment is `owner`'s. Any thread; posted to the
// main context, never waits.
void close_provider_oauth_window_of(std::shared_ptr<const void> owner);

// Whether the window is open. Main thread.
bool provider_oauth_window_open();

// Runs `script` in the window's page when the window is still open then.
// Any thread; posted to the main context, never waits.
void run_script_in_provider_oauth_window(std::string script);

// Hands a URL to the desktop's default browser. The shell registers its
// opener at start; tests register their own.
using SystemBrowserOpener = std::function<Result<void>(std::string_view url)>;
void register_system_browser_opener(SystemBrowserOpener opener);
// Opens `url` with the registered opener. Calling it with none registered is
// a programming error and aborts.
[[nodiscard]] Result<void> open_in_system_browser(std::string_view url);

}  // namespace talix::background
