// Artifact continuity events: every saved state of an account-bound artifact
// record becomes, once, one signed event on the account's artifact stream
// ("stream.talix.artifacts." and the account reference; one stream per
// account, shared with the phone), appended to the ledger, projected and
// recorded as an outbox item in one immediate transaction (a savepoint when
// the caller's connection is inside one: the record's own write). Queueing is
// idempotent per record state and installation through the outbox, and
// rings no doorbell. Callers hold the account-authority transition lock, on
// which the outbox lookup before the transaction relies. The caller's thread
// and connection.
#pragma once

#include <string>
#include <string_view>

#include "artifacts/record.h"
#include "artifacts/sync_receipt.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/artifacts/outbox.h"

namespace talix::ondova::bridge {
struct BridgeSigning;
}

namespace talix::ondova::artifacts {

inline constexpr std::string_view LOCAL_ONLY_ARTIFACT = "local-only artifacts cannot enter continuity sync";
inline constexpr std::string_view IDEMPOTENCY_REUSED = "Artifact idempotency key was reused with different content.";
inline constexpr std::string_view ARTIFACT_EVENT_PREFIX = "event.talix.artifact.";

// "stream.talix.artifacts." and the reference; the artifact store's
// reference refusal when it is not one.
[[nodiscard]] Result<std::string> artifact_stream_id(std::string_view account_ref);

// Domain, event type and entity key of a record's event.
struct ArtifactEventKind {
    std::string_view domain;
    std::string_view event_type;
    std::string_view entity_key;
};
[[nodiscard]] ArtifactEventKind artifact_event_kind(::talix::artifacts::ArtifactKind kind, bool tombstone);

// The correlation id of the record's event (and the request id of its
// outbox row): the provenance's source id, else the artifact id.
[[nodiscard]] std::string artifact_correlation_id(const ::talix::artifacts::ArtifactRecord& record);
// "artifact:<id>:<revision>:<content hash>".
[[nodiscard]] std::string artifact_idempotency_key(const ::talix::artifacts::ArtifactRecord& record);
// SHA-256 of the canonical JSON of the whole record (all 18 members).
[[nodiscard]] Result<std::string> artifact_request_fingerprint(const ::talix::artifacts::ArtifactRecord& record);

// The event's data object without the blob manifest's digest, which needs
// the database.
[[nodiscard]] json::Value artifact_event_data(const ::talix::artifacts::ArtifactRecord& record);

// Queues the saved record (see the header comment) and returns the receipt
// of its outbox item, the stored one when this state was queued before.
[[nodiscard]] Result<::talix::artifacts::ArtifactSyncReceipt> queue_saved_artifact_under_authority(
    storage::Connection& db, const ::talix::artifacts::ArtifactRecord& record,
    const accounts::authority::ActiveAccountAuthority& authority);
// The same with the signing identity and continuity keys the caller holds.
[[nodiscard]] Result<::talix::artifacts::ArtifactSyncReceipt> queue_saved_artifact_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const ::talix::artifacts::ArtifactRecord& record, const accounts::authority::ActiveAccountAuthority& authority);

// The body of the queueing's transaction: sign, bound, append, project, save
// the item and check the authority again. The new item.
[[nodiscard]] Result<ArtifactOutboxItem> queue_artifact_outbound_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const ::talix::artifacts::ArtifactRecord& record, const accounts::authority::ActiveAccountAuthority& authority,
    std::string stream_id, std::string idempotency_key, std::string fingerprint);

}  // namespace talix::ondova::artifacts
