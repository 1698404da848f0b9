#include "ondova/velmarr_bridge.h"

#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/velmarr_bridge/ingest.h"

#include <mutex>

namespace talix::ondova::velmarr_bridge {

namespace {

// The process-wide runtime handle: written once by start-up, read by the
// message drain and the ingest from any thread. Never destroyed, so a
// reader on a detached thread outlives no owner.
struct RemoteRuntimeSlot {
    std::mutex lock;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
};

RemoteRuntimeSlot& remote_runtime_slot() {
    static RemoteRuntimeSlot* const slot = new RemoteRuntimeSlot();
    return *slot;
}

}  // namespace

Result<void> repair_velmarr_remote_turns_on_startup(storage::Connection*, const std::shared_ptr<velmarr::VelmarrRuntime>&) {
    return {};
}

Result<void> install_velmarr_remote_turn_coordinator(std::shared_ptr<velmarr::VelmarrRuntime> runtime) {
    // Start-up without a runtime (a full disk kept Velmarr off) installs
    // nothing; the first runtime given stays.
    RemoteRuntimeSlot& slot = remote_runtime_slot();
    std::lock_guard guard(slot.lock);
    if (!slot.runtime && runtime) slot.runtime = std::move(runtime);
    return {};
}

void schedule_velmarr_remote_turn_coordinator() {}

Result<std::size_t> ingest_velmarr_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth) {
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    VelmarrIngestContext context(keys, installed_velmarr_remote_runtime() != nullptr);
    return ingest_velmarr_events(db, context, events, authority, auth);
}

Result<std::size_t> repair_velmarr_ledger_projection_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ledger::ContinuityAuthContext& auth) {
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    VelmarrIngestContext context(keys, installed_velmarr_remote_runtime() != nullptr);
    return repair_velmarr_projection(db, context, authority, auth);
}

std::shared_ptr<velmarr::VelmarrRuntime> installed_velmarr_remote_runtime() {
    RemoteRuntimeSlot& slot = remote_runtime_slot();
    std::lock_guard guard(slot.lock);
    return slot.runtime;
}

Result<std::vector<std::string>> reject_velmarr_activations_for_trust(storage::Connection&,
                                                                      const accounts::authority::ActiveAccountAuthority&,
                                                                      std::string_view,
                                                                      const identity::OndovaInstallationIdentity&,
                                                                      const identity::OndovaSigningKey&) {
    return std::vector<std::string>{};
}

Result<VelmarrTrustRevocationPlan> prepare_velmarr_turns_for_trust_revocation(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&, std::string_view, std::string_view,
    const identity::OndovaInstallationIdentity&, const identity::OndovaSigningKey&,
    const std::shared_ptr<velmarr::VelmarrRuntime>&) {
    return VelmarrTrustRevocationPlan{};
}

Result<void> complete_velmarr_trust_revocation_plan(storage::Connection&,
                                                    const accounts::authority::ActiveAccountAuthority&,
                                                    const identity::OndovaInstallationIdentity&,
                                                    const identity::OndovaSigningKey&,
                                                    const std::vector<VelmarrPendingCancellation>& pending,
                                                    const std::shared_ptr<velmarr::VelmarrRuntime>& runtime) {
    // The exact cancellation is not built yet, so a fenced run stays pending.
    (void)runtime;
    if (pending.empty()) return {};
    return fail(std::string(VELMARR_RUNTIME_UNAVAILABLE));
}

void release_velmarr_trust_revocation_plan(const std::vector<VelmarrPendingCancellation>&,
                                           const std::shared_ptr<velmarr::VelmarrRuntime>&) {}

}  // namespace talix::ondova::velmarr_bridge
