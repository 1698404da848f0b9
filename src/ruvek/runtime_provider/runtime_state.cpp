#include "ruvek/runtime_provider/runtime_state.h"

#include "accounts/account_authority.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "storage/sqlite.h"

namespace talix::ruvek::runtime_provider {

Result<std::optional<types::RuvekProviderState>> runtime_provider_state(storage::Connection& db,
                                                                        std::string_view owner_account_ref,
                                                                        const std::optional<std::string>& provider) {
    using None = std::optional<types::RuvekProviderState>;
    TRY(ensure_runtime_tables(db));
    std::string runtime;
    if (provider) {
        auto mapped = runtime_id_of(*provider);
        if (!mapped) return None();
        runtime = std::move(*mapped);
    } else {
        auto chosen = TRY(db.query_one("SELECT runtime_id FROM core_runtime_selection WHERE account_ref=?1",
                                       [](const storage::Statement& row) { return row.column_text(0); },
                                       owner_account_ref));
        if (!chosen) return None();
        runtime = std::move(*chosen);
    }
    struct Row {
        std::string principal, revision;
        std::optional<std::string> binding;
    };
    auto row = TRY(db.query_one(
        "SELECT principal,binding_revision,binding_json FROM core_runtime_providers WHERE account_ref=?1 AND runtime_id=?2",
        [](const storage::Statement& r) { return Row{r.column_text(0), r.column_text(1), r.column_optional_text(2)}; },
        owner_account_ref, runtime));
    const auto authority = TRY(accounts::authority::active_read_only(db));
    if (authority.owner_account_ref != owner_account_ref) return fail("Runtime provider belongs to a different account");
    if (!row) return fail(std::string(RUNTIME_NOT_DISCOVERED));
    std::optional<CoreRuntimeProviderBinding> binding;
    if (row->binding) {
        auto read = read_binding(*row->binding);
        if (!read) return fail("Runtime binding is malformed");
        binding = std::move(*read);
    }
    const RuntimeSnapshot snapshot{std::string(owner_account_ref), authority.authority_revision, runtime, row->principal,
                                   row->revision, !provider.has_value(), std::nullopt};
    auto snapshot_text = json::write_compact(to_json(snapshot));
    if (!snapshot_text) return fail(snapshot_text.error());

    types::RuvekProviderState state;
    state.configured = true;
    state.provider = TRY(provider_id(runtime));
    state.method = "runtime";
    const bool verified = binding && binding->verified;
    state.status = verified ? "verified" : "unverified";
    state.assistant_available = verified;
    state.model = binding ? binding->model_id : std::string();
    state.credential_ref = std::move(*snapshot_text);
    return None(std::move(state));
}

}  // namespace talix::ruvek::runtime_provider
