// The one writer of the Velmarr events this desktop authors for the phone
// (activation receipts, turn statuses, turn milestones): each becomes a
// signed, hash-chained continuity envelope in the account's ledger under a
// deterministic id, so writing the same event again writes nothing and
// other content under a taken id is refused. Everything runs inside the
// caller's transaction and never commits; the caller commits, then rings
// the doorbell. The caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/identity.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::velmarr_bridge {

// What signing one event needs: the installation identity, its signing key
// and the continuity data keys the ledger seals with. All borrowed.
struct VelmarrSigner {
    const identity::OndovaInstallationIdentity& identity;
    const identity::OndovaSigningKey& key;
    crypto::ContinuityKeyStore& keys;
};

struct VelmarrEventInput {
    std::optional<std::string> occurred_at;  // none: now
    std::string stream_id;
    std::string event_id;
    std::string entity_id;
    std::string correlation_id;
    std::string causation_id;
    std::string event_type;
    std::int64_t revision = 1;
    json::Value data;
};

inline constexpr std::string_view EVENT_IDENTITY_CONFLICT =
    "Deterministic Velmarr event identity already has different content";

// The event id, whether written now or found written with identical content.
[[nodiscard]] Result<std::string> insert_signed_velmarr_event(storage::Connection& db,
                                                              std::string_view owner_account_ref,
                                                              const VelmarrSigner& signer,
                                                              const VelmarrEventInput& event);

// Statuses: revision 1 for "queued", 2 for "running", 3 otherwise. The
// status event goes into the stream of the turn's request event. Returns the
// status receipt id.
[[nodiscard]] Result<std::string> emit_velmarr_turn_status(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    std::string_view request_id, std::string_view conversation_id, std::string_view lifecycle_id,
    const std::optional<std::string>& model_id, std::string_view status, std::string_view summary);

// The status event id of a request's status (the doorbell's text).
[[nodiscard]] std::string velmarr_status_event_id(std::string_view account_ref, std::string_view request_id,
                                                  std::string_view status);

// Milestones ("accepted", "work_started", "done", "failed"): at most four per
// request, at least one second apart, in the request's progress stream; an
// existing milestone is always written again (found, or refused when it
// differs). The milestone event id, or none when skipped.
[[nodiscard]] Result<std::optional<std::string>> emit_velmarr_turn_milestone(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    const std::optional<std::string>& occurred_at, std::string_view request_id, std::string_view conversation_id,
    std::string_view lifecycle_id, std::string_view milestone, const std::optional<std::string>& runtime_id,
    const std::optional<std::string>& model_id);

}  // namespace talix::ondova::velmarr_bridge
