// Test helper: one vault mutation as the command would run it, for the
// workspace and keyring its environment names (TALIX_OS_WORKSPACE_ROOT and
// the private bus), after unlocking the vault in its own process. argv:
// "create" <label> | "delete" <entry id> <revision> | "mint" <agent id>; the
// secret of a creation comes in TALIX_TEST_VAULT_SECRET, never on the
// command line. It links the failpoint variant of the vault library, so
// TALIX_FAILPOINT stops it at a named step. Exit 0 when the mutation ran to
// its end (whatever its result), 2 on bad arguments.
#include <cstdlib>
#include <string>

#include "accounts/account_authority.h"
#include "crypto/uuid.h"
#include "vault/commands.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc < 3) return 2;
    const std::string op = argv[1];
    auto root = workspace::workspace_root();
    if (!root) return 3;
    auto db = workspace::open_database(*root);
    if (!db) return 3;
    auto authority = accounts::authority::active(*db);
    if (!authority) return 3;
    const std::string ref = authority->owner_account_ref;
    const std::int64_t revision = authority->authority_revision;
    if (!vault::set_vault_owner_unlocked(ref, revision, true)) return 3;
    const std::string request_id = crypto::Uuid::random_v4().hyphenated();
    if (op == "create") {
        const char* secret = std::getenv("TALIX_TEST_VAULT_SECRET");
        if (secret == nullptr) return 2;
        vault::CreateApiVaultEntryCommandInput input;
        input.expected_account_ref = ref;
        input.expected_authority_revision = revision;
        input.request_id = request_id;
        input.friendly_label = argv[2];
        input.secret = secret;
        input.sync_policy = "desktop-only";
        (void)vault::create_api_vault_entry(input);
    } else if (op == "delete" && argc == 4) {
        vault::EntryRevisionCommandInput input{ref, revision, request_id, argv[2], std::atoll(argv[3])};
        (void)vault::delete_api_vault_entry(input);
    } else if (op == "mint") {
        vault::MintNodeAgentKeyCommandInput input{ref, revision, request_id, argv[2], "Crash key", {}};
        (void)vault::mint_node_agent_key(input);
    } else {
        return 2;
    }
    return 0;
}
