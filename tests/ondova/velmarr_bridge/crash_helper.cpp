// Test helper: one step of the phone bridge on the workspace database named
// by argv[1], with the keys of the OS keyring of its environment, linked
// with the failpoint variant of the bridge so TALIX_FAILPOINT can stop it
// inside the step's transaction. "ingest <file>": the ingest of the one
// envelope in the file, from device.phone's session.one, signing the new
// turn's progress. "receipt": the acceptance of the oldest current
// activation. "run <workspace root>": a Velmarr runtime over the workspace's
// state (account 42, its memory under a fixed test key) and one coordinator
// pass, which hands the oldest queued phone turn to the runtime; the helper
// then waits, bounded, for the run and its end-of-run hook, so a test can
// stop it at a failpoint of the hook or kill it while the turn runs ("handed"
// on standard output once the pass returned). Exit 0 on success, 1 with the
// error on stderr.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/validation.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "storage/sqlite.h"
#include "velmarr/runtime.h"

namespace {

int failed(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

// The runtime as the bridge tests open it over the workspace at `root`.
int run_one_turn(const std::filesystem::path& root) {
    using namespace talix;
    static PoisonableMutex transition;
    const std::filesystem::path db_path = root / "system" / "talix.db";
    auto cipher = memory::cipher::Aes256GcmMemoryFieldCipher::from_key(
        "memory.key.test", SecretBuffer(std::vector<std::uint8_t>(32, 0x5a)));
    if (!cipher) return failed(cipher.error());
    std::shared_ptr<memory::cipher::MemoryFieldCipher> shared = std::move(*cipher);
    auto memory = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
        .memory_root = root / "system" / "memory",
        .database_path = db_path,
        .device_id = "device.desk",
        .runtime_id = "runtime.desk",
        .session_validator = [](std::string_view) -> Result<void> { return {}; },
        .transition_lock = &transition,
        .field_cipher_source = [shared](std::string_view) -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> {
            return shared;
        },
    });
    if (!memory) return failed(memory.error());
    (*memory)->with_artifact_workspace_root(root);
    if (auto active = (*memory)->activate_account(42); !active) return failed(active.error());
    velmarr::RuntimeOptions options;
    options.consent = []() -> Result<bool> { return true; };
    auto runtime = velmarr::VelmarrRuntime::create(root, *memory, std::move(options));
    if (!runtime) return failed(runtime.error());
    auto pass = ondova::velmarr_bridge::run_one_velmarr_remote_turn(*runtime);
    if (!pass) return failed(pass.error());
    std::printf("handed\n");
    std::fflush(stdout);
    // The run and its hook on the runtime's worker, until no phone turn is
    // left running.
    auto db = storage::Connection::open(db_path.string());
    if (!db) return failed(db.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto running = db->query_one("SELECT COUNT(*) FROM velmarr_remote_turns WHERE state = 'running'",
                                     [](const storage::Statement& row) { return row.column_int64(0); });
        if (running && running->value_or(0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*runtime)->prepare_for_shutdown();
    return 0;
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
    if (mode == "run" && argc == 4) return run_one_turn(argv[3]);
    return 2;
}
