#include "providers/compatible_server_switch.h"

#include <utility>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "providers/command_steps.h"
#include "providers/provider_check_cancel.h"
#include "providers/provider_cleanup.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/store/identity_settings.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::providers {

bool setup_in_use(const ProviderSetupState& setup) {
    if (!setup.configured || unicode::trim_whitespace(setup.provider).empty()) return false;
    return setup.status != PROVIDER_NOT_CONFIGURED && setup.status != PROVIDER_SKIPPED;
}

Result<ProviderSetupState> commit_provider_check(const std::filesystem::path& root,
                                                 const ProviderAuthorityLease& lease, ProviderSetupState state,
                                                 const ProviderCheckResult& check,
                                                 const std::optional<std::string>& chosen_model,
                                                 std::string receipt_action, std::string extra_proof) {
    const bool oauth_method = state.method == "oauth";
    const bool compatible = state.provider == ruvek::provider::COMPATIBLE_PROVIDER;
    state.configured = true;
    state.assistant_available = check.ok;
    if (check.ok)
        state.status = oauth_method ? PROVIDER_OAUTH_CONNECTED : PROVIDER_VERIFIED;
    else if (oauth_method && check.status == PROVIDER_OAUTH_ERROR)
        state.status = PROVIDER_OAUTH_ERROR;
    else
        state.status = PROVIDER_STORED_UNVERIFIED;
    state.oauth_error = check.ok ? std::nullopt : std::optional<std::string>(check.message);
    state.updated_at = now_rfc3339();
    const Receipt receipt = make_receipt(std::move(receipt_action), state.provider, state.status,
                                         "account_ref=" + lease.authority.owner_account_ref +
                                             "\nlive_check=true\nmodel_count=" + std::to_string(check.model_count) +
                                             extra_proof + "\nraw_secrets_logged=false");

    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    // Under the lock a removal takes too: a server removed while it was
    // checked is never named by the setup.
    if (compatible && state.credential_ref && !TRY(load_compatible_server(db, *state.credential_ref)))
        return fail("The server was removed while it was checked; the provider setup was not changed.");
    const ProviderSetupState committed = TRY(commit_provider_state_under_authority(db, lease, state, receipt));
    if (!check.ok) return committed;
    std::vector<ProviderModel> network;
    for (const ProviderModel& model : check.models)
        if (model.source == ruvek::model_catalog::SOURCE_NETWORK) network.push_back(model);
    TRY(ruvek::model_catalog::cache_discovered_provider_models(db, lease.authority.owner_account_ref, state.provider,
                                                               state.method, network));
    if (compatible) {
        // Kept with the server, so the model picker lists them under its
        // label while another server is in use.
        TRY(keep_compatible_server_models(db, *state.credential_ref, network));
        TRY(keep_compatible_server_image_answer(db, *state.credential_ref, check.checked_model,
                                                check.checked_model_reads_images));
        // The server answers only for what it serves: the chat goes on with
        // the model its check ran on (the user's pick, when there was one),
        // never a name it did not list. Before the chat was ever opened there
        // are no settings yet; their first reading corrects the default then.
        std::optional<std::string> chat_model;
        if (chosen_model) chat_model = std::string(unicode::trim_whitespace(*chosen_model));
        for (const ProviderModel& model : check.models)
            if (!chat_model && ruvek::model_catalog::proven_by_provider_check(model)) chat_model = model.model_id;
        if (chat_model && ruvek::store::load_settings(db, lease.authority.owner_account_ref))
            TRY(ruvek::store::save_settings_model(db, lease.authority.owner_account_ref, *chat_model));
    }
    // The chat's model follows the route it now has here, not at the chat's
    // first reading (a later start's, when the chat was not open); the chat
    // still says so when it is next read. A failure leaves that reading to
    // make it.
    if (auto changed = ruvek::store::correct_route_model(db, lease.authority.owner_account_ref); changed && *changed)
        ruvek::store::keep_unshown_route_model_change(lease.authority.owner_account_ref, **changed);
    return committed;
}

Result<ServerSwitch> switch_to_checked_server(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                              const SavedCompatibleServer& server,
                                              const std::optional<std::string>& chosen_model) {
    if (server.owner_account_id != lease.authority.account_id)
        return fail("This server is not saved for the signed-in account.");
    std::string model;
    if (chosen_model) {
        model = std::string(unicode::trim_whitespace(*chosen_model));
    } else {
        TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
            auto settings = ruvek::store::load_settings(db, lease.authority.owner_account_ref);
            if (settings) model = settings->model;
            return {};
        }));
    }
    const ProviderSetupState next =
        compatible_server_setup_state(lease.authority.account_id, server.credential_ref, now_rfc3339());

    ServerSwitch out;
    {
        ProviderCheckScope scope(server.credential_ref);
        out.check = TRY(check_compatible_server(next, server, model, chosen_model.has_value(),
                                                [&] { return scope.still_wanted(); }));
        if (scope.stopped()) return fail(std::string(PROVIDER_CHECK_STOPPED));
    }
    // A failed check changes no setup: the one in use stays as it was, and
    // the server stays saved for another try.
    if (!out.check.ok) return out;
    TALIX_FAILPOINT("compatible_switch.checked");
    out.committed = TRY(commit_provider_check(root, lease, next, out.check, chosen_model, "TALIX Core Provider Setup",
                                              "\nserver=" + server.base_url + "\nswitched_to_saved_server=true"));
    TALIX_FAILPOINT("compatible_switch.committed");
    // The setup this replaced lets go of its credential as a save does,
    // unless it is a saved server's, which stays with that server.
    if (!names_saved_compatible_server(root, lease.state))
        out.cleanup_failures = cleanup_staged_provider_state(root, lease.state);
    return out;
}

}  // namespace talix::providers
