#include "ondova/velmarr_bridge/terminal_results.h"

#include <string>

#include "accounts/account_authority.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/message_dispatch/terminal.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::velmarr_bridge {

Result<void> record_velmarr_terminal_results(const std::vector<velmarr::VelmarrTerminalResult>& results) {
    if (results.empty()) return {};
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    // Without an identity this installation never signed a phone message,
    // so no dispatch can wait for the result.
    const auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) return {};
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto key = TRY(identity::ondova_signing_key(*installation, signing_keys));
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    for (const auto& result : results)
        TRY(message_dispatch::persist_message_dispatch_terminal(db, *authority, *installation, key, result));
    return {};
}

void observe_velmarr_terminal_result(const std::vector<velmarr::VelmarrTerminalResult>& results) {
    static_cast<void>(record_velmarr_terminal_results(results));
}

}  // namespace talix::ondova::velmarr_bridge
