#include "ondova/artifacts/commands.h"

#include <functional>
#include <optional>
#include <utility>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "ondova/artifacts/queue.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::artifacts {

namespace store = ::talix::artifacts;

namespace {

// The opening every artifact command shares: the workspace initialised, the
// transition lock held to the end, the workspace connection and the
// signed-in account read once under the lock.
struct ArtifactCommandSession {
    std::filesystem::path root;
    PoisonableMutex::Guard guard;
    storage::Connection db;
    accounts::authority::ActiveAccountAuthority authority;
};

Result<ArtifactCommandSession> open_artifact_command_session() {
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return ArtifactCommandSession{std::move(root), std::move(guard), std::move(db), std::move(*current)};
}

// The store's change and the queueing of its record, on the store's own
// connection in one immediate transaction: a kill at any point leaves both
// or neither, never a saved record that no outbox item carries to the
// phone. A queueing that fails is undone alone and the change commits,
// answered with the queueing's error while the change stays saved.
// The signing identity is read before the write lock is taken.
using StoreChange = std::function<Result<store::ArtifactWriteOutcome>(store::ArtifactStore&)>;

Result<ArtifactMutationOutcome> change_and_queue(const std::filesystem::path& workspace_root, storage::Connection& db,
                                                 const accounts::authority::ActiveAccountAuthority& authority,
                                                 const StoreChange& change) {
    auto artifacts = TRY(store::artifact_store(workspace_root));
    storage::Connection& shared = artifacts.connection();
    auto signing = bridge::load_bridge_signing(shared);
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);

    auto transaction = TRY(storage::Transaction::begin(shared));
    ArtifactMutationOutcome outcome;
    outcome.write = TRY(change(artifacts));
    TALIX_FAILPOINT("artifact_commands.store_written");
    std::optional<Error> queue_error;
    if (!outcome.write.conflict_id || outcome.write.applied) {
        // The queueing is a savepoint of this transaction (see queue.h).
        auto queued = signing ? queue_saved_artifact_under_authority(shared, keys, *signing, outcome.write.record,
                                                                     authority)
                              : Result<store::ArtifactSyncReceipt>(fail(signing.error()));
        if (queued) outcome.sync = std::move(*queued);
        else queue_error = fail(std::move(queued).error());
    }
    TRY(accounts::authority::assert_unchanged(shared, authority));
    TRY(transaction.commit());
    TALIX_FAILPOINT("artifact_commands.committed");
    if (queue_error) return std::move(*queue_error);
    TRY(accounts::authority::assert_unchanged(db, authority));
    return outcome;
}

}  // namespace

const dispatcher::RecordTable& record_table(const ArtifactMutationOutcome*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using M = ArtifactMutationOutcome;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&M::write>("write", Presence::required),
        field<&M::sync>("sync", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactMutationOutcome", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<ArtifactMutationOutcome> mutate_artifact_record_under_authority(
    const std::filesystem::path& workspace_root, storage::Connection& db,
    const accounts::authority::ActiveAccountAuthority& authority, store::ArtifactWriteRequest request) {
    return change_and_queue(workspace_root, db, authority, [&](store::ArtifactStore& artifacts) {
        return artifacts.write_scoped(std::move(request), authority.owner_account_ref);
    });
}

Result<ArtifactMutationOutcome> tombstone_artifact_under_authority(
    const std::filesystem::path& workspace_root, storage::Connection& db,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view artifact_id,
    std::int64_t expected_revision) {
    const std::string id(unicode::trim_whitespace(artifact_id));
    return change_and_queue(workspace_root, db, authority, [&](store::ArtifactStore& artifacts) {
        return artifacts.tombstone_scoped(id, expected_revision, store::now_rfc3339(), authority.owner_account_ref);
    });
}

const dispatcher::RecordTable& record_table(const ArtifactConflictResolutionInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using I = ArtifactConflictResolutionInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&I::conflict_id>("conflictId", Presence::required),
        field<&I::resolution>("resolution", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactConflictResolutionInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ArtifactConflictResolutionInput& out) {
    out = dispatcher::read_or_throw<ArtifactConflictResolutionInput>(value);
}

Result<ArtifactMutationOutcome> resolve_artifact_conflict(ArtifactConflictResolutionInput input) {
    auto session = TRY(open_artifact_command_session());
    const std::string id(unicode::trim_whitespace(input.conflict_id));
    // The resolution always answers applied with no conflict, so its record
    // is always queued.
    return change_and_queue(session.root, session.db, session.authority,
                            [&](store::ArtifactStore& artifacts) -> Result<store::ArtifactWriteOutcome> {
                                auto resolved = TRY(artifacts.resolve_conflict_scoped(
                                    id, input.resolution, store::now_rfc3339(), session.authority.owner_account_ref));
                                return store::ArtifactWriteOutcome{.applied = true,
                                                                   .idempotent = false,
                                                                   .conflict_id = std::nullopt,
                                                                   .record = std::move(resolved)};
                            });
}


Result<ArtifactMutationOutcome> mutate_artifact_record(store::ArtifactWriteRequest request) {
    auto session = TRY(open_artifact_command_session());
    return mutate_artifact_record_under_authority(session.root, session.db, session.authority, std::move(request));
}

Result<ArtifactMutationOutcome> tombstone_artifact_and_queue(std::string artifact_id, std::int64_t expected_revision) {
    auto session = TRY(open_artifact_command_session());
    return tombstone_artifact_under_authority(session.root, session.db, session.authority, artifact_id,
                                              expected_revision);
}

namespace {

// A data key the keyring cannot give is answered with the phone link's
// sentence, which names the one action; the layer's code is for the log.
template <class T>
Result<T> said_plainly(Result<T> result) {
    if (result) return result;
    const std::string code = crypto::diagnostic_code(result.error());
    if (code == crypto::diagnostic_code(crypto::KEY_MISSING) ||
        code == crypto::diagnostic_code(crypto::KEYRING_UNAVAILABLE))
        return fail(std::string(crypto::PHONE_LINK_KEY_LOCKED));
    return result;
}

}  // namespace

Result<json::Ordered> mutate_artifact_record_command(store::ArtifactWriteRequest request) {
    return dispatcher::to_ordered(TRY(said_plainly(mutate_artifact_record(std::move(request)))));
}

Result<json::Ordered> tombstone_artifact_and_queue_command(std::string artifact_id, std::int64_t expected_revision) {
    return dispatcher::to_ordered(
        TRY(said_plainly(tombstone_artifact_and_queue(std::move(artifact_id), expected_revision))));
}

Result<json::Ordered> write_artifact_record_command(store::ArtifactWriteRequest request) {
    return dispatcher::to_ordered(TRY(said_plainly(mutate_artifact_record(std::move(request)))).write);
}

Result<json::Ordered> tombstone_artifact_record_command(std::string artifact_id, std::int64_t expected_revision) {
    return dispatcher::to_ordered(
        TRY(said_plainly(tombstone_artifact_and_queue(std::move(artifact_id), expected_revision))).write);
}

Result<json::Ordered> resolve_artifact_conflict_command(ArtifactConflictResolutionInput input) {
    return dispatcher::to_ordered(TRY(said_plainly(resolve_artifact_conflict(std::move(input)))));
}

}  // namespace talix::ondova::artifacts
