#include "providers/compatible_server_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "providers/command_steps.h"
#include "providers/compatible_server_switch.h"
#include "providers/provider_check_cancel.h"
#include "providers/setup_fence.h"
#include "providers/compatible_servers.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_state.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/provider/compatible_server.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"

namespace talix::providers {

using dispatcher::field;
using dispatcher::Presence;

namespace {

// The server saved under `server_id` for the leased account; none when there
// is none or it is another account's.
Result<std::optional<SavedCompatibleServer>> leased_server(const std::filesystem::path& root,
                                                           const ProviderAuthorityLease& lease,
                                                           std::string_view server_id) {
    const std::string id(unicode::trim_whitespace(server_id));
    std::optional<SavedCompatibleServer> server;
    TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        server = TRY(load_compatible_server(db, id));
        return {};
    }));
    if (server && server->owner_account_id != lease.authority.account_id) return std::nullopt;
    return server;
}

}  // namespace

const dispatcher::RecordTable& record_table(const CompatibleServerChoice*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&CompatibleServerChoice::server_id>("serverId", Presence::required),
        field<&CompatibleServerChoice::model>("model", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"CompatibleServerChoice", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, CompatibleServerChoice& out) {
    out = dispatcher::read_or_throw<CompatibleServerChoice>(value);
}

const dispatcher::RecordTable& record_table(const CompatibleServerRemoval*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&CompatibleServerRemoval::server_id>("serverId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CompatibleServerRemoval", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, CompatibleServerRemoval& out) {
    out = dispatcher::read_or_throw<CompatibleServerRemoval>(value);
}

const dispatcher::RecordTable& record_table(const CompatibleModelImages*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&CompatibleModelImages::server_id>("serverId", Presence::required),
        field<&CompatibleModelImages::model>("model", Presence::required),
        field<&CompatibleModelImages::reads_images>("readsImages", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CompatibleModelImages", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, CompatibleModelImages& out) {
    out = dispatcher::read_or_throw<CompatibleModelImages>(value);
}

Result<json::Ordered> mark_openai_compatible_model_images(const CompatibleModelImages& input) {
    const std::string model(unicode::trim_whitespace(input.model));
    if (model.empty()) return fail("Name the model to mark.");
    if (model.size() > ruvek::provider::MAX_COMPATIBLE_MODEL_ID_BYTES || !unicode::is_valid_utf8(model))
        return fail("The model name is not one a server lists.");
    for (unsigned char c : model)
        if (c < 0x20 || c == 0x7f) return fail("The model name is not one a server lists.");
    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    const std::string id(unicode::trim_whitespace(input.server_id));
    // The owner is read again under the lock the account's changes take, so
    // a switch of account in between never has one account mark another's.
    TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        const auto server = TRY(load_compatible_server(db, id));
        TRY(accounts::authority::assert_unchanged(db, lease.authority));
        if (!server || server->owner_account_id != lease.authority.account_id)
            return fail("This server is not saved for the signed-in account.");
        return mark_compatible_server_model_images(db, id, model, input.reads_images);
    }));
    json::Ordered out;
    out["serverId"] = id;
    out["model"] = model;
    out["readsImages"] = input.reads_images;
    return out;
}

Result<json::Ordered> list_openai_compatible_servers() {
    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    const bool compatible_in_use = unicode::ascii_lower(lease.state.provider) == ruvek::provider::COMPATIBLE_PROVIDER;
    json::Ordered out = json::Ordered::array();
    TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        for (const auto& server : TRY(list_compatible_servers(db, lease.authority.account_id))) {
            json::Ordered row = json::Ordered::object();
            row["serverId"] = server.credential_ref;
            row["label"] = server.label;
            row["baseUrl"] = server.base_url;
            row["hasKey"] = server.has_key;
            row["inUse"] = compatible_in_use && lease.state.credential_ref == server.credential_ref;
            row["models"] = TRY(compatible_server_models(db, server.credential_ref));
            json::Ordered images = json::Ordered::array();
            for (const auto& answer : TRY(compatible_server_image_answers(db, server.credential_ref))) {
                json::Ordered known = json::Ordered::object();
                known["model"] = answer.model_id;
                known["known"] = answer.source == "user"        ? "marked"
                                 : answer.source == "server_no" ? "serverSaysNone"
                                                                : "serverSaysImages";
                images.push_back(std::move(known));
            }
            row["images"] = std::move(images);
            out.push_back(std::move(row));
        }
        return {};
    }));
    return out;
}

