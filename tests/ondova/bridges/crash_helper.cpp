// Test helper: publishes the signed-in account's projects (argv: database),
// agent profiles (argv: database, "agents"), work events (argv: database,
// "zurirorer") or memory events (argv: database,
// "memory", memory root, device id, runtime id) of this installation from the
// workspace database named by argv[1], with the keys of the OS keyring of its
// environment. With a batch size after the runtime id, the memory state is
// installed as start-up installs it and the export runs in batches of that
// size, the rest on the re-publish thread, which the helper waits for. It
// links the failpoint variant of the bridges, so TALIX_FAILPOINT can stop it
// inside the materialization's transaction or between two batches. Prints
// the number the first run appended. Exit 0 on success, 1 with the error on
// stderr.
#include <cstdio>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "memory/commands/state.h"
#include "ondova/agents_bridge.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/memory_bridge.h"
#include "ondova/projects_bridge.h"
#include "ondova/zurirorer_bridge.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;

Result<std::int64_t> publish_memory(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                                    int argc, char** argv) {
    static PoisonableMutex transition;
    auto memory = TRY(memory::commands::MemoryCommandState::production({
        .memory_root = argv[3],
        .database_path = argv[1],
        .device_id = argv[4],
        .runtime_id = argv[5],
        .session_validator = [](std::string_view) -> Result<void> { return {}; },
        .transition_lock = &transition,
        .field_cipher_source = {},
    }));
    TRY(memory->activate_account(TRY(accounts::ref::validate_account_ref(authority.owner_account_ref))));
    if (argc == 7) {
        ondova::memory_bridge::set_memory_publish_batch_for_testing(std::stoul(argv[6]));
        TRY(ondova::memory_bridge::install_memory_continuity_state(memory));
        const auto first = ondova::memory_bridge::materialize_memory_continuity_events_for_authority(db, authority);
        ondova::memory_bridge::await_memory_continuity_republish();
        return first;
    }
    const auto signing = TRY(ondova::bridge::load_bridge_signing(db));
    ondova::crypto::OsContinuityKeyStore keyring;
    ondova::crypto::OperationKeyCache keys(keyring);
    return ondova::memory_bridge::materialize_memory_continuity_events_with_state(db, keys, signing, *memory,
                                                                                  authority);
}

}  // namespace

int main(int argc, char** argv) {
    const bool agents = argc == 3 && std::string_view(argv[2]) == "agents";
    const bool memory = (argc == 6 || argc == 7) && std::string_view(argv[2]) == "memory";
    const bool work = argc == 3 && std::string_view(argv[2]) == "zurirorer";
    if (argc != 2 && !agents && !memory && !work) return 2;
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
    auto published = memory ? publish_memory(*db, *authority, argc, argv)
                     : work  ? ondova::zurirorer_bridge::materialize_zurirorer_continuity_events_for_authority(*db,
                                                                                                             *authority)
                     : agents ? ondova::agents_bridge::materialize_agent_continuity_events_for_authority(*db, *authority)
                            : ondova::projects_bridge::materialize_project_continuity_events_for_authority(*db, *authority);
    if (!published) {
        std::fprintf(stderr, "%s\n", published.error().c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(*published));
    return 0;
}
