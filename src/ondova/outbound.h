// Outbound synchronisation with the paired phone: every reason to sync
// (start-up, the 30-second background loop, a window close, exit, a state
// change, a new outbox item, the sync-now command) runs one sequence that
// requests the message dispatch drain, publishes local changes as signed
// ledger events and rings the phone's doorbell (ondova/outbound/doorbell.h).
// The entry points other than trigger_peer_sync run it on a named thread of
// their own and return at once. Any thread may call these, except that a
// thread holding the account-authority transition lock must not call
// trigger_peer_sync (it takes that lock itself).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/outbound/doorbell.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::outbound {

// Builds the production doorbell for this installation and installs it in
// its process-wide slot.
[[nodiscard]] Result<void> install_production_peer_sync_doorbell(std::string_view device_id);

// Drains the message dispatch, publishes local changes and rings the
// installed doorbell: true when it rang and the receipt was valid, false
// when there was nothing to do (nobody signed in; for Background, no
// trusted phone or nothing pending; no doorbell installed), or the first
// step's error sentence. Runs on the caller's thread and may block for
// several seconds; no connection and no lock is held while it rings.
[[nodiscard]] Result<bool> trigger_peer_sync(PeerSyncTrigger trigger, std::optional<std::string> seed = std::nullopt);

// The thread names of the entry points below (the kernel keeps 15 bytes).
inline constexpr std::string_view STARTUP_SYNC_THREAD = "ondova-startup-sync";
inline constexpr std::string_view STATE_DOORBELL_THREAD = "ondova-state-doorbell";
inline constexpr std::string_view CLOSE_SYNC_THREAD = "ondova-close-sync";
inline constexpr std::string_view OUTBOX_DOORBELL_THREAD = "ondova-outbox-doorbell";
inline constexpr std::chrono::seconds BACKGROUND_SYNC_INTERVAL{30};

// The first call starts "ondova-startup-sync": the Startup trigger at once,
// then the Background trigger every 30 s until the process stops its sync
// threads (see stop_peer_sync_threads). Later calls do nothing.
void schedule_startup_sync();

// Starts one thread that publishes the signed-in account's local changes as
// a sync does, without ringing, and drops the outcome: for records made
// outside any sync (a sign-in's persona and front door) that a session with
// no trusted phone would otherwise leave to the next start's sync.
inline constexpr std::string_view PUBLISH_THREAD = "ondova-publish";
void publish_local_changes_soon();

// Each call starts one thread that runs its trigger and drops the outcome.
void notify_peer_state_changed(std::string seed);
void notify_peer_close_requested();
void notify_peer_outbox_enqueued(std::string seed);

inline constexpr std::chrono::milliseconds EXIT_SYNC_WAIT{750};
inline constexpr std::chrono::milliseconds EXIT_SYNC_POLL{10};
inline constexpr std::string_view EXIT_SYNC_THREAD = "ondova-exit-sync";

// A synchronisation that runs at most once in its owner's life. The first
// run() starts the body on the thread "ondova-exit-sync" and waits until it
// ends or `wait` has passed (checking every EXIT_SYNC_POLL), then leaves it
// running (the process's exit waits for it as for the other sync threads);
// later calls return at once. Nothing is reported: a body that
// throws, or a thread that cannot start, only ends the attempt.
class ExitSynchronizer {
public:
    explicit ExitSynchronizer(std::function<void()> body);
    ExitSynchronizer(const ExitSynchronizer&) = delete;
    ExitSynchronizer& operator=(const ExitSynchronizer&) = delete;

    // True when this call made the one attempt.
    bool run(std::chrono::milliseconds wait = EXIT_SYNC_WAIT);

private:
    std::function<void()> m_body;
    std::atomic<bool> m_started{false};
};

// The process's last synchronisation with the phone: the first call runs the
// Exit trigger (see ExitSynchronizer), later calls do nothing. The exit
// handler calls it on both exit events.
void synchronize_on_exit();

// How long the process's exit waits for the sync threads still running.
// A ring in flight makes no further attempt once they are told to stop, so
// this covers one request's time-out with room to spare.
inline constexpr std::chrono::milliseconds PEER_SYNC_EXIT_GRACE{3000};

// Tells every thread the entry points above started to stop (the start-up
// loop ends its pause, a ring makes no further attempt, no new thread
// starts) and waits at most `grace` for them; those that ended are joined,
// any still running is let go. True when none was left running. The
// program's end calls it before the process ends; a process that calls
// exit() calls it too once the first of these threads has started, and ends
// there, with its exit status and before any static destructor, when one
// was left running. After it, the entry points start nothing.
bool stop_peer_sync_threads(std::chrono::milliseconds grace = PEER_SYNC_EXIT_GRACE);

// Whether some trusted phone of `owner_account_ref` has not acknowledged some
// desktop-made ledger event (its cursor for the event's stream stands below
// the event, or it has none). The statement is prepared anew at each call.
[[nodiscard]] Result<bool> has_unacknowledged_desktop_continuity(storage::Connection& database,
                                                                 std::string_view owner_account_ref);

// Whether some winning profile-preference record of the account has no
// receipt from some trusted phone. Prepared anew at each call.
[[nodiscard]] Result<bool> has_unacknowledged_profile_preferences(storage::Connection& database,
                                                                  std::string_view owner_account_ref);

}  // namespace talix::ondova::outbound
