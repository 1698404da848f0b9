// Crash helper: scans a folder and files its markdown into the Default Wiki
// of the memory database given, in sync mode, or screens the database's
// imported notes again, so a test can stop it at a failpoint inside the
// import's or the screen's transaction.
// Usage: folder_sources_crash_helper <database> <folder> | <database> --rescreen
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/store.h"
#include "memory/projection/folder_sources.h"
#include "memory/projection/note_rescreen.h"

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
    if (std::string_view(argv[2]) == "--rescreen") {
        auto rewritten = projection::rescreen_imported_notes(*store, wiki_projection, "2025-05-02T10:00:00.000Z");
        if (!rewritten) {
            std::fprintf(stderr, "%s\n", rewritten.error().c_str());
            return 1;
        }
        std::printf("%zu\n", *rewritten);
        return 0;
    }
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
