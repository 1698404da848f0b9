// The desktop companion: its start (schema, start record, tray, the start-up
// phone sync and the continuity listener's start thread), the close-to-tray
// rule, the main window's activation and the provider sign-in window.
// initialize and handle_window_event run on the main thread; the rest may
// be called from any thread unless a comment says otherwise.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::background {

struct BackgroundCompanionState;

inline constexpr std::string_view BACKGROUND_ARGUMENT = "--background";
inline constexpr std::string_view LISTENER_START_THREAD = "talix-continuity-listener-start";

// The program's arguments, as the shell received them; set once by main
// before the shell runs ("--background" among them starts hidden).
void set_process_arguments(std::span<char* const> arguments);

// Sets up the companion: its schema and start record, tray, the start-up
// phone sync and the continuity listener's start. A second call succeeds
// and changes nothing. `db`, when given, is a connection to the database of
// `root` that the caller hands over (start-up's own): the start record and
// the listener start's status are written on it, so a start that has
// already written through it syncs the log's folder no second time; without
// one the companion opens its own.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                                      const std::filesystem::path& root, std::string_view device_id,
                                      std::optional<::talix::storage::Connection> db = std::nullopt);

// The companion once its tray is installed; null before. Any thread.
[[nodiscard]] std::shared_ptr<BackgroundCompanionState> started_companion();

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
// registered.
void notify_pairing_revoked(std::string_view reason);
// Tells the interface, 250 ms after the last of a burst of calls, that the
// phone link's messages changed: "ondova://messages-updated" with the
// pending work signals and the last call's reason. Nothing before the
// application handle is registered.
void notify_messages_updated_debounced(std::string_view reason);
// Tells the interface, 250 ms after the last of a burst of calls, that the
// core changed the workspace document on its own (an agent's project, a
// phone's project): "workspace://changed" with {"reason": reason}, so an
// open window reads the document again. Nothing before the application
// handle is registered.
void notify_workspace_changed_debounced(std::string_view reason);

// Brings the main window forward (a second launch, the sign-in listener).
void activate_main_window(dispatcher::AppHandle& app);

// Starts the continuity listener unless it is ready, records the outcome as
// the listener status, in the device's settings row and on the tray.
// Blocks while the listener binds and proves its transports.
void ensure_continuity_listener(BackgroundCompanionState& state);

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
