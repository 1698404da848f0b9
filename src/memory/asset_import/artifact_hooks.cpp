// The asset side of the artifact store while the store itself is not part
// of the program: no workspace has asset custody, so there is no store to
// open and nothing to tombstone.
#include "memory/asset_import/asset_import.h"

namespace talix::memory::asset_import {

Result<std::shared_ptr<artifacts::ArtifactStore>> open_workspace_artifact_store(
    const std::optional<std::filesystem::path>&) {
    return std::shared_ptr<artifacts::ArtifactStore>();
}

Result<std::vector<std::string>> tombstone_asset_artifacts(artifacts::ArtifactStore&, std::string_view,
                                                           const types::MemoryRecord&, std::string_view) {
    return std::vector<std::string>();
}

}  // namespace talix::memory::asset_import
