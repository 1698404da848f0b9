// Crash helper: files the one asset of a folder into the artifact store of
// a workspace and into a memory database, with the artifact store's and the
// import's failpoints live, so a test can stop it at each durable step.
// Usage: asset_upload_crash_helper <workspace> <memory database> <folder>
#include <cstdio>
#include <filesystem>

#include "artifacts/store.h"
#include "memory/asset_import/asset_import.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"

using namespace talix;
using namespace talix::memory;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <workspace> <memory database> <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path workspace = argv[1];
    auto artifact_store =
        artifacts::ArtifactStore::open(workspace / "system" / "talix.db", workspace / "files" / ".artifact-blobs");
    auto memory = ledger::MemoryStore::open(argv[2]);
    const std::filesystem::path root = std::filesystem::canonical(argv[3]);
    auto scan = folder_import::read_folder(root);
    if (!artifact_store || !memory || !scan || scan->assets.size() != 1) {
        std::fprintf(stderr, "cannot open the stores or scan the folder\n");
        return 1;
    }
    auto imported = asset_import::import_asset(*memory, *artifact_store, "account.42", "device.desk", root,
                                               scan->assets.front(), root.string(), "2025-05-01T10:00:00.000Z");
    if (!imported) {
        std::fprintf(stderr, "%s\n", imported.error().c_str());
        return 1;
    }
    std::printf("applied %d\n", imported->applied ? 1 : 0);
    return 0;
}
