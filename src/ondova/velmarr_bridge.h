// Phone-started Velmarr turns: their repair after a restart, the
// process-wide remote-turn coordinator, the ingest of a push's Velmarr events
// and the ledger projection repair (in velmarr_bridge/), and what a phone's
// revocation does to the work it started.
// Start-up calls the first two on the main thread; the revocation calls the
// rest on its own thread. The conversation bindings and the hook that hears
// of ended runs are in velmarr_bridge/.
#pragma once

#include <chrono>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/identity.h"

namespace talix::storage {
class Connection;
}
namespace talix::velmarr {
class VelmarrRuntime;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}

namespace talix::ondova::velmarr_bridge {

// Marks phone-started turns that the previous process left running as
// interrupted. `database` is null while the workspace database is not built.
[[nodiscard]] Result<void> repair_velmarr_remote_turns_on_startup(storage::Connection* database,
                                                                  const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

// Installs the process-wide remote-turn coordinator over a copy of the
// runtime: the runtime handle is kept write-once for
// installed_velmarr_remote_runtime (a null runtime installs nothing, a later
// one is refused), then a pass is scheduled for work that waited.
[[nodiscard]] Result<void> install_velmarr_remote_turn_coordinator(std::shared_ptr<velmarr::VelmarrRuntime> runtime);

// Marks remote-turn work as pending and starts the coordinator's worker when
// none runs; after stop_velmarr_remote_turn_coordinator, only marks it (the
// next start's repair finds the work).
void schedule_velmarr_remote_turn_coordinator();

// How long the exit of a process waits for a coordinator pass in flight.
inline constexpr std::chrono::milliseconds COORDINATOR_EXIT_GRACE{5000};

// Shutdown: no pass or retry starts any more, a retry timer ends at once,
// and this waits up to `grace` for the coordinator's threads to end; false
// when one was still running then. Also run at process exit.
bool stop_velmarr_remote_turn_coordinator(std::chrono::milliseconds grace);

// Applies the accepted Velmarr events of a phone push to the bridge tables
// in one transaction (velmarr_bridge/ingest.h); the number of remote turns
// newly queued. A new turn's opening status and milestone are signed only
// while the remote-turn runtime is installed.
[[nodiscard]] Result<std::size_t> ingest_velmarr_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth);
// Refuses, before a push is appended, a Velmarr event of it that the bridge
// would refuse for good (velmarr_bridge/ingest.h); nothing is kept.
[[nodiscard]] Result<void> check_velmarr_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth);
// Re-applies the device's stored Velmarr events since its session was
// issued, one transaction each; the number of turns it queued. An event
// refused for good is recorded once as refused and skipped from then on.
[[nodiscard]] Result<std::size_t> repair_velmarr_ledger_projection_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ledger::ContinuityAuthContext& auth);

// The installed remote-turn runtime; none until one is installed.
[[nodiscard]] std::shared_ptr<velmarr::VelmarrRuntime> installed_velmarr_remote_runtime();

// A running turn of a revoked trust, fenced in the runtime (when one was
// installed) until its exact cancellation is confirmed.
struct VelmarrPendingCancellation {
    std::string owner_account_ref;
    std::string request_id;
    std::string conversation_id;
    std::string talix_session_id;
    std::string lifecycle_id;
    std::optional<std::string> model_id;
    bool fence_registered = false;
};

// What a revocation's transaction hands to its aftermath: the status events
// of the queued turns it ended (to ring the doorbell for after the commit)
// and the fenced running turns to cancel.
struct VelmarrTrustRevocationPlan {
    std::vector<std::string> terminal_event_ids;
    std::vector<VelmarrPendingCancellation> pending_cancellations;
};

inline constexpr std::string_view VELMARR_RUNTIME_UNAVAILABLE =
    "Velmarr runtime is unavailable; exact cancellations remain durably pending";

// Inside the caller's transaction: rejects the trust's requested activations
// with a signed receipt; the texts to ring the doorbell for after the commit.
[[nodiscard]] Result<std::vector<std::string>> reject_velmarr_activations_for_trust(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view trust_id, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& signing_key);

// Inside the caller's transaction: moves the trust's queued or running remote
// turns to cancellation pending or a terminal state and fences their runs.
[[nodiscard]] Result<VelmarrTrustRevocationPlan> prepare_velmarr_turns_for_trust_revocation(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view trust_id, std::string_view now, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& signing_key, const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

// After the commit: cancels each fenced run, finalizes its cancellation and
// rings the doorbell for it, stopping at the first failure. Without a runtime
// the cancellations stay pending (VELMARR_RUNTIME_UNAVAILABLE).
[[nodiscard]] Result<void> complete_velmarr_trust_revocation_plan(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& signing_key,
    const std::vector<VelmarrPendingCancellation>& pending, const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

// After a rollback: releases the fences the plan took.
void release_velmarr_trust_revocation_plan(const std::vector<VelmarrPendingCancellation>& pending,
                                           const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

// Own immediate transaction: ends one turn in 'cancellation_pending' whose
// run is confirmed stopped; the status event id to ring.
[[nodiscard]] Result<std::string> finalize_velmarr_pending_cancellation(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& signing_key,
    const VelmarrPendingCancellation& pending);

// The oldest turn of the active account in 'cancellation_pending': fenced
// again, cancelled exactly, finalized; false when none waits.
[[nodiscard]] Result<bool> finalize_one_pending_velmarr_cancellation(
    storage::Connection& database, velmarr::VelmarrRuntime& runtime,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& signing_key);

}  // namespace talix::ondova::velmarr_bridge
