#include "artifacts/sync_receipt.h"

namespace talix::artifacts {

const dispatcher::RecordTable& record_table(const ArtifactSyncReceipt*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using S = ArtifactSyncReceipt;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::receipt_id>("receiptId", Presence::required),
        field<&S::event_id>("eventId", Presence::required),
        field<&S::artifact_id>("artifactId", Presence::required),
        field<&S::revision>("revision", Presence::required),
        field<&S::status>("status", Presence::required),
        field<&S::event_type>("eventType", Presence::required),
        field<&S::dispatch_dependency>("dispatchDependency", Presence::required),
        field<&S::sync_receipt_id>("syncReceiptId", Presence::optional),
        field<&S::updated_at>("updatedAt", Presence::required),
        field<&S::owner_account_ref>("ownerAccountRef", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactSyncReceipt", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ArtifactWriteRequest& out) {
    out = dispatcher::read_or_throw<ArtifactWriteRequest>(value);
}

Result<ArtifactStore> artifact_store(const std::filesystem::path& workspace_root) {
    return ArtifactStore::open(workspace_root / "system" / "talix.db", workspace_root / "files" / ".artifact-blobs");
}

Result<ArtifactStore> artifact_store_on(storage::Connection db, const std::filesystem::path& workspace_root) {
    return ArtifactStore::open_on(std::move(db), workspace_root / "files" / ".artifact-blobs");
}

}  // namespace talix::artifacts
