// The record, snapshot, blob and files-area commands.
#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/commands/session.h"
#include "artifacts/sync_receipt.h"
#include "base/unicode.h"
#include "ondova/artifacts/outbox.h"
#include "workspace/files_scope.h"

namespace talix::artifacts::commands {

namespace {

std::string text_of(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

}  // namespace

Result<json::Ordered> read_artifact_snapshot() {
    auto session = TRY(open_authority_held_session());
    const std::optional<std::string> owner = session.authority.owner_account_ref;
    json::Ordered snapshot = json::Ordered::object();
    // Room for the four lists up front: a member added to a full object
    // copies the ones before it, the records included.
    snapshot.get_ref<json::Ordered::object_t&>().reserve(4);
    {
        auto store = TRY(artifact_store(session.root));
        snapshot["records"] = dispatcher::to_ordered(TRY(store.list_scoped(true, owner)));
        json::Ordered conflicts = json::Ordered::array();
        for (const auto& conflict : TRY(store.list_conflicts_scoped(owner)))
            conflicts.push_back(conflict_to_ordered(conflict));
        snapshot["conflicts"] = std::move(conflicts);
        snapshot["blobs"] = dispatcher::to_ordered(TRY(store.list_blob_states_scoped(owner)));
        // On the authority connection, with the keys the store has read.
        snapshot["outbox"] = dispatcher::to_ordered(TRY(ondova::artifacts::load_artifact_sync_receipts_under_authority(
            session.db, store.seal_keys().key_store(), session.authority)));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return snapshot;
}

Result<json::Ordered> read_artifact_record(std::string artifact_id) {
    auto session = TRY(open_authority_held_session());
    std::optional<ArtifactRecord> record;
    {
        auto store = TRY(artifact_store(session.root));
        record = TRY(store.read_scoped(trimmed(artifact_id), session.authority.owner_account_ref));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return dispatcher::to_ordered(record);
}

Result<json::Ordered> accept_artifact_blob_manifest(BlobManifest manifest) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        return dispatcher::to_ordered(TRY(store.accept_blob_manifest_scoped(manifest, owner)));
    });
}

Result<json::Ordered> put_artifact_blob_chunk(std::string blob_id, std::uint64_t index, ByteArray bytes) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        return dispatcher::to_ordered(TRY(store.put_blob_chunk_scoped(trimmed(blob_id), index, text_of(bytes), owner)));
    });
}

Result<json::Ordered> finalize_artifact_blob(std::string blob_id) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        TRY(store.finalize_blob_scoped(trimmed(blob_id), owner));
        return json::Ordered{{"verified", true}};
    });
}

Result<json::Ordered> read_artifact_workspace_file(std::string relative_path) {
    auto session = TRY(open_authority_held_session());
    std::string content;
    {
        auto store = TRY(artifact_store(session.root));
        const auto scope =
            TRY(workspace::files_workspace_scope(session.root, session.authority.owner_account_ref, false));
        content = TRY(store.read_workspace_file(scope, trimmed(relative_path)));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    json::Ordered reply = json::Ordered::object();
    reply["relativePath"] = relative_path;
    reply["bytes"] = json::byte_array<json::Ordered>(content);
    reply["contentHash"] = sha256_hex(content);
    return reply;
}

Result<std::string> write_artifact_workspace_file(std::string relative_path, ByteArray bytes,
                                                  std::optional<std::string> expected_hash) {
    auto session = TRY(open_authority_held_session());
    std::string hash;
    {
        auto store = TRY(artifact_store(session.root));
        const auto scope =
            TRY(workspace::files_workspace_scope(session.root, session.authority.owner_account_ref, true));
        hash = TRY(store.write_workspace_file(scope, trimmed(relative_path), text_of(bytes), expected_hash));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return hash;
}

}  // namespace talix::artifacts::commands
