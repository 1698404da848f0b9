// The process-wide account-commands flag and the single-instance guard: a
// loopback TCP listener that this process binds once and holds until it ends,
// so a second TALIX OS process cannot own the account authority at the same
// time. Both may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talix::shell {

// Set by the desktop shell when this launch found an instance that was
// ending and waited until it let go of its session name: the guard's port
// is then awaited for up to PREVIOUS_INSTANCE_PORT_WAIT, since that
// instance holds it until its very end.
inline std::atomic<bool> PREVIOUS_INSTANCE_ENDED{false};
inline constexpr std::chrono::seconds PREVIOUS_INSTANCE_PORT_WAIT{10};

// True only in the process that holds the single-instance guard, once its
// start-up finished. Plain (relaxed) loads and stores.
inline std::atomic<bool> ACCOUNT_COMMANDS_ENABLED{false};

// The refusal of the account commands (and of the local profile commands)
// while this process may not act for the account.
inline constexpr std::string_view ACCOUNT_COMMANDS_DISABLED_MESSAGE =
    "TALIX OS account commands are disabled because this process does not own the single-instance "
    "authority guard.";

inline constexpr std::string_view SINGLE_INSTANCE_GUARD_HOST = "127.0.0.1";
inline constexpr std::uint16_t SINGLE_INSTANCE_GUARD_PORT = 1457;

// A test-only setting: end-to-end tests that cannot give the program a
// network namespace of its own name another loopback port here (decimal, 1
// to 65535), so a test run does not meet a TALIX OS the user has open, nor
// another test. Nothing else sets it; unset, empty or not such a number, the
// guard takes SINGLE_INSTANCE_GUARD_PORT as always.
inline constexpr std::string_view TEST_GUARD_PORT_VARIABLE = "TALIX_OS_TEST_GUARD_PORT";

inline constexpr std::string_view GUARD_BIND_FAILED =
    "TALIX OS could not acquire its local single-instance guard. Close the other TALIX OS process and try again.";
// The port is held by a program of another user of this computer (loopback
// ports are shared by every user): TALIX OS starts anyway and keeps to one
// instance through this user's own desktop session name, and says so.
inline constexpr std::string_view GUARD_PORT_HELD_BY_ANOTHER_PROGRAM =
    "Another program, run by another user of this computer, holds TALIX OS's single-instance port "
    "127.0.0.1:1457. TALIX OS keeps to one instance through your desktop session instead.";
// The same, without a desktop session to keep that promise: start-up stops.
inline constexpr std::string_view GUARD_PORT_HELD_WITHOUT_SESSION =
    "Another program, run by another user of this computer, holds TALIX OS's single-instance port "
    "127.0.0.1:1457, and no desktop session is available to keep TALIX OS to one instance. Close that program "
    "and try again.";
inline constexpr std::string_view GUARD_CONFIGURE_FAILED = "TALIX OS could not configure its single-instance guard.";
inline constexpr std::string_view GUARD_ACQUIRED_CONCURRENTLY =
    "TALIX OS single-instance guard was acquired concurrently.";

// A set-once slot for a bound listener. The first successful acquire stores
// its listener; later acquires succeed at once without binding again. The
// listener is never accepted on; it is closed when the slot is destroyed.
class GuardSlot {
public:
    GuardSlot() = default;
    ~GuardSlot();
    GuardSlot(const GuardSlot&) = delete;
    GuardSlot& operator=(const GuardSlot&) = delete;

    // Binds a non-blocking, close-on-exec TCP listener to `host`:`port` (the
    // host is resolved and the first address that binds is used) and stores
    // it, unless the slot already holds one. Errors are the three GUARD_*
    // texts; the system's own error is not passed on.
    [[nodiscard]] Result<void> acquire(std::string_view host, std::uint16_t port);

    bool held() const noexcept { return m_fd.load(std::memory_order_acquire) >= 0; }
    // The stored listener's descriptor, or -1.
    int descriptor() const noexcept { return m_fd.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_fd{-1};
};

// Who holds a loopback TCP port this process could not bind, from the
// kernel's socket table of this network namespace (/proc/net/tcp and tcp6).
enum class PortHolder {
    unknown,     // no socket of the port is listed
    this_user,   // at least one socket of the port belongs to this process's user
    other_user,  // every socket of the port belongs to other users
};
[[nodiscard]] PortHolder loopback_port_holder(std::uint16_t port);

// How this process keeps to one instance.
enum class GuardKind {
    port,          // it holds the guard's port
    session_name,  // another user's program holds the port; this process
                   // owns the application's name on the user's session bus
};

// Takes the port into `slot`; when another user's program holds it, the
// session name stands in if `session_name_owned` (the second instance of
// this user then finds the name taken and hands over its arguments), else
// GUARD_PORT_HELD_WITHOUT_SESSION. A port held by this user is still
// GUARD_BIND_FAILED.
[[nodiscard]] Result<GuardKind> acquire_single_instance_guard_at(GuardSlot& slot, std::string_view host,
                                                                 std::uint16_t port, bool session_name_owned);

// Acquires the process-wide guard on 127.0.0.1:1457 (or the port of
// TEST_GUARD_PORT_VARIABLE), standing in with the default application's
// session-bus name as acquire_single_instance_guard_at says (and printing
// GUARD_PORT_HELD_BY_ANOTHER_PROGRAM). Called once by start-up; a second
// call in a process that holds the guard succeeds without binding.
[[nodiscard]] Result<void> acquire_talix_desktop_single_instance_guard();

// Whether this process holds the process-wide guard (its port, or the
// session name standing in for it).
bool holds_talix_desktop_single_instance_guard() noexcept;

}  // namespace talix::shell
