// The artifact outbox: one sealed row of kind "desktop-artifact-outbox" in
// the continuity receipts table for every artifact event this desktop signed
// and appended for the phone, holding the signed envelope, the keys that make
// queueing idempotent and its delivery state ("queued", then "delivered" once
// the phone acknowledges the page that carried it). Items are never removed.
// The caller's thread and connection; save and acknowledge run inside the
// caller's immediate transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/sync_receipt.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::artifacts {

inline constexpr std::string_view ARTIFACT_OUTBOX_KIND = "desktop-artifact-outbox";
inline constexpr std::string_view ARTIFACT_OUTBOX_RECORD_KIND = "receipt.desktop-artifact-outbox";
inline constexpr std::string_view ARTIFACT_OUTBOX_FIELD = "receipt";
inline constexpr std::string_view ARTIFACT_RECEIPT_PREFIX = "receipt.artifact.outbox.";
inline constexpr std::string_view ARTIFACT_STATUS_QUEUED = "queued";
inline constexpr std::string_view ARTIFACT_STATUS_DELIVERED = "delivered";
inline constexpr std::string_view ARTIFACT_DISPATCH_DEPENDENCY =
    "Waiting for an authenticated Ondova pull and matching signed acknowledgement";

inline constexpr std::string_view OUTBOX_LOCAL_ONLY = "local-only artifacts cannot enter continuity outbox";
inline constexpr std::string_view ARTIFACT_OUTBOX_UNDECODABLE = "Unable to decode protected desktop artifact outbox item.";
inline constexpr std::string_view ARTIFACT_OUTBOX_DEVICE_BINDING =
    "continuity_data_unavailable: protected artifact outbox device binding failed";
inline constexpr std::string_view ARTIFACT_OUTBOX_OWNER_MISSING =
    "continuity_data_unavailable: protected artifact outbox owner is missing";
inline constexpr std::string_view ARTIFACT_OUTBOX_OWNER_BINDING =
    "continuity_data_unavailable: protected artifact outbox owner binding failed";
inline constexpr std::string_view ARTIFACT_OUTBOX_ORIGIN_BINDING =
    "continuity_data_unavailable: protected artifact outbox origin binding failed";
inline constexpr std::string_view ARTIFACT_PAYLOAD_OWNER_MISSING =
    "continuity_data_unavailable: protected artifact payload owner is missing";
inline constexpr std::string_view ARTIFACT_PAYLOAD_OWNER_BINDING =
    "continuity_data_unavailable: protected artifact payload owner binding failed";

struct ArtifactOutboxItem {
    std::string receipt_id;
    std::string idempotency_key;
    std::string request_fingerprint;
    std::string status;
    ledger::ContinuityEventEnvelope event;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> sync_receipt_id;
    std::optional<std::string> owner_account_ref;

    friend bool operator==(const ArtifactOutboxItem&, const ArtifactOutboxItem&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactOutboxItem*);

// A stored item's opened text: one object and nothing but white space
// around it, no member twice, every required member of its type.
[[nodiscard]] Result<ArtifactOutboxItem> read_artifact_outbox_item_text(std::string_view text);
// The compact text in declared order.
[[nodiscard]] Result<std::string> write_artifact_outbox_item_text(const ArtifactOutboxItem& item);

// "receipt.artifact.outbox." and the first 24 hex digits of the SHA-256 of
// the event id.
[[nodiscard]] std::string artifact_outbox_receipt_id(std::string_view event_id);

// Checks the item's owner and origin account against `account_ref`, seals
// it under its receipt id and origin device and inserts its row (a receipt
// id already taken fails with the database's constraint text).
[[nodiscard]] Result<void> save_artifact_outbox_under_authority(storage::Connection& db,
                                                                crypto::ContinuityKeyStore& keys,
                                                                std::string_view account_ref,
                                                                const ArtifactOutboxItem& item);

// The account's items, newest first, each opened and checked against its
// row's device and the authority's account (owner, origin and payload
// owner); the first bad row fails the whole load. The authority is checked
// again before the items are returned.
[[nodiscard]] Result<std::vector<ArtifactOutboxItem>> load_artifact_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);

// The account's items written for one request id (their event's
// correlation id), newest first, each opened and checked as the whole load
// checks it; the other items are not read.
[[nodiscard]] Result<std::vector<ArtifactOutboxItem>> load_artifact_outbox_items_of_request(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view request_id);

// Marks every not yet delivered item of the account on `stream_id` whose
// event is listed "delivered" under `sync_receipt_id`; the number marked.
[[nodiscard]] Result<std::size_t> acknowledge_artifact_outbox_events(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    const std::vector<std::string>& event_ids, std::string_view sync_receipt_id);

// The receipt the commands answer and the snapshot lists.
[[nodiscard]] ::talix::artifacts::ArtifactSyncReceipt artifact_sync_receipt(const ArtifactOutboxItem& item);

// The load, item by item as receipts, in the same order.
[[nodiscard]] Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);
[[nodiscard]] Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// An artifact and the request id its events were queued under (the record's
// provenance source id, or its own id when it has none).
struct ArtifactRequest {
    std::string artifact_id;
    std::string request_id;
};
// The receipts of these artifacts' events only, found by their request ids,
// newest first. The other items are neither read nor opened.
[[nodiscard]] Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_of_artifacts(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::vector<ArtifactRequest>& artifacts);

}  // namespace talix::ondova::artifacts
