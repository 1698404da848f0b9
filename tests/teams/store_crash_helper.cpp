// Saves the document text argv[2] for account 7 into the database file
// argv[1] through the Teams store; run by the crash test with a failpoint of
// the store armed.
#include <cstdio>

#include "storage/sqlite.h"
#include "teams/store.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace talix;
    auto db = storage::Connection::open(argv[1]);
    if (!db) return 3;
    auto state = teams::read_state_text(argv[2]);
    if (!state) return 4;
    auto saved = teams::save_state_for(*db, "account.7", *state);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    return 0;
}
