// The desktop companion: tray, close-to-tray, the continuity listener's start
// and the provider sign-in window. Only the sign-in window and the phone
// sync calls are built yet (see provider_oauth_window.h): no companion state
// is registered, so every window event passes unchanged. Called on the main
// thread, except the sign-in window's close, which any thread may ask for.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::background {

// Sets up the companion: its schema and start record, tray, continuity
// listener and start-up phone sync.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                                      const std::filesystem::path& root, std::string_view device_id);

// The application handle, registered once at start-up, for work that ends
// away from any command (a sign-in the loopback listener completes) and must
// still reach the windows. The first registration wins; background_app() is
// null until then. Any thread.
void register_background_app(std::shared_ptr<dispatcher::AppHandle> app);
[[nodiscard]] std::shared_ptr<dispatcher::AppHandle> background_app();

// Asks the window labelled "provider-oauth" to close when it exists; errors
// are ignored. Posted to the main context, never waits. The request reaches
// the window's close handler as a user's close does.
void close_provider_oauth_window(dispatcher::AppHandle& app);

// Tells the interface a trusted phone was revoked: "ondova://pairing-revoked"
// with {"reason": reason}. Nothing before the application handle is
// registered. Any thread.
void notify_pairing_revoked(std::string_view reason);
// Tells the interface the phone link's messages changed:
// "ondova://messages-updated" with {"reason": reason}, emitted at once.
// Nothing before the application handle is registered. Any thread.
void notify_messages_updated_debounced(std::string_view reason);

// A window event as the companion hears it.
enum class WindowEvent {
    close_requested,
    other,
};

// What the companion decided about a window event; the shell carries it out.
enum class WindowEventOutcome {
    // The event goes on unchanged: a close request closes the window.
    pass,
    // The close is cancelled and the window hidden to the tray.
    hide_to_tray,
    // The close is cancelled and the application asked to exit with code 0.
    exit_application,
};

// The window-event handler, installed for every window. On a close request
// of the window labelled "main" it rings the phone's doorbell (on a thread
// of its own); then, only while the companion state is registered, it hides
// the window when close-to-tray is on and the application is not already
// quitting, or else marks the application as quitting and asks it to exit.
// Other windows and events pass unchanged.
[[nodiscard]] WindowEventOutcome handle_window_event(const dispatcher::StateRegistry& states, std::string_view label,
                                                     WindowEvent event);

}  // namespace talix::background
