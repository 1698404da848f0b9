// Test helper: on the database named by argv[1], "seal <account>" runs the
// sealing pass of plain sensitive columns and "interrupt <account>" the
// interrupted-run pass for that account, with the OS keyring of its
// environment. Linked with the failpoint variant of the store library, so
// TALIX_FAILPOINT can stop it before its commit. Exit 0 on success, 1 with
// the error on stderr.
#include <cstdio>
#include <string>

#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/store/history_repair.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/sensitive_fields.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 4) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ondova::crypto::OsContinuityKeyStore keys;
    ruvek::cipher::TalixRuvekFieldCipher cipher(argv[1], keys);
    const std::string mode = argv[2];
    Result<void> done;
    if (mode == "seal") {
        done = ruvek::store::migrate_sensitive_fields(*db, cipher, argv[3]);
    } else if (mode == "interrupt") {
        done = ruvek::store::mark_interrupted_runs(*db, cipher, argv[3]);
    } else if (mode == "repair") {
        done = ruvek::store::repair_legacy_provider_history(*db, cipher, argv[3]);
    } else if (mode == "open") {
        const std::string owner = argv[3];
        auto id = accounts::ref::validate_account_ref(owner);
        if (!id) return 2;
        auto store = ruvek::store::RuvekStore::open_for_authority(
            argv[1], std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(argv[1]),
            {.owner_account_ref = owner, .account_id = *id, .authority_revision = 1});
        if (!store) done = fail(store.error());
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
