// Test helper: runs one ledger operation on the workspace database named by
// argv[1], as the routes and the command would: "push <file> <key> <now>"
// appends the push read from the file, "ack <file>" acknowledges the
// acknowledgement read from the file, "reset <stream> <now> [<batch>]"
// resets the stream, "finish [<batch>]" finishes the resets a stop left
// running (the batch: rows archived per step). Keys come from the OS keyring of its environment; the verifier
// checks events against the fixed test key. It links the failpoint variant
// of the ledger store, so TALIX_FAILPOINT can stop it at any of its writes.
// Prints the push receipt (direct text) on success; exit 1 with the error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "accounts/account_authority.h"
#include "crypto/ed25519.h"
#include "envelope_fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/ack.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "storage/sqlite.h"
#include "trusted_key_verifier.h"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

talix::Result<std::string> run(int argc, char** argv) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    auto db = TRY(storage::Connection::open(argv[1]));
    TRY(db.apply_recipe());
    const auto authority = TRY(accounts::authority::active(db));
    ondova::crypto::OsContinuityKeyStore keys;
    const auto key = TRY(::talix::crypto::ed25519_public_key(::talix::crypto::as_bytes(testing::test_seed())));
    testing::TrustedKeyVerifier verifier("Ed25519", "key.phone", ::talix::crypto::Bytes(key.begin(), key.end()));
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    const std::string kind = argv[2];
    if (kind == "push" && argc == 6) {
        const auto push = TRY(decode_push_bytes(read_file(argv[3])));
        const auto receipt = TRY(append_continuity_push_at(db, keys, push, auth, verifier, argv[4], authority, argv[5]));
        return to_direct_text(receipt);
    }
    if (kind == "ack" && argc == 4) {
        const auto ack = TRY(decode_ack_text(read_file(argv[3])));
        TRY(acknowledge_continuity_stream_for_authority(db, keys, ack, auth, verifier, authority));
        return std::string("acknowledged");
    }
    if (kind == "reset" && (argc == 5 || argc == 6)) {
        if (argc == 6) set_continuity_reset_archive_batch_for_testing(std::stoll(argv[5]));
        const auto receipt =
            TRY(reset_ondova_continuity_stream_baseline_at(db, keys, {argv[3], "RESET"}, authority, argv[4]));
        return dispatcher::write_text(receipt);
    }
    if (kind == "finish" && (argc == 3 || argc == 4)) {
        if (argc == 4) set_continuity_reset_archive_batch_for_testing(std::stoll(argv[3]));
        const auto finished = TRY(finish_running_continuity_stream_resets(db, keys, authority));
        std::string out;
        for (const auto& receipt : finished) out += TRY(dispatcher::write_text(receipt)) + "\n";
        return out;
    }
    return fail(
        "usage: crash_helper <db> push <file> <key> <now> | ack <file> | reset <stream> <now> [<batch>] | finish "
        "[<batch>]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto done = run(argc, argv);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    std::fwrite(done->data(), 1, done->size(), stdout);
    return 0;
}
