// The file import: a manifest announced under the signed-in account, chunks
// and the finalization under the contract it handed out, and the record that
// names the verified blob written and queued for the phone.
#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/commands/session.h"
#include "artifacts/sync_receipt.h"
#include "base/unicode.h"
#include "ondova/artifacts/commands.h"

namespace talix::artifacts::commands {

namespace {

constexpr std::string_view RESTART_IMPORT = "account_authority_changed: restart file import under the current account";
constexpr std::string_view RECORD_NOT_BOUND = "artifact_import_invalid: record does not match the verified file import";
constexpr std::size_t MAX_IMPORT_ARTIFACT_ID_BYTES = 256;

Result<void> check_contract(const ArtifactImportAuthorityContract& scope,
                            const accounts::authority::ActiveAccountAuthority& authority) {
    if (scope.account_ref != authority.owner_account_ref || scope.authority_revision != authority.authority_revision) {
        return fail(std::string(RESTART_IMPORT));
    }
    return {};
}

// The record names the import's artifact and blob, and that blob was
// finalised for this account: a record naming a blob that never completed
// would reach the phone pointing at content that does not exist.
Result<void> require_artifact_import_record(ArtifactStore& store, const std::string& owner,
                                            const ArtifactImportAuthorityContract& scope,
                                            const ArtifactWriteRequest& request) {
    const auto& record = request.record;
    if (record.artifact_id != scope.artifact_id || !record.blob_id || *record.blob_id != scope.blob_id) {
        return fail(std::string(RECORD_NOT_BOUND));
    }
    const auto status = TRY(store.blob_status_owned(owner, scope.blob_id));
    if (!status || *status != "complete") return fail(std::string(RECORD_NOT_BOUND));
    return {};
}

}  // namespace

const dispatcher::RecordTable& record_table(const ArtifactImportAuthorityContract*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using C = ArtifactImportAuthorityContract;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&C::account_ref>("accountRef", Presence::required),
        field<&C::authority_revision>("authorityRevision", Presence::required),
        field<&C::blob_id>("blobId", Presence::required),
        field<&C::artifact_id>("artifactId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactImportAuthorityContract", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ArtifactImportAuthorityContract& out) {
    out = dispatcher::read_or_throw<ArtifactImportAuthorityContract>(value);
}

Result<json::Ordered> begin_artifact_file_import(BlobManifest manifest, std::string artifact_id) {
    auto session = TRY(open_authority_held_session());
    const std::string id(unicode::trim_whitespace(artifact_id));
    if (id.empty() || id.size() > MAX_IMPORT_ARTIFACT_ID_BYTES) {
        return fail("artifact_import_invalid: artifact identity is invalid");
    }
    const std::string& owner = session.authority.owner_account_ref;
    BlobResumeState resume;
    std::optional<ArtifactRecord> existing;
    {
        auto store = TRY(artifact_store(session.root));
        resume = TRY(store.accept_blob_manifest_scoped(manifest, owner));
        existing = TRY(store.read_scoped(id, owner));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    const ArtifactImportAuthorityContract scope{.account_ref = owner,
                                                .authority_revision = session.authority.authority_revision,
                                                .blob_id = manifest.blob_id,
                                                .artifact_id = id};
    json::Ordered reply = json::Ordered::object();
    reply["scope"] = dispatcher::to_ordered(scope);
    reply["resume"] = dispatcher::to_ordered(resume);
    reply["existingRecord"] = dispatcher::to_ordered(existing);
    return reply;
}

Result<json::Ordered> put_artifact_file_import_chunk(ArtifactImportAuthorityContract scope, std::uint64_t index,
                                                     ByteArray bytes) {
    auto session = TRY(open_authority_held_session(WorkspaceStart::unless_initialised));
    TRY(check_contract(scope, session.authority));
    BlobResumeState resume;
    {
        auto store = TRY(artifact_store(session.root));
        resume = TRY(store.put_blob_chunk_scoped(scope.blob_id, index,
                                                 std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                  bytes.size()),
                                                 session.authority.owner_account_ref));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return dispatcher::to_ordered(resume);
}

Result<json::Ordered> finalize_artifact_file_import(ArtifactImportAuthorityContract scope) {
    auto session = TRY(open_authority_held_session());
    TRY(check_contract(scope, session.authority));
    {
        auto store = TRY(artifact_store(session.root));
        TRY(store.finalize_blob_scoped(scope.blob_id, session.authority.owner_account_ref));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return json::Ordered{{"verified", true}};
}

Result<json::Ordered> commit_artifact_file_import(ArtifactImportAuthorityContract scope,
                                                  ArtifactWriteRequest request) {
    auto session = TRY(open_authority_held_session());
    TRY(check_contract(scope, session.authority));
    {
        auto store = TRY(artifact_store(session.root));
        TRY(require_artifact_import_record(store, session.authority.owner_account_ref, scope, request));
    }
    return dispatcher::to_ordered(TRY(ondova::artifacts::mutate_artifact_record_under_authority(
        session.root, session.db, session.authority, std::move(request))));
}

}  // namespace talix::artifacts::commands
