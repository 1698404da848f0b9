// Crash helper: hashes the one asset of a folder and files its memory
// record into the memory database given, with the ledger's failpoints live,
// so a test can stop it inside the record's write or just after it.
// Usage: asset_record_crash_helper <database> <folder>
#include <cstdio>
#include <filesystem>

#include "memory/asset_import/asset_import.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"

using namespace talix;
using namespace talix::memory;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <database> <folder>\n", argv[0]);
        return 2;
    }
    auto store = ledger::MemoryStore::open(argv[1]);
    const std::filesystem::path root = std::filesystem::canonical(argv[2]);
    auto scan = folder_import::read_folder(root);
    if (!store || !scan || scan->assets.size() != 1) {
        std::fprintf(stderr, "cannot open the store or scan the folder\n");
        return 1;
    }
    const auto& asset = scan->assets.front();
    auto digest = asset_import::hash_asset(root, asset);
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().c_str());
        return 1;
    }
    const auto ids = asset_import::asset_ids(digest->sha256);
    auto record = asset_import::asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, digest->sha256,
                                                    digest->byte_length, std::nullopt, root.string(), "account.42",
                                                    "device.desk", "2025-05-01T10:00:00.000Z");
    auto filed = asset_import::file_asset_memory_record(*store, std::move(record), ids, digest->sha256,
                                                        digest->byte_length);
    if (!filed) {
        std::fprintf(stderr, "%s\n", filed.error().c_str());
        return 1;
    }
    std::printf("applied %d\n", filed->applied ? 1 : 0);
    return 0;
}
