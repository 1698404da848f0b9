#include "providers/provider_commands.h"

#include <limits>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "providers/command_steps.h"
#include "providers/compatible_server_commands.h"
#include "providers/compatible_server_switch.h"
#include "providers/provider_check_cancel.h"
#include "providers/compatible_servers.h"
#include "providers/oauth/authorization_window.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/config.h"
#include "providers/oauth/oauth_store.h"
#include "providers/oauth/poll.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_credential_recovery.h"
#include "providers/provider_lease.h"
#include "providers/provider_secret.h"
#include "providers/setup_fence.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/runtime_provider/runtime_verification.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::providers {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const ProviderInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ProviderInput::provider>("provider", Presence::required),
        field<&ProviderInput::method>("method", Presence::optional),
        field<&ProviderInput::api_key>("apiKey", Presence::optional),
        field<&ProviderInput::label>("label", Presence::optional),
        field<&ProviderInput::oauth_auth_url>("oauthAuthUrl", Presence::optional),
        field<&ProviderInput::oauth_token_url>("oauthTokenUrl", Presence::optional),
        field<&ProviderInput::oauth_client_id>("oauthClientId", Presence::optional),
        field<&ProviderInput::oauth_client_secret>("oauthClientSecret", Presence::optional),
        field<&ProviderInput::oauth_scopes>("oauthScopes", Presence::optional),
        field<&ProviderInput::oauth_redirect_uri>("oauthRedirectUri", Presence::optional),
        field<&ProviderInput::base_url>("baseUrl", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ProviderInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ProviderInput& out) { out = dispatcher::read_or_throw<ProviderInput>(value); }

