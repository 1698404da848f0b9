#include "memory/vault/continuity_signing_command.h"

#include "base/unicode.h"
#include "memory/commands/continuity.h"
#include "memory/hooks/continuity_signing.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::memory::vault {

Result<json::Value> sign_memory_continuity_event(commands::MemoryCommandState& memory, const std::string& event_id,
                                                 const json::Value& context_value) {
    const auto context = TRY(hooks::read_signing_context(context_value));
    const auto root = TRY(workspace::workspace_root());
    auto database = TRY(workspace::open_database(root));
    ondova::identity::OsOndovaSigningKeyStore keys;
    const auto identity = TRY(ondova::identity::ensure_ondova_installation_identity_with_store(database, keys));
    if (context.runtime_id != identity.runtime_id) return fail(std::string(CONTINUITY_RUNTIME_MISMATCH));
    const auto signing_key = TRY(ondova::identity::ondova_signing_key(identity, keys));
    const auto envelope =
        TRY(commands::sign_continuity_event(memory, unicode::trim_whitespace(event_id), context, identity.public_key.key_id,
                                            signing_key.seed.reveal()));
    return hooks::to_value(envelope);
}

dispatcher::CommandTable continuity_signing_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::state;
    dispatcher::CommandTable table;
    table.push_back(command<&sign_memory_continuity_event>(
        "sign_memory_continuity_event", on_lane(lanes::CONTINUITY_SIGNING),
        state<commands::MemoryCommandState>("state"),
        arg<std::string>("eventId"), arg<json::Value>("context")));
    return table;
}

}  // namespace talix::memory::vault
