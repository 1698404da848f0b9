// Indexes one transcript in a child process so a test can stop it at a
// failpoint in the middle of a pass: crash_helper <db> <runtime> <file>.
#include <cstdio>

#include "sessions/indexer.h"
#include "sessions/schema.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto db = talix::storage::Connection::open(argv[1]);
    if (!db) return 3;
    if (!talix::sessions::migrate(*db)) return 4;
    auto consumed = talix::sessions::index_file(*db, argv[2], argv[3], 2097152);
    if (!consumed) {
        std::fprintf(stderr, "%s\n", consumed.error().c_str());
        return 5;
    }
    return 0;
}
