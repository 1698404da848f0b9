#include "artifacts/commands/command_table.h"

#include "dispatcher/lanes.h"

namespace talix::artifacts::commands {

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    const auto artifacts_lane = on_lane(lanes::ARTIFACTS);
    return {
        command<&read_artifact_snapshot>("read_artifact_snapshot", on_blocking_pool),
        command<&read_artifact_snapshot_page>("read_artifact_snapshot_page", on_blocking_pool,
                                              optional_arg<std::uint64_t>("limit"),
                                              optional_arg<std::string>("cursor")),
        command<&read_artifact_record>("read_artifact_record", on_blocking_pool, arg<std::string>("artifactId")),
        command<&read_artifact_workspace_file>("read_artifact_workspace_file", on_blocking_pool,
                                               arg<std::string>("relativePath")),
        command<&accept_artifact_blob_manifest>("accept_artifact_blob_manifest", artifacts_lane,
                                                arg<BlobManifest>("manifest")),
        command<&put_artifact_blob_chunk>("put_artifact_blob_chunk", artifacts_lane, arg<std::string>("blobId"),
                                          arg<std::uint64_t>("index"), arg<ByteArray>("bytes")),
        command<&finalize_artifact_blob>("finalize_artifact_blob", artifacts_lane, arg<std::string>("blobId")),
        command<&write_artifact_workspace_file>("write_artifact_workspace_file", artifacts_lane,
                                                arg<std::string>("relativePath"), arg<ByteArray>("bytes"),
                                                optional_arg<std::string>("expectedHash")),
        command<&begin_artifact_file_import>("begin_artifact_file_import", artifacts_lane,
                                             arg<BlobManifest>("manifest"), arg<std::string>("artifactId")),
        command<&put_artifact_file_import_chunk>("put_artifact_file_import_chunk", artifacts_lane,
                                                 arg<ArtifactImportAuthorityContract>("scope"),
                                                 arg<std::uint64_t>("index"), arg<ByteArray>("bytes")),
        command<&finalize_artifact_file_import>("finalize_artifact_file_import", artifacts_lane,
                                                arg<ArtifactImportAuthorityContract>("scope")),
        command<&commit_artifact_file_import>("commit_artifact_file_import", artifacts_lane,
                                              arg<ArtifactImportAuthorityContract>("scope"),
                                              arg<ArtifactWriteRequest>("request")),
    };
}

}  // namespace talix::artifacts::commands
