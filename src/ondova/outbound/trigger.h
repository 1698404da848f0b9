// The steps one peer sync calls into other subsystems for: the message
// dispatch drain, the five domain publishers in their fixed order (those
// with a gated export run only when what they read changed) and the desktop
// outbox's pending check. trigger_peer_sync runs the production steps; a test
// may run the same sequence with a step of its own in place of one not built
// yet. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ondova/outbound/doorbell.h"

namespace talix::storage {
class Connection;
struct CommitMark;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::outbound {

using LocalPublisher =
    std::function<Result<std::int64_t>(storage::Connection&, const accounts::authority::ActiveAccountAuthority&)>;

struct PeerSyncSteps {
    std::function<Result<void>()> drain_message_dispatch;
    // Whether the last drain found nothing waiting in the database SQLite
    // names `file` at its commit mark; none: never known, so every
    // background pass runs in full.
    std::function<bool(const std::string& file, const storage::CommitMark& mark)> drain_found_nothing_at;
    // Run in this order under the transition lock; the first error stops
    // the sequence.
    std::vector<std::pair<std::string, LocalPublisher>> publishers;
    // The database files besides the workspace's whose contents the
    // publishers export for the account (the memory database), as SQLite
    // names them; none when that is not known yet. A background pass with a
    // trusted phone that found nothing to do is remembered only when they
    // are known: the passes after it end before reading while none of these
    // files and not the workspace was written.
    std::function<std::optional<std::vector<std::string>>(const accounts::authority::ActiveAccountAuthority&)>
        exported_elsewhere;
    // Whether the messages outbox holds an item still on its way.
    std::function<Result<bool>(storage::Connection&, const accounts::authority::ActiveAccountAuthority&)>
        outbox_has_pending;
    // The doorbell to ring; none: nothing rings.
    std::function<std::shared_ptr<PeerSyncDoorbell>()> doorbell;
};

// Message dispatch drain, then the vault, memory, projects, agents and
// Zurirorer publishers, the messages outbox and the installed doorbell.
PeerSyncSteps production_peer_sync_steps();

// trigger_peer_sync with `steps` in place of the production ones.
[[nodiscard]] Result<bool> run_peer_sync(PeerSyncTrigger trigger, const std::optional<std::string>& seed,
                                         const PeerSyncSteps& steps);

// Forgets the last background pass that found nothing to do, and the last
// ring over unchanged marks (a background pass that finds something pending
// for the phone rings again over the same marks only after a growing hold),
// as a new process starts without either. Tests call it to start from none.
void forget_quiet_background_pass();

// What run_peer_sync answers a caller that holds the transition lock (a
// debug build stops at the assertion instead).
inline constexpr std::string_view SYNC_UNDER_TRANSITION_LOCK =
    "peer sync cannot run under the account transition lock";

// Whether the calling thread holds the account-authority transition lock.
bool transition_lock_held_by_this_thread();

}  // namespace talix::ondova::outbound
