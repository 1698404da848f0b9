// Crash helper: scans a folder and files its markdown into the Default Wiki
// of the memory database given, in sync mode, so a test can stop it at a
// failpoint inside the import's transaction.
// Usage: folder_sources_crash_helper <database> <folder>
#include <cstdio>
#include <cstdint>
#include <filesystem>

#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/projection/folder_sources.h"

using namespace talix;
using namespace talix::memory;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <database> <folder>\n", argv[0]);
        return 2;
    }
    auto store = ledger::MemoryStore::open(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    SecretBuffer key(cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    auto field_cipher = cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key));
    if (!field_cipher) return 1;
    const projection::WikiProjection wiki_projection{
        .device_id = "device.desk", .agent_id = "ruvek", .field_cipher = *field_cipher};
    auto scan = folder_import::read_folder(argv[2]);
    if (!scan) {
        std::fprintf(stderr, "%s\n", scan.error().c_str());
        return 1;
    }
    const std::string root = std::filesystem::canonical(argv[2]).string();
    auto summary = projection::import_folder_sources_mode(*store, wiki_projection, "account.42",
                                                          std::move(scan->sources), root,
                                                          "2025-05-01T10:00:00.000Z", true);
    if (!summary) {
        std::fprintf(stderr, "%s\n", summary.error().c_str());
        return 1;
    }
    std::printf("%s\n", summary->dump().c_str());
    return 0;
}