namespace {

using workspace::AppState;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A cause placed before a sentence of ours ends with its own full stop.
std::string ending_with_period(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

// Asserts that nothing committed after `committed`, then reloads the state
// document, lets `adjust` change its provider section (reply and snapshots
// only), and writes the snapshots.
Result<AppState> reply(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                       const ProviderSetupState& committed, const std::function<void(json::Ordered&)>& adjust = {}) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    TRY(assert_provider_authority_lease(db, ProviderAuthorityLease{committed, lease.authority}));
    AppState state = TRY(workspace::load_state(db, root));
    if (adjust) adjust(state.provider);
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

std::function<void(json::Ordered&)> show_warning(std::optional<std::string> warning) {
    return [warning = std::move(warning)](json::Ordered& provider) {
        if (warning) provider["oauthError"] = *warning;
    };
}

std::optional<std::string> warning_of(std::string_view sentence, const std::vector<std::string>& failures) {
    if (failures.empty()) return std::nullopt;
    return std::string(sentence) + join(failures, "; ");
}

// What the setup a change replaced lets go of: nothing when it names a saved
// OpenAI-compatible server (the key is the server's, and stays with it).
std::vector<std::string> cleanup_replaced_provider_state(const std::filesystem::path& root,
                                                         const ProviderSetupState& replaced) {
    if (names_saved_compatible_server(root, replaced)) return {};
    return cleanup_staged_provider_state(root, replaced);
}

ProviderCheckResult unavailable_check(const ProviderSetupState& state, std::string status, std::string message) {
    ProviderCheckResult check;
    check.provider = state.provider;
    check.ok = false;
    check.status = std::move(status);
    check.models = ruvek::model_catalog::models_for_auth_mode(state.provider, state.method);
    check.model_count = check.models.size();
    check.message = std::move(message);
    check.checked_at = now_rfc3339();
    check.credential_ref = state.credential_ref;
    return check;
}

// What the OAuth road prepares before its commit: the next state and, for
// the reply, whether the callback listener started and why not.
struct PreparedOAuthAttempt {
    ProviderSetupState next;
    std::optional<std::string> listener_error;
};

// Resolves the provider's sign-in settings, abandons an attempt still
// pending, seals a fresh attempt (state, PKCE verifier and challenge, ten
// minutes to live) and starts its loopback callback listener. Nothing is
// committed here; a listener that cannot start is reported, not fatal.
Result<PreparedOAuthAttempt> prepare_oauth_attempt(const ProviderInput& input, const std::string& provider,
                                                   const std::string& method, const ProviderAuthorityLease& lease) {
    oauth::OAuthSetupInput setup;
    setup.oauth_auth_url = input.oauth_auth_url;
    setup.oauth_token_url = input.oauth_token_url;
    setup.oauth_client_id = input.oauth_client_id;
    setup.oauth_client_secret = input.oauth_client_secret;
    setup.oauth_scopes = input.oauth_scopes;
    setup.oauth_redirect_uri = input.oauth_redirect_uri;
    const oauth::OAuthProviderConfig config = TRY(oauth::resolve_oauth_provider_config(provider, setup));

    if (lease.state.status == PROVIDER_OAUTH_PENDING) TRY(oauth::invalidate_pending_provider_oauth_attempt(lease.state));

    const bool openai = unicode::ascii_lower(provider).find("openai") != std::string::npos;
    const std::string verifier = openai ? oauth::openai_oauth_code_verifier() : oauth::oauth_code_verifier();
    const std::string state = openai ? oauth::openai_oauth_state() : oauth::oauth_state();
    const std::string challenge = oauth::oauth_code_challenge(verifier);
    const std::uint64_t now = now_epoch_millis();

    const ProviderSetupState& before = lease.state;
    std::optional<std::string> previous;
    if (before.method == "oauth" && before.status == PROVIDER_OAUTH_CONNECTED && before.configured &&
        before.assistant_available && before.credential_ref)
        previous = before.credential_ref;

    const std::int64_t owner = lease.authority.account_id;
    oauth::ProviderOAuthPendingSecret pending;
    pending.provider = provider;
    pending.owner_account_id = owner;
    pending.token_url = config.token_url;
    pending.client_id = config.client_id;
    pending.client_secret = config.client_secret;
    pending.redirect_uri = config.redirect_uri;
    pending.code_verifier = verifier;
    pending.code_challenge = challenge;
    pending.state = state;
    pending.scopes = config.scopes;
    pending.extra_token_params = config.token_params;
    pending.include_code_challenge_in_token = config.include_code_challenge_in_token;
    pending.previous_credential_ref = previous;
    pending.created_at_epoch_ms = now;
    pending.expires_at_epoch_ms = now > std::numeric_limits<std::uint64_t>::max() - oauth::PENDING_ATTEMPT_LIFETIME_MS
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now + oauth::PENDING_ATTEMPT_LIFETIME_MS;
    pending.oauth_flow = "authorization_code";

    TRY(oauth::delete_provider_oauth_callback_identity(provider, owner, state));
    const std::string authorization_url =
        TRY(oauth::build_oauth_authorization_url(config.authorization_url, config.client_id, config.redirect_uri,
                                                 config.scopes, state, challenge, config.authorization_params));
    const std::string reference = oauth::provider_oauth_pending_id(owner, provider, state);
    TRY(oauth::store_provider_oauth_pending(reference, pending));

    PreparedOAuthAttempt prepared;
    if (auto listening = oauth::ensure_oauth_callback_listener(pending); !listening)
        prepared.listener_error = listening.error();

    ProviderSetupState& next = prepared.next;
    next = default_provider_state_for_account(owner);
    next.configured = false;
    next.provider = provider;
    next.method = method;
    next.credential_ref = reference;
    next.oauth_auth_url = authorization_url;
    next.oauth_redirect_uri = pending.redirect_uri;
    next.oauth_scopes = config.scopes;
    next.oauth_error = prepared.listener_error;
    next.oauth_listener_ready = !prepared.listener_error;
    next.oauth_expires_at_epoch_ms = pending.expires_at_epoch_ms;
    next.status = PROVIDER_OAUTH_PENDING;
    next.assistant_available = false;
    next.updated_at = now_rfc3339();
    return prepared;
}

}  // namespace

ProviderSetupServices production_provider_setup_services() {
    install_compatible_server_lookup();
    ProviderSetupServices services;
    services.active_local_model = [](const std::filesystem::path& root) -> std::optional<ActiveLocalModel> {
        auto active = ruvek::local_model::active_model(root);
        if (!active) return std::nullopt;
        return ActiveLocalModel{active->spec.id, active->source != ruvek::local_model::LocalModelSource::added};
    };
    services.verify_active_runtime_provider = ruvek::runtime_provider::verify_active_runtime_provider;
    services.close_provider_oauth_window = oauth::close_provider_oauth_window_without_cancelling;
    return services;
}

std::string canonical_provider_name(std::string_view typed) {
    std::string provider(unicode::trim_whitespace(typed));
    // The model lists, routes and clients know these providers by their
    // lower-case names only; a provider of its own keeps its name as typed.
    std::string lowered = unicode::ascii_lower(provider);
    if (!ruvek::model_catalog::static_provider_models(lowered).empty()) return lowered;
    return provider;
}

Result<AppState> save_provider_setup(const ProviderInput& input) {
    const std::filesystem::path root = TRY(prepare_root());
    const std::string provider = canonical_provider_name(input.provider);
    const std::string method(unicode::trim_whitespace(input.method));
    if (provider.empty()) return fail(std::string(CHOOSE_PROVIDER));

    const ProviderAuthorityLease lease = TRY(capture(root));
    TRY(not_overtaken_by_later_disconnect());
    (void)TRY(next_provider_state_revision(lease.state.state_revision));

    if (provider == ruvek::provider::COMPATIBLE_PROVIDER) {
        if (lease.state.status == PROVIDER_OAUTH_PENDING) return fail(std::string(OAUTH_IN_PROGRESS));
        if (!method.empty() && method != "api_key")
            return fail("An OpenAI-compatible server is reached with its address and an optional API key.");
        const std::string base_url = input.base_url.value_or(std::string());
        if (setup_in_use(lease.state) && !replaces_server_in_use(root, lease, base_url)) {
            // Another setup is in use: the server is saved beside it and
            // becomes the setup only when its live check passes. The check
            // goes with the reply ("serverCheck"); a failed one leaves the
            // setup in use as it was.
            const SavedServerStep saved = TRY(save_compatible_server_step(
                root, lease, base_url, input.label.value_or(std::string()), input.api_key, false));
            ServerSwitch switched = TRY(switch_to_checked_server(root, lease, saved.server, std::nullopt));
            if (!switched.cleanup_failures.empty())
                switched.check.message += " Credential cleanup of the earlier setup needs attention: " +
                                          switched.cleanup_failures.front();
            json::Ordered shown_check;
            to_json(shown_check, switched.check);
            shown_check["serverId"] = saved.server.credential_ref;
            return reply(root, lease, switched.committed.value_or(lease.state),
                         [&](json::Ordered& provider) { provider["serverCheck"] = shown_check; });
        }
        const ProviderSetupState committed = TRY(save_compatible_server(
            root, lease, base_url, input.label.value_or(std::string()), input.api_key));
        const auto warning = warning_of(
            "The server was saved, but account-scoped credential cleanup of the earlier setup needs attention: ",
            cleanup_replaced_provider_state(root, lease.state));
        return reply(root, lease, committed, show_warning(warning));
    }

    ProviderSetupState next;
    std::optional<std::string> listener_error;
    // The key being saved, kept from the start-up sweep until this command
    // has committed it or taken it out again.
    std::optional<ProviderSaveInFlight> in_flight;
    if (method == "oauth") {
        PreparedOAuthAttempt prepared = TRY(prepare_oauth_attempt(input, provider, method, lease));
        next = std::move(prepared.next);
        listener_error = std::move(prepared.listener_error);
    } else if (method == "api_key") {
        std::string key(input.api_key ? unicode::trim_whitespace(*input.api_key) : std::string_view());
        if (key.empty()) return fail(std::string(API_KEY_REQUIRED));
        const std::string credential_id = provider_credential_id(provider, lease.authority.account_id);
        in_flight.emplace(credential_id);
        // Recorded before it exists, so a key whose save never commits is
        // known to be this workspace's and can be found again.
        if (auto recorded = record_provider_secret_entry(root, lease.authority.account_id, provider, credential_id);
            !recorded) {
            secure_wipe(key);
            return fail(recorded.error());
        }
        auto stored = store_provider_secret(credential_id, key);
        secure_wipe(key);
        if (!stored) return fail(stored.error());
        TALIX_FAILPOINT("provider_setup.secret_stored");

        next = default_provider_state_for_account(lease.authority.account_id);
        next.configured = true;
        next.provider = provider;
        next.method = method;
        next.credential_ref = credential_id;
        next.status = PROVIDER_STORED_UNVERIFIED;
        next.assistant_available = false;
        next.updated_at = now_rfc3339();
    } else {
        return fail(std::string(BAD_METHOD));
    }

    const bool oauth_attempt = next.status == PROVIDER_OAUTH_PENDING;
    const Receipt receipt = make_receipt(
        "TALIX Core Provider Setup", provider, next.status,
        "account_ref=" + lease.authority.owner_account_ref + "\nmethod=" + method + "\nsecret_storage=" +
            (oauth_attempt ? "os credential store pending oauth secret" : "os credential store") +
            "\nassistant_available=false\nredirect_uri=" + next.oauth_redirect_uri.value_or("not_applicable") +
            "\nfallback_port_used=false");

    auto committed = commit(root, lease, next, receipt);
    if (!committed) {
        // The key or attempt just prepared belongs to nothing now: take it
        // out again.
        const auto failures = cleanup_staged_provider_state(root, next);
        if (failures.empty()) return fail(committed.error());
        return fail(committed.error() + " Credential cleanup also failed: " + join(failures, "; "));
    }

    TALIX_FAILPOINT("provider_setup.committed");
    // An attempt keeps the credential it replaces until it completes or
    // fails; the pending record names it.
    std::optional<std::string> warning;
    if (!oauth_attempt)
        warning = warning_of("New provider setup was committed, but prior account-scoped credential cleanup needs attention: ",
                             cleanup_replaced_provider_state(root, lease.state));
    return reply(root, lease, *committed, [&](json::Ordered& shown) {
        if (oauth_attempt) {
            if (next.oauth_expires_at_epoch_ms) shown["oauthExpiresAtEpochMs"] = *next.oauth_expires_at_epoch_ms;
            shown["oauthListenerReady"] = !listener_error;
            if (listener_error) shown["oauthError"] = *listener_error;
        }
        if (warning) shown["oauthError"] = *warning;
    });
}

Result<AppState> skip_provider_setup() {
    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    TRY(not_overtaken_by_later_disconnect());
    if (lease.state.status == PROVIDER_OAUTH_PENDING) return fail(std::string(OAUTH_IN_PROGRESS));
    (void)TRY(next_provider_state_revision(lease.state.state_revision));

    ProviderSetupState next = default_provider_state_for_account(lease.authority.account_id);
    next.status = PROVIDER_SKIPPED;
    const Receipt receipt = make_receipt("Skip TALIX Core Provider Setup", lease.authority.owner_account_ref, "skipped",
                                         "provider_owner_preserved=true\nsecret_cleanup=account_scoped");
    const ProviderSetupState committed = TRY(commit(root, lease, next, receipt));

    const auto warning = warning_of("Provider setup was skipped, but account-scoped credential cleanup needs attention: ",
                                    cleanup_replaced_provider_state(root, lease.state));
    return reply(root, lease, committed, show_warning(warning));
}

Result<AppState> use_builtin_local_model(ProviderSetupServices& services) {
    const std::filesystem::path root = TRY(prepare_root());
    const std::optional<ActiveLocalModel> model =
        services.active_local_model ? services.active_local_model(root) : std::nullopt;
    if (!model) return fail(std::string(BUILTIN_NOT_READY));
    const ProviderAuthorityLease lease = TRY(capture(root));
    TRY(not_overtaken_by_later_disconnect());
    if (lease.state.status == PROVIDER_OAUTH_PENDING) return fail(std::string(OAUTH_IN_PROGRESS));
    (void)TRY(next_provider_state_revision(lease.state.state_revision));

    ProviderSetupState next = default_provider_state_for_account(lease.authority.account_id);
    next.configured = true;
    next.provider = "local";
    next.method = "local";
    next.status = PROVIDER_VERIFIED;
    next.assistant_available = true;
    // The receipt names the model in use: an added file's weights were
    // checked by its header and content when added, not by the catalog.
    const Receipt receipt = make_receipt(
        "Use The Built-In Local Model", lease.authority.owner_account_ref, "local_model_active",
        "model=" + model->model_id + (model->built_in ? "\nweights_verified=sha256" : "\nweights_verified=added_file") +
            "\ncredential_required=false\nnetwork_required=false");
    const ProviderSetupState committed = TRY(commit(root, lease, next, receipt));

    // The replaced API key or token would otherwise stay in the keyring with
    // nothing pointing at it: remove it as a skip does.
    const auto warning =
        warning_of("The built-in model is active, but account-scoped credential cleanup needs attention: ",
                   cleanup_replaced_provider_state(root, lease.state));
    return reply(root, lease, committed, show_warning(warning));
}

Result<ProviderCheckResult> verify_ruvek_provider(ProviderSetupServices& services) {
    return verify_ruvek_provider_with_model(services, std::nullopt);
}

Result<ProviderCheckResult> verify_ruvek_provider_with_model(ProviderSetupServices& services,
                                                             const std::optional<std::string>& chosen_model) {
    (void)TRY(prepare_root());
    const std::filesystem::path root = TRY(workspace::workspace_root());
    if (services.verify_active_runtime_provider) {
        auto runtime = TRY(services.verify_active_runtime_provider(root));
        if (runtime) return std::move(*runtime);
    }

    const ProviderAuthorityLease lease = TRY(capture(root));
    ProviderSetupState state = lease.state;
    if (!state.credential_ref || unicode::trim_whitespace(*state.credential_ref).empty())
        return fail(std::string(NO_CREDENTIAL_TO_CHECK));
    const std::string& reference = *state.credential_ref;
    const bool oauth_method = state.method == "oauth";
    const bool compatible = state.provider == ruvek::provider::COMPATIBLE_PROVIDER;

    ProviderCheckResult check;
    if (compatible) {
        std::optional<SavedCompatibleServer> server;
        std::string model;
        TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
            server = TRY(load_compatible_server(db, reference));
            auto settings = ruvek::store::load_settings(db, lease.authority.owner_account_ref);
            if (settings) model = settings->model;
            return {};
        }));
        if (chosen_model) model = std::string(unicode::trim_whitespace(*chosen_model));
        if (!server) return fail("The OpenAI-compatible server of this setup is no longer saved. Save it again.");
        ProviderCheckScope scope(reference);
        check = TRY(check_compatible_server(state, *server, model, chosen_model.has_value(),
                                            [&] { return scope.still_wanted(); }));
        // A Disconnect or the server's removal stopped it: its outcome is
        // no longer the setup's to record.
        if (scope.stopped()) return fail(std::string(PROVIDER_CHECK_STOPPED));
    } else {
    Result<SecretString> secret = [&]() -> Result<SecretString> {
        // The sentence below already says the stored credential could not
        // be read: the keyring's reason goes in once, not wrapped again.
        if (!oauth_method) return read_provider_secret(reference);
        const json::Value payload = TRY(oauth::load_and_validate_provider_oauth_token(reference));
        const auto token = payload.is_object() ? payload.find("access_token") : payload.end();
        if (!payload.is_object() || token == payload.end() || !token->is_string() ||
            unicode::trim_whitespace(token->get_ref<const std::string&>()).empty())
            return fail(std::string(OAUTH_TOKEN_WITHOUT_ACCESS));
        return SecretString(token->get_ref<const std::string&>());
    }();

    if (!secret) {
        check = unavailable_check(state, oauth_method ? PROVIDER_OAUTH_ERROR : PROVIDER_STORED_UNVERIFIED,
                                  "Stored provider credential is unavailable or unreadable: " +
                                      ending_with_period(secret.error()) + " Start a new TALIX Core login.");
    } else {
        auto live = verify_provider_live(state, reference, secret->reveal());
        secret = SecretString();
        if (live)
            check = std::move(*live);
        else
            check = unavailable_check(state, PROVIDER_STORED_UNVERIFIED,
                                      "Live provider verification could not complete: " + live.error() +
                                          " TALIX Core remains unavailable.");
    }
    }

    const ProviderSetupState committed =
        TRY(commit_provider_check(root, lease, state, check, chosen_model, "Verify TALIX Core Provider", ""));
    (void)TRY(reply(root, lease, committed));
    return check;
}

