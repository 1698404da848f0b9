// Crash helper: runs one sealing or activity command on the memory ledger
// given, as the account "account.7" of this installation, with the memory
// commands' failpoints live so a test can stop it right after the ledger
// commit. The workspace root and the home folder come from the environment
// (TALIX_OS_WORKSPACE_ROOT, HOME). Prints the command's answer.
// Usage: memory_views_crash_helper <ledger> mark <memoryId>
//        memory_views_crash_helper <ledger> delete <memoryId> <expectedRevision>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/activity.h"
#include "memory/commands/sealed.h"
#include "memory/ledger/store.h"

using namespace talix;
using namespace talix::memory;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <ledger> mark|delete <memoryId> [<expectedRevision>]\n", argv[0]);
        return 2;
    }
    auto store = ledger::MemoryStore::open(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> key(32, 0x5a);
    auto cipher = cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key));
    if (!cipher) return 1;
    auto state = commands::MemoryCommandState::make(std::move(*store),
                                                    types::MemoryAuthenticatedPrincipal{.principal_id = "account.7",
                                                                                        .device_id = "device.desk",
                                                                                        .runtime_id = "runtime.desk",
                                                                                        .agent_id = "ruvek",
                                                                                        .is_agent = false},
                                                    *cipher);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    const std::string_view command = argv[2];
    std::string answer;
    if (command == "mark") {
        auto outcome = commands::mark_record_sensitive(**state, argv[3]);
        if (!outcome) {
            std::fprintf(stderr, "%s\n", outcome.error().c_str());
            return 1;
        }
        answer = dispatcher::to_ordered(*outcome).dump();
    } else if (command == "delete" && argc == 5) {
        const commands::MemoryActivityMutation request{.account_ref = "account.7",
                                                       .memory_id = argv[3],
                                                       .expected_revision = std::atoll(argv[4]),
                                                       .action = commands::MemoryActivityAction::delete_,
                                                       .value = std::nullopt,
                                                       .event_id = std::nullopt};
        auto snapshot = commands::mutate_memory_activity(**state, request);
        if (!snapshot) {
            std::fprintf(stderr, "%s\n", snapshot.error().c_str());
            return 1;
        }
        answer = dispatcher::to_ordered(*snapshot).dump();
    } else {
        return 2;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}
