// Test helper: runs the legacy account claim for the active account of the
// workspace database named by argv[1], with the OS keyring of its
// environment. It links the failpoint variant of the claim library, so
// TALIX_FAILPOINT in its environment can stop it inside the claim
// (support/failpoint_run.h). Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <string>

#include "accounts/account_authority.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/legacy_claim/claim.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 2) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    auto authority = accounts::authority::active(*db);
    if (!authority) {
        std::fprintf(stderr, "%s\n", authority.error().c_str());
        return 1;
    }
    ondova::crypto::OsContinuityKeyStore store;
    auto claimed = ondova::migrations::claim_legacy_user_data_for_authority(*db, *authority, store);
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().c_str());
        return 1;
    }
    return 0;
}
