// Test helper: one step of the phone bridge on the workspace database named
// by argv[1], with the keys of the OS keyring of its environment, linked
// with the failpoint variant of the bridge so TALIX_FAILPOINT can stop it
// inside the step's transaction. "ingest <file>": the ingest of the one
// envelope in the file, from device.phone's session.one, signing the new
// turn's progress. "receipt": the acceptance of the oldest current
// activation. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "accounts/account_authority.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/validation.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "storage/sqlite.h"

namespace {

int failed(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix;
    using namespace talix::ondova;
    if (argc < 3) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db) return failed(db.error());
    if (auto recipe = db->apply_recipe(); !recipe) return failed(recipe.error());
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const std::string mode = argv[2];
    if (mode == "ingest" && argc == 4) {
        std::ifstream in(argv[3]);
        std::stringstream text;
        text << in.rdbuf();
        auto envelope = ledger::decode_envelope_text(text.str());
        if (!envelope) return failed(envelope.error());
        auto authority = accounts::authority::active(*db);
        if (!authority) return failed(authority.error());
        velmarr_bridge::VelmarrIngestContext context(keys, true);
        const ledger::ContinuityAuthContext auth{"device.phone", "session.one", "key.phone", ""};
        auto counted = velmarr_bridge::ingest_velmarr_events(*db, context, {*envelope}, *authority, auth);
        if (!counted) return failed(counted.error());
        std::printf("%zu\n", *counted);
        return 0;
    }
    if (mode == "receipt") {
        identity::OsOndovaSigningKeyStore store;
        auto installation = identity::ensure_ondova_installation_identity_with_store(*db, store);
        if (!installation) return failed(installation.error());
        auto key = identity::ondova_signing_key(*installation, store);
        if (!key) return failed(key.error());
        const velmarr_bridge::VelmarrSigner signer{*installation, *key, keys};
        auto done = velmarr_bridge::materialize_one_pending_velmarr_activation_with_notify(*db, signer,
                                                                                           [](std::string) {});
        if (!done) return failed(done.error());
        std::printf("%d\n", *done ? 1 : 0);
        return 0;
    }
    return 2;
}
