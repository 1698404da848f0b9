// The phone's Velmarr events applied to the bridge tables: thread upserts and
// tombstones to velmarr_thread_bindings, activation requests (sealed) to
// velmarr_activations, turn requests (sealed) to velmarr_remote_turns. Each
// runs inside the ingest's transaction after the event passed validation and
// the account and device checks; an identical replay writes nothing. The
// caller's thread and connection.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/velmarr_bridge/currentness.h"
#include "ondova/velmarr_bridge/signed_events.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::ondova::velmarr_bridge {

// What the projections need besides the event: the continuity data keys and,
// when the remote-turn coordinator is installed, the signer of a new turn's
// opening status and milestone (loaded on first use, kept for the call).
class VelmarrIngestContext {
public:
    VelmarrIngestContext(crypto::ContinuityKeyStore& keys, bool sign_progress)
        : m_keys(keys), m_sign_progress(sign_progress) {}
    crypto::ContinuityKeyStore& keys() { return m_keys; }
    bool sign_progress() const { return m_sign_progress; }
    [[nodiscard]] Result<VelmarrSigner> signer(storage::Connection& db);

private:
    struct Material {
        identity::OndovaInstallationIdentity identity;
        identity::OndovaSigningKey key;
    };
    crypto::ContinuityKeyStore& m_keys;
    bool m_sign_progress;
    std::optional<Material> m_material;
};

[[nodiscard]] Result<void> project_velmarr_thread(storage::Connection& db, const ledger::ContinuityEventEnvelope& e,
                                                  const accounts::authority::ActiveAccountAuthority& authority,
                                                  const VelmarrTrustBinding& trust, bool tombstone);

[[nodiscard]] Result<void> project_velmarr_activation_request(
    storage::Connection& db, VelmarrIngestContext& context, const ledger::ContinuityEventEnvelope& e,
    const accounts::authority::ActiveAccountAuthority& authority, const VelmarrTrustBinding& trust);

// "lifecycle.velmarr." + the first 24 hex digits of SHA-256 of
// "<account ref>:<request id>".
[[nodiscard]] std::string velmarr_lifecycle_id(std::string_view account_ref, std::string_view request_id);

inline constexpr std::string_view TURN_WITHOUT_CONVERSATION_STREAM =
    "Velmarr turn request is missing its conversation: no stream of the phone holds the conversation its answer "
    "would go to";

// Whether a new turn was queued (false for an accepted replay).
[[nodiscard]] Result<bool> project_velmarr_turn_request(storage::Connection& db, VelmarrIngestContext& context,
                                                        const ledger::ContinuityEventEnvelope& e,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        const VelmarrTrustBinding& trust);

}  // namespace talix::ondova::velmarr_bridge
