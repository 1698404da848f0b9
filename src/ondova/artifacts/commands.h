// The artifact commands of the phone link: each changes the signed-in
// account's artifact store and then queues the saved record for the phone,
// answering what the store did and the receipt of the queued event. The
// change and its outbox item commit in one immediate transaction, so a crash
// never leaves a saved record that the phone is never sent; a queueing that
// fails (no signing identity, an event above the gate's bounds) is undone
// alone and is the command's error while the change stays saved. The
// caller's connection sees only the final authority check. Each command
// initialises the workspace, holds the account-authority transition lock to
// its end and opens its own connections. They run on the artifacts lane
// (dispatcher/lanes.h), so a write and a later tombstone keep their order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/store.h"
#include "artifacts/sync_receipt.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::artifacts {

struct ArtifactMutationOutcome {
    ::talix::artifacts::ArtifactWriteOutcome write{};
    std::optional<::talix::artifacts::ArtifactSyncReceipt> sync{};
};
const dispatcher::RecordTable& record_table(const ArtifactMutationOutcome*);

// The write on the store of `workspace_root` under the captured authority,
// then the queueing of what the store answered: unless the store recorded a
// conflict without applying the write, the outcome's record is queued. The
// caller holds the transition lock and the open workspace connection.
[[nodiscard]] Result<ArtifactMutationOutcome> mutate_artifact_record_under_authority(
    const std::filesystem::path& workspace_root, storage::Connection& db,
    const accounts::authority::ActiveAccountAuthority& authority, ::talix::artifacts::ArtifactWriteRequest request);

// The tombstone of the trimmed id at the expected revision, stamped now
// (milliseconds), then the same queueing.
[[nodiscard]] Result<ArtifactMutationOutcome> tombstone_artifact_under_authority(
    const std::filesystem::path& workspace_root, storage::Connection& db,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view artifact_id,
    std::int64_t expected_revision);

// The argument of resolve_artifact_conflict.
struct ArtifactConflictResolutionInput {
    std::string conflict_id{};
    ::talix::artifacts::ArtifactConflictResolution resolution = ::talix::artifacts::ArtifactConflictResolution::keep_current;
};
const dispatcher::RecordTable& record_table(const ArtifactConflictResolutionInput*);
void from_json(const json::Value& value, ArtifactConflictResolutionInput& out);

// Resolves the trimmed conflict id now (milliseconds) and always queues the
// resolved record: the write member says it was applied, with no conflict.
[[nodiscard]] Result<ArtifactMutationOutcome> resolve_artifact_conflict(ArtifactConflictResolutionInput input);
[[nodiscard]] Result<json::Ordered> resolve_artifact_conflict_command(ArtifactConflictResolutionInput input);

[[nodiscard]] Result<ArtifactMutationOutcome> mutate_artifact_record(::talix::artifacts::ArtifactWriteRequest request);
[[nodiscard]] Result<ArtifactMutationOutcome> tombstone_artifact_and_queue(std::string artifact_id,
                                                                           std::int64_t expected_revision);

// The command replies: the whole outcome, or its write member alone (the
// event is queued all the same).
[[nodiscard]] Result<json::Ordered> mutate_artifact_record_command(::talix::artifacts::ArtifactWriteRequest request);
[[nodiscard]] Result<json::Ordered> tombstone_artifact_and_queue_command(std::string artifact_id,
                                                                         std::int64_t expected_revision);
[[nodiscard]] Result<json::Ordered> write_artifact_record_command(::talix::artifacts::ArtifactWriteRequest request);
[[nodiscard]] Result<json::Ordered> tombstone_artifact_record_command(std::string artifact_id,
                                                                      std::int64_t expected_revision);

}  // namespace talix::ondova::artifacts
