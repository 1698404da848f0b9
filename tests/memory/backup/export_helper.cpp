// Test helper: "<database> <destination>" exports the memory store at
// <database> to <destination>. Linked with the failpoint variant of the
// backup library, so TALIX_FAILPOINT can stop it between staging and
// replacing. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>

#include "memory/backup/export.h"
#include "memory/ledger/store.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 3) return 2;
    auto store = memory::ledger::MemoryStore::open(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    auto exported = memory::backup::export_portable_backup_file(*store, argv[2], "1", 1767323045006);
    if (!exported) {
        std::fprintf(stderr, "%s\n", exported.error().c_str());
        return 1;
    }
    return 0;
}
