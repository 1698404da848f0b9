// What a saved artifact change became for the paired phone: the receipt of
// its queued continuity event, as the artifact commands answer it and the
// artifact snapshot lists it; and the opening of the workspace's artifact
// store. Pure values; the opener returns a store for one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "artifacts/store.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::artifacts {

struct ArtifactSyncReceipt {
    std::string receipt_id{};
    std::string event_id{};
    std::string artifact_id{};
    std::int64_t revision = 0;
    std::string status{};
    std::string event_type{};
    std::string dispatch_dependency{};
    std::optional<std::string> sync_receipt_id{};
    std::string updated_at{};
    std::optional<std::string> owner_account_ref{};
    friend bool operator==(const ArtifactSyncReceipt&, const ArtifactSyncReceipt&) = default;
};
const dispatcher::RecordTable& record_table(const ArtifactSyncReceipt*);

// The command argument reader of a write request (throws the reader's
// sentence), for the commands that take one.
void from_json(const json::Value& value, ArtifactWriteRequest& out);

// The workspace's store: the database `system/talix.db` under the root, its
// blobs in `files/.artifact-blobs`.
[[nodiscard]] Result<ArtifactStore> artifact_store(const std::filesystem::path& workspace_root);
// The same store on `db`, an open connection to that workspace's database,
// which the store takes over (reach it again through connection()).
[[nodiscard]] Result<ArtifactStore> artifact_store_on(storage::Connection db,
                                                      const std::filesystem::path& workspace_root);

}  // namespace talix::artifacts
