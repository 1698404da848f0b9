#include "ondova/velmarr_bridge/terminal_results.h"

#include <cstdio>
#include <string>

#include "accounts/account_authority.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/message_dispatch/terminal.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/remote_pass.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"
#include "workspace/app_state.h"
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

Result<void> observe_velmarr_terminal_result(const velmarr::VelmarrTerminalResult& result) {
    // The coordinator looks at the next queued turn whatever happens here.
    struct ScheduleOnExit {
        ~ScheduleOnExit() { schedule_velmarr_remote_turn_coordinator(); }
    } schedule;
    const auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    auto db = TRY(workspace::open_database(root));
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, signing_keys));
    const auto key = TRY(identity::ondova_signing_key(installation, signing_keys));
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(NOBODY_SIGNED_IN));
    // A failed dispatch recording must not lose the remote turn's result:
    // both are recorded, and the first error is returned.
    auto dispatch = message_dispatch::persist_message_dispatch_terminal(db, *authority, installation, key, result);
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    const VelmarrSigner signer{installation, key, keys};
    auto remote = persist_and_export_velmarr_terminal_result(db, *authority, signer, result);
    if (!dispatch) return fail(dispatch.error());
    return remote;
}

void observe_velmarr_terminal_result(const std::vector<velmarr::VelmarrTerminalResult>& results) {
    for (const auto& result : results) {
        if (auto done = observe_velmarr_terminal_result(result); !done) {
            std::fprintf(stderr, "Velmarr terminal result of %s was not recorded: %s\n", result.request_id.c_str(),
                         done.error().c_str());
        }
    }
}

}  // namespace talix::ondova::velmarr_bridge