namespace {

// How often a Disconnect takes its lease again when a check it stopped
// committed between its lease and its commit.
constexpr int DISCONNECT_ATTEMPTS = 3;

Result<AppState> disconnect_once(const std::filesystem::path& root);

}  // namespace

Result<AppState> disconnect_provider(dispatcher::AppHandle& app, ProviderSetupServices& services) {
    if (services.close_provider_oauth_window) services.close_provider_oauth_window(app);
    // It runs beside the setup's lane, so a live check there never holds it
    // up: the checks in flight stop, and one that still commits before this
    // does only moves the lease on. A change asked before it and still
    // waiting there never commits after it.
    fence_earlier_setup_changes();
    stop_provider_checks();
    const std::filesystem::path root = TRY(prepare_root());
    for (int attempt = 1;; ++attempt) {
        auto done = disconnect_once(root);
        if (done || attempt == DISCONNECT_ATTEMPTS || done.error() != PROVIDER_STATE_CHANGED) return done;
    }
}

namespace {

Result<AppState> disconnect_once(const std::filesystem::path& root) {
    const ProviderAuthorityLease lease = TRY(capture(root));
    const ProviderSetupState old = lease.state;
    const ProviderSetupState next = TRY(disconnected_provider_state(old.state_revision, lease.authority.account_id));
    const std::string target =
        unicode::trim_whitespace(old.provider).empty() ? std::string("TALIX Core provider") : old.provider;
    const Receipt receipt = make_receipt(
        "Disconnect TALIX Core Provider", target, PROVIDER_NOT_CONFIGURED,
        "account_ref=" + lease.authority.owner_account_ref +
            "\ncleared=pending transaction, callback record, callback listener, sealed token, legacy token, provider "
            "configuration\npreserved=workspace files, memory records, TALIX Node records, phone data"
            "\nraw_secrets_logged=false");

    // A saved server stays saved with its key: Disconnect only stops using
    // it (Remove takes it off the list). A server removed meanwhile staged
    // its own key's clean-up.
    const bool keeps_server = names_saved_compatible_server(root, old);
    {
        auto guard = TRY(accounts::authority::transition());
        storage::Connection db = TRY(workspace::open_database(root));
        TRY(assert_provider_authority_lease(db, lease));
        if (!keeps_server) TRY(stage_provider_cleanup(db, old));
        (void)TRY(commit_provider_state_under_authority(db, lease, next, receipt));
    }

    const std::size_t failed = keeps_server ? 0 : cleanup_all_provider_runtime_and_credentials(root, old).size();

    AppState state;
    {
        auto guard = TRY(accounts::authority::transition());
        storage::Connection db = TRY(workspace::open_database(root));
        if (auto recorded = keeps_server ? Result<void>{} : record_provider_cleanup_outcome(db, old, failed);
            !recorded)
            return fail("Provider is disconnected, but cleanup proof could not be finalized: " + recorded.error());
        state = TRY(workspace::load_state(db, root));
        TRY(workspace::write_snapshot_files(root, state));
    }
    if (failed > 0)
        return fail("Provider is disconnected, but " + std::to_string(failed) +
                    " account-scoped credential cleanup step(s) need attention.");
    return state;
}

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::state;
    dispatcher::CommandTable table;
    table.push_back(command<&save_provider_setup>("save_provider_setup", on_lane(lanes::PROVIDER_SETUP),
                                                  arg<ProviderInput>("input")));
    table.push_back(command<&skip_provider_setup>("skip_provider_setup", on_lane(lanes::PROVIDER_SETUP)));
    table.push_back(command<&use_builtin_local_model>("use_builtin_local_model", on_lane(lanes::PROVIDER_SETUP),
                                                      state<ProviderSetupServices>("services")));
    table.push_back(command<&verify_ruvek_provider>("verify_ruvek_provider", on_lane(lanes::PROVIDER_SETUP),
                                                    state<ProviderSetupServices>("services")));
    // Fenced by the setup's revision, and never behind a live check.
    table.push_back(command<&disconnect_provider>("disconnect_provider", dispatcher::on_blocking_pool, app(),
                                                  state<ProviderSetupServices>("services")));
    // A read: it never waits behind a check on the setup's lane.
    table.push_back(command<&list_openai_compatible_servers>("list_openai_compatible_servers",
                                                             dispatcher::on_blocking_pool));
    table.push_back(command<&select_openai_compatible_server>("select_openai_compatible_server",
                                                              on_lane(lanes::PROVIDER_SETUP),
                                                              state<ProviderSetupServices>("services"),
                                                              arg<CompatibleServerChoice>("input")));
    // One small write, never behind a check.
    table.push_back(command<&mark_openai_compatible_model_images>("mark_openai_compatible_model_images",
                                                                  dispatcher::on_blocking_pool,
                                                                  arg<CompatibleModelImages>("input")));
    table.push_back(command<&remove_openai_compatible_server>("remove_openai_compatible_server",
                                                              dispatcher::on_blocking_pool, app(),
                                                              state<ProviderSetupServices>("services"),
                                                              arg<CompatibleServerRemoval>("input")));
    return table;
}

}  // namespace talix::providers