Result<ProviderCheckResult> select_openai_compatible_server(ProviderSetupServices& services,
                                                            const CompatibleServerChoice& input) {
    std::optional<std::string> model;
    if (input.model) {
        model = std::string(unicode::trim_whitespace(*input.model));
        if (model->empty()) return fail("Choose a model of the server, or type the name of the model it runs.");
        if (model->size() > ruvek::provider::MAX_COMPATIBLE_MODEL_ID_BYTES || !unicode::is_valid_utf8(*model))
            return fail("The model name is longer than 256 bytes or is not valid text.");
        for (unsigned char c : *model)
            if (c < 0x20 || c == 0x7f) return fail("The model name must not hold control characters.");
    }

    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    TRY(not_overtaken_by_later_disconnect());
    if (lease.state.status == PROVIDER_OAUTH_PENDING)
        return fail(std::string(OAUTH_IN_PROGRESS));
    const std::optional<SavedCompatibleServer> server = TRY(leased_server(root, lease, input.server_id));
    if (!server) return fail("This server is not saved for the signed-in account.");
    const bool in_use = unicode::ascii_lower(lease.state.provider) == ruvek::provider::COMPATIBLE_PROVIDER &&
                        lease.state.credential_ref == server->credential_ref;
    if (in_use) return verify_ruvek_provider_with_model(services, model);
    if (!setup_in_use(lease.state)) {
        // Nothing to keep: a first setup names the server at once and its
        // check's outcome is recorded on it, as a save and Verify do.
        (void)TRY(use_saved_compatible_server(root, lease, *server));
        std::vector<std::string> failures;
        if (!names_saved_compatible_server(root, lease.state))
            failures = cleanup_staged_provider_state(root, lease.state);
        ProviderCheckResult check = TRY(verify_ruvek_provider_with_model(services, model));
        if (!failures.empty())
            check.message += " Credential cleanup of the earlier setup needs attention: " + failures.front();
        return check;
    }
    ServerSwitch switched = TRY(switch_to_checked_server(root, lease, *server, model));
    if (!switched.cleanup_failures.empty())
        switched.check.message +=
            " Credential cleanup of the earlier setup needs attention: " + switched.cleanup_failures.front();
    return switched.check;
}

Result<workspace::AppState> remove_openai_compatible_server(dispatcher::AppHandle& app,
                                                            ProviderSetupServices& services,
                                                            const CompatibleServerRemoval& input) {
    const std::filesystem::path root = TRY(prepare_root());
    // It runs beside the setup's lane: a check of this server in flight
    // there stops rather than holding the removal up, and a change asked
    // before it and still waiting there never commits after it.
    fence_earlier_setup_changes();
    stop_provider_checks(unicode::trim_whitespace(input.server_id));
    std::vector<std::string> failures;
    for (int attempt = 1;; ++attempt) {
        const ProviderAuthorityLease lease = TRY(capture(root));
        const std::optional<SavedCompatibleServer> server = TRY(leased_server(root, lease, input.server_id));
        if (!server) return fail("This server is not saved for the signed-in account.");
        const bool in_use = unicode::ascii_lower(lease.state.provider) == ruvek::provider::COMPATIBLE_PROVIDER &&
                            lease.state.credential_ref == server->credential_ref;
        if (in_use) {
            // Disconnect stops using it and keeps it saved; the removal then
            // takes it off the list with its key.
            (void)TRY(disconnect_provider(app, services));
            if (attempt < 3) continue;
        }
        auto removed = remove_saved_compatible_server(root, lease, *server);
        // Another check's commit moved the lease on meanwhile: take it again.
        if (!removed && removed.error() == PROVIDER_STATE_CHANGED && attempt < 3) continue;
        failures = TRY(std::move(removed));
        break;
    }
    workspace::AppState state;
    TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        state = TRY(workspace::load_state(db, root));
        return workspace::write_snapshot_files(root, state);
    }));
    if (!failures.empty())
        return fail("The server is removed, but removing its key from the keyring needs attention: " +
                    failures.front());
    return state;
}

}  // namespace talix::providers
