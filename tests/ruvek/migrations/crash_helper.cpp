// Test helper: on the database named by argv[1], "migrate" runs the
// assistant's migration run, "claim <account>" stages and completes that
// account's legacy claim, using the OS keyring of its environment. Linked
// with the failpoint variant of the migrations library, so TALIX_FAILPOINT
// can stop it between steps. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <string>

#include "ondova/crypto/os_key_store.h"
#include "ruvek/migrations/legacy_claim.h"
#include "ruvek/migrations/run.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc < 3) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ondova::crypto::OsContinuityKeyStore keys;
    const std::string mode = argv[2];
    Result<void> done;
    if (mode == "migrate") {
        done = ruvek::migrations::apply_with_account_crypto_failpoint(*db, true, keys);
    } else if (mode == "claim" && argc == 4) {
        auto staged = ruvek::migrations::stage_legacy_claim_for_account(*db, keys, argv[3]);
        if (!staged) done = fail(staged.error());
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
