// The local control channel for the command-line client of the same user:
// a Unix stream socket "$XDG_RUNTIME_DIR/talix-os/control-v1.sock" (folder
// 0700, socket 0600) served only to peers of this process's user id. One
// connection carries one JSON request ended by a line feed and gets one
// compact reply and a line feed: {"results": ...} or {"error": ...}.
//
// Threads: the listener "talix-local-control" and one
// "talix-local-control-request" per accepted connection, at most
// MAX_CONNECTIONS counted at once: when they are all taken, a new connection
// cuts the oldest one that has not sent its whole request line yet (its
// thread then ends on its own), and only when every one has is the new one
// closed at once, unanswered. start runs
// once, from start-up; stop at exit ends the listener, cuts the open
// connections' reads and joins every thread. The module's one lock guards
// the set of connection threads; nothing else is taken under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::local_control {

inline constexpr std::string_view CONTROL_FOLDER_NAME = "talix-os";
inline constexpr std::string_view SOCKET_FILE_NAME = "control-v1.sock";
inline constexpr std::size_t MAX_REQUEST_BYTES = 8193;
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::chrono::seconds READ_TIMEOUT{3};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

inline constexpr std::string_view RUNTIME_DIR_UNAVAILABLE = "XDG_RUNTIME_DIR is unavailable";
inline constexpr std::string_view UNSAFE_RUNTIME_DIR = "Unsafe runtime directory";
inline constexpr std::string_view UNSAFE_CONTROL_DIR = "Unsafe TALIX control directory";
inline constexpr std::string_view INVALID_SOCKET_PATH = "Invalid control socket path";
inline constexpr std::string_view INVALID_RUNTIME_DIR = "Invalid runtime directory";
inline constexpr std::string_view SOCKET_IN_USE = "TALIX control socket is already in use";
inline constexpr std::string_view UNSAFE_SOCKET_PATH = "Unsafe control socket path";
inline constexpr std::string_view CHANGED_DURING_BIND = "Control socket directory changed during bind";
inline constexpr std::string_view COULD_NOT_READ = "Could not read local control request";
inline constexpr std::string_view ACTION_FAILED = "Local control action failed";

// Checks the runtime folder, creates and checks the control folder and sets
// it to 0700; the socket's path. Does not look at the socket itself.
[[nodiscard]] Result<std::filesystem::path> socket_path();

// Binds the socket (replacing a stale one) and starts the listener.
[[nodiscard]] Result<void> start(dispatcher::AppHandle& app);

// start with `after_bind` run between the bind and the check that nothing
// was swapped meanwhile (tests change the folders there).
[[nodiscard]] Result<void> start_observed(dispatcher::AppHandle& app, const std::function<void()>& after_bind);

// Ends the listener and joins every connection thread; the socket file
// stays (the next start replaces it as stale). Nothing when not started.
void stop();

// Serves one accepted connection completely and closes it.
void handle(UniqueFd connection, dispatcher::AppHandle& app);

}  // namespace talix::local_control
