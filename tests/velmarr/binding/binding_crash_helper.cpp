// Crash-test helper: over the signed-in workspace given as the first
// argument, binds session argv[2] to phone conversation argv[3] with the
// failpoints live, so that the armed failpoint ends the process. Reaching
// the end is a failure (exit 1).
#include <cstdio>

#include "accounts/account_authority.h"
#include "velmarr/binding/binding_workspace.h"
#include "velmarr/phone_turns.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::filesystem::path root = argv[1];
    auto report = [](const std::string& error) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    };
    auto database = talix::workspace::open_database(root);
    if (!database) return report(database.error());
    auto authority = talix::accounts::authority::active(*database);
    if (!authority) return report(authority.error());
    talix::PoisonableMutex transition;
    auto memory = talix::velmarr::binding_workspace::signed_in_memory(root, transition);
    if (!memory) return report(memory.error());
    auto runtime = talix::velmarr::binding_workspace::runtime_over(root, *memory);
    if (!runtime) return report(runtime.error());
    auto bound = talix::velmarr::bind_continuity_conversation_for_active_account(**runtime, *database, *authority,
                                                                                 argv[2], argv[3]);
    if (!bound) return report(bound.error());
    return 1;
}
