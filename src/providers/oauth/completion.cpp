#include "providers/oauth/completion.h"

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/app_handle.h"
#include "providers/oauth/callback_url.h"
#include "providers/oauth/exchange.h"
#include "providers/oauth/listener.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/poll.h"
#include "providers/oauth/signin_window.h"
#include "providers/provider_cleanup.h"
#include "session_cleanup/cleanup_ref.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::providers::oauth {

namespace {

using Phase = OAuthCompletionError::Phase;

std::unexpected<OAuthCompletionError> failure(Phase phase, std::string message) {
    return std::unexpected(OAuthCompletionError{phase, std::move(message)});
}

bool is_blank(const std::optional<std::string>& text) {
    return !text || unicode::trim_whitespace(*text).empty();
}

constexpr std::string_view RETAINED = " The account-bound OAuth token was retained for an idempotent retry.";

Receipt completion_receipt(const ProviderAuthorityLease& lease, const ProviderSetupState& next) {
    std::string proof = "account_ref=" + lease.authority.owner_account_ref + "\nmethod=oauth\n" +
                        "secret_storage=encrypted workspace database\ncipher_key_storage=os credential store\n" +
                        "token_ref=" + next.credential_ref.value_or("unavailable") + "\n" +
                        "assistant_available=true\nsession_shape=validated\nverification=optional_diagnostic";
    return Receipt{next_id("receipt"), now_rfc3339(), "Complete Provider OAuth", next.provider, "oauth_connected",
                   std::move(proof)};
}

// Commits `next` under the lease while holding the transition lock.
Result<ProviderSetupState> commit_under_lock(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                             const ProviderSetupState& next, const Receipt& receipt) {
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    return commit_provider_state_under_authority(db, lease, next, receipt);
}

ProviderAuthorityLease lease_after(const ProviderAuthorityLease& lease, const ProviderSetupState& committed) {
    return ProviderAuthorityLease{committed, lease.authority};
}

Result<ProviderAuthorityLease> capture_lease(const std::filesystem::path& root) {
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    return capture_provider_authority(db);
}

}  // namespace

std::string_view phase_text(Phase phase) {
    switch (phase) {
    case Phase::callback: return "callback_error";
    case Phase::exchange: return "exchange_error";
    case Phase::credential: return "credential_error";
    case Phase::bookkeeping: return "bookkeeping_error";
    }
    return "callback_error";
}

OAuthCompletionSteps OAuthCompletionSteps::production() {
    return OAuthCompletionSteps{
        .load_token = [](std::string_view ref) { return load_and_validate_provider_oauth_token(ref); },
        .exchange = [](const ProviderOAuthPendingSecret& p, std::string_view code) { return exchange_oauth_code(p, code); },
        .store_and_verify = [](std::string_view ref, const json::Value& payload) {
            return store_and_verify_provider_oauth_token(ref, payload);
        },
        .delete_pending = [](std::string_view ref) { return delete_provider_oauth_pending(ref); },
        .delete_callback = [](std::string_view provider, std::int64_t owner, std::string_view state) {
            return delete_provider_oauth_callback_identity(provider, owner, state);
        },
        .stop_listener = [](std::string_view provider, std::int64_t owner, std::string_view state) {
            stop_oauth_callback_listener(provider, owner, state);
        },
    };
}

std::optional<std::string> oauth_snapshot_warning(const std::optional<std::string>& snapshot_error) {
    if (!snapshot_error) return std::nullopt;
    return "OAuth provider connected and token readback passed. Snapshot refresh will retry later: " + *snapshot_error;
}

Result<ProviderSetupState> provider_state_after_verified_token(
    const ProviderSetupState& state, std::string_view token_ref,
    const std::function<Result<void>(std::string_view)>& verify) {
    TRY(verify(token_ref));
    ProviderSetupState next = state;
    next.configured = true;
    next.credential_ref = std::string(token_ref);
    next.status = "oauth_connected";
    next.assistant_available = true;
    next.updated_at = now_rfc3339();
    return next;
}

CompletionResult complete_provider_oauth_with_pending_and(const std::filesystem::path& root,
                                                         const ProviderAuthorityLease& lease,
                                                         const ProviderOAuthPendingSecret& pending,
                                                         std::string_view callback_text,
                                                         const OAuthCompletionSteps& steps) {
    const ProviderSetupState& s = lease.state;
    if (!s.owner_account_id) {
        return failure(Phase::callback,
                       "TALIX Core provider setup is not bound to an Corvantis account. Start a new TALIX Core login.");
    }
    if (*s.owner_account_id != lease.authority.account_id) {
        return failure(Phase::callback, "TALIX Core provider setup belongs to a different Corvantis account. Start a "
                                        "new login for this account.");
    }
    if (s.status != "oauth_pending") return failure(Phase::callback, "There is no pending OAuth provider setup to complete.");
    if (is_blank(s.credential_ref)) return failure(Phase::callback, "Pending OAuth credential reference is missing.");
    if (*s.credential_ref != provider_oauth_pending_id(pending.owner_account_id, pending.provider, pending.state)) {
        return failure(Phase::callback, "Pending OAuth transaction did not match the account-bound credential reference.");
    }
    if (pending.provider != s.provider) {
        return failure(Phase::callback, "Pending OAuth provider does not match the saved transaction.");
    }
    if (pending.owner_account_id != lease.authority.account_id) {
        return failure(Phase::callback, "Pending OAuth transaction belongs to a different Corvantis account.");
    }
    if (oauth_attempt_expired(pending.expires_at_epoch_ms)) return failure(Phase::callback, "Pending OAuth transaction expired.");
    const auto outcome = parse_validated_oauth_callback_url(callback_text, pending.redirect_uri, pending.state);
    if (outcome.kind != OAuthCallbackOutcome::Kind::code) return failure(Phase::callback, outcome.text);

    const std::string token_ref = provider_oauth_token_id(lease.authority.account_id, pending.provider, pending.state);
    if (!steps.load_token(token_ref)) {
        auto response = steps.exchange(pending, outcome.text);
        if (!response) return failure(Phase::exchange, response.error());
        auto payload = bind_provider_oauth_token(pending, *response);
        if (!payload) return failure(Phase::credential, payload.error());
        if (auto stored = steps.store_and_verify(token_ref, *payload); !stored) {
            return failure(Phase::credential, stored.error());
        }
        // The code is spent and its token sealed; nothing is committed yet.
        TALIX_FAILPOINT("provider_oauth.token_stored");
    }

    auto next = provider_state_after_verified_token(s, token_ref, [](std::string_view) -> Result<void> { return {}; });
    if (!next) return failure(Phase::bookkeeping, next.error());
    next->oauth_auth_url.reset();
    next->oauth_error.reset();
    next->oauth_listener_ready = false;
    next->oauth_expires_at_epoch_ms.reset();
    auto committed = commit_under_lock(root, lease, *next, completion_receipt(lease, *next));
    if (!committed) return failure(Phase::bookkeeping, committed.error() + std::string(RETAINED));
    const ProviderAuthorityLease after = lease_after(lease, *committed);

    std::vector<std::string> warnings;
    session_cleanup::record_cleanup_warning(warnings, steps.delete_pending(*s.credential_ref));
    session_cleanup::record_cleanup_warning(warnings,
                                            steps.delete_callback(pending.provider, pending.owner_account_id, pending.state));
    steps.stop_listener(pending.provider, pending.owner_account_id, pending.state);

    std::optional<std::string> snapshot_error;
    Result<workspace::AppState> reloaded = [&]() -> Result<workspace::AppState> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        TRY(assert_provider_authority_lease(db, after));
        auto state = TRY(workspace::load_state(db, root));
        if (auto written = workspace::write_snapshot_files(root, state); !written) snapshot_error = written.error();
        return state;
    }();
    if (!reloaded) return failure(Phase::bookkeeping, reloaded.error());

    OAuthCompletionOutcome result{std::move(*reloaded), std::nullopt};
    if (!warnings.empty()) {
        std::string joined;
        for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
        result.warning =
            "OAuth token was committed for the captured account, but account-scoped cleanup needs attention: " + joined;
    } else {
        result.warning = oauth_snapshot_warning(snapshot_error);
    }
    return result;
}

void cleanup_replaced_provider_oauth_token(const ProviderOAuthPendingSecret& pending, CompletionResult& result) {
    if (!result || is_blank(pending.previous_credential_ref)) return;
    const auto& provider = result->state.provider;
    if (provider.is_object() && provider.contains("credentialRef") && provider["credentialRef"].is_string() &&
        provider["credentialRef"].get<std::string>() == *pending.previous_credential_ref) {
        return;
    }
    if (auto removed = delete_provider_oauth_token(*pending.previous_credential_ref); !removed) {
        const std::string text =
            "OpenAI is connected, but TALIX could not retire the replaced encrypted credential: " + removed.error();
        result->warning = result->warning ? *result->warning + " " + text : text;
    }
}

CompletionResult complete_provider_oauth_attempt(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                                const ProviderOAuthPendingSecret& pending,
                                                std::string_view callback_text) {
    auto result = complete_provider_oauth_with_pending_and(root, lease, pending, callback_text,
                                                           OAuthCompletionSteps::production());
    cleanup_replaced_provider_oauth_token(pending, result);
    if (!result) {
        if (auto persisted = persist_provider_oauth_completion_error(root, lease, pending, result.error()); !persisted) {
            return failure(Phase::bookkeeping,
                           result.error().message + " OAuth failure persistence also failed: " + persisted.error());
        }
    }
    return result;
}

Result<workspace::AppState> complete_provider_oauth(std::string_view code_or_callback) {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const auto root = TRY(workspace::workspace_root());
    const auto lease = TRY(capture_lease(root));
    if (is_blank(lease.state.credential_ref)) return fail("Pending OAuth credential reference is missing.");
    const auto pending = TRY(load_provider_oauth_pending(*lease.state.credential_ref));
    // The listener or a poll may be exchanging this attempt's code already.
    if (!TRY(try_claim_oauth_completion(pending))) {
        return fail("This provider sign-in is already being completed. Wait for it to finish.");
    }
    auto result = complete_provider_oauth_with_pending_and(root, lease, pending, code_or_callback,
                                                           OAuthCompletionSteps::production());
    cleanup_replaced_provider_oauth_token(pending, result);
    if (!result) {
        release_oauth_completion_claim(pending);
        return fail(result.error().message);
    }
    return std::move(result->state);
}

Result<void> complete_provider_oauth_from_callback(const ProviderOAuthPendingSecret& pending,
                                                   const ProviderOAuthCallbackRecord& record) {
    const auto root = TRY(workspace::workspace_root());
    const auto lease = TRY(capture_lease(root));
    if (record.provider != pending.provider || record.owner_account_id != pending.owner_account_id ||
        record.state != pending.state) {
        return fail("OAuth callback ownership changed before completion.");
    }
    const auto& s = lease.state;
    if (s.status != "oauth_pending" || s.owner_account_id != record.owner_account_id ||
        s.credential_ref != provider_oauth_pending_id(record.owner_account_id, pending.provider, pending.state)) {
        return fail("account_authority_changed: OAuth callback no longer matches the pending provider transaction");
    }
    if (record.error) {
        if (auto persisted = persist_provider_oauth_completion_error(root, lease, pending, {Phase::callback, *record.error});
            !persisted) {
            return fail(*record.error + " OAuth failure persistence also failed: " + persisted.error());
        }
        return fail(*record.error);
    }
    if (!record.callback_url) return fail("The OAuth callback record was incomplete.");
    auto result = complete_provider_oauth_attempt(root, lease, pending, *record.callback_url);
    if (!result) return fail(result.error().message);
    // Nobody asked for this completion: the windows learn of it here, once
    // the program has registered its handle.
    if (const auto app = background::background_app()) {
        background::close_provider_oauth_window(*app);
        if (auto main = app->window("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
        json::Ordered payload = json::Ordered::object();
        payload["status"] = "finished";
        app->emit(PROVIDER_OAUTH_COMPLETED_EVENT, payload);
    }
    return {};
}

Result<void> ensure_oauth_callback_listener(const ProviderOAuthPendingSecret& pending) {
    const ProviderOAuthPendingSecret copy = pending;
    return ensure_oauth_callback_listener(
        pending, [](const ProviderOAuthCallbackRecord& record) { return store_provider_oauth_callback(record); },
        [copy](const ProviderOAuthCallbackRecord& record) { return complete_provider_oauth_from_callback(copy, record); });
}

// ------------------------------------------------------------ failures

ProviderSetupState provider_oauth_error_state(const ProviderSetupState& state, std::string_view error,
                                              bool drop_credential_ref) {
    ProviderSetupState next = state;
    next.configured = false;
    next.oauth_auth_url.reset();
    next.oauth_error = std::string(error);
    next.oauth_listener_ready = false;
    next.oauth_expires_at_epoch_ms.reset();
    next.status = "oauth_error";
    next.assistant_available = false;
    next.updated_at = now_rfc3339();
    if (drop_credential_ref) next.credential_ref.reset();
    return next;
}

Result<void> persist_provider_oauth_completion_error(const std::filesystem::path& root,
                                                     const ProviderAuthorityLease& lease,
                                                     const ProviderOAuthPendingSecret& pending,
                                                     const OAuthCompletionError& error) {
    ProviderSetupState next;
    std::string result;
    if (!is_blank(pending.previous_credential_ref)) {
        next = lease.state;
        next.configured = true;
        next.credential_ref = pending.previous_credential_ref;
        next.oauth_auth_url.reset();
        next.oauth_error = "The replacement OpenAI sign-in failed; the previous working connection remains active. " +
                           error.message;
        next.oauth_listener_ready = false;
        next.oauth_expires_at_epoch_ms.reset();
        next.status = "oauth_connected";
        next.assistant_available = true;
        next.updated_at = now_rfc3339();
        result = "oauth_connected_previous_retained";
    } else {
        next = provider_oauth_error_state(lease.state, error.message, true);
        result = "oauth_error";
    }
    const Receipt receipt{next_id("receipt"), now_rfc3339(), "Complete Provider OAuth", next.provider, result,
                          "account_ref=" + lease.authority.owner_account_ref + "\nmethod=oauth\nphase=" +
                              std::string(phase_text(error.phase)) + "\nraw_secrets_logged=false"};
    const auto committed = TRY(commit_under_lock(root, lease, next, receipt));

    (void)delete_provider_oauth_pending(
        provider_oauth_pending_id(pending.owner_account_id, pending.provider, pending.state));
    (void)delete_provider_oauth_callback_identity(pending.provider, pending.owner_account_id, pending.state);
    stop_oauth_callback_listener(pending.provider, pending.owner_account_id, pending.state);

    const ProviderAuthorityLease after = lease_after(lease, committed);
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    TRY(assert_provider_authority_lease(db, after));
    const auto state = TRY(workspace::load_state(db, root));
    return workspace::write_snapshot_files(root, state);
}

// ------------------------------------------------------------ reconciliation

Receipt oauth_runtime_receipt(const ProviderAuthorityLease& lease, std::string_view result, std::string_view reason) {
    return Receipt{next_id("receipt"), now_rfc3339(), "Recover Provider OAuth Runtime", lease.state.provider,
                   std::string(result),
                   "account_ref=" + lease.authority.owner_account_ref + "\nreason=" + std::string(reason) +
                       "\nraw_secrets_logged=false"};
}

Result<ProviderOAuthPendingSecret> recover_pending_oauth_attempt_with(
    const ProviderSetupState& state, std::uint64_t now_ms,
    const std::function<Result<ProviderOAuthPendingSecret>(std::string_view)>& load_pending) {
    if (state.status != "oauth_pending") return fail("There is no pending OAuth transaction to recover.");
    if (is_blank(state.credential_ref)) return fail("Pending OAuth credential reference is missing.");
    auto pending = TRY(load_pending(*state.credential_ref));
    if (pending.provider != state.provider) return fail("Pending OAuth provider does not match the saved transaction.");
    if (!state.owner_account_id) return fail("Pending OAuth transaction is not bound to an Corvantis account.");
    if (pending.owner_account_id != *state.owner_account_id) {
        return fail("Pending OAuth transaction belongs to a different Corvantis account.");
    }
    if (pending.expires_at_epoch_ms == 0 || now_ms >= pending.expires_at_epoch_ms) {
        return fail("Pending OAuth transaction expired. Start a new TALIX Core login.");
    }
    return pending;
}

Result<void> validate_connected_oauth_state_with(const ProviderSetupState& state,
                                                 const std::function<Result<json::Value>(std::string_view)>& load_token) {
    if (state.method != "oauth" || (state.status != "oauth_connected" && state.status != "stored_unverified")) return {};
    if (is_blank(state.credential_ref)) return fail("Connected OAuth provider has no token reference.");
    const auto payload = TRY(load_token(*state.credential_ref));
    TRY(validated_oauth_access_token(payload));
    return {};
}

std::string oauth_recovery_actionable_error(std::string_view error) {
    if (error.find("transaction expired") != std::string_view::npos) {
        return "Provider login expired. Start a new login to continue.";
    }
    if (error.find("OAuth callback port") != std::string_view::npos) return std::string(error);
    return std::string(error) + " Start a new provider login.";
}

Result<ProviderOAuthRuntimeStatus> reconcile_provider_oauth_runtime(storage::Connection& db) {
    ProviderAuthorityLease lease;
    {
        auto guard = TRY(accounts::authority::transition());
        const auto current = TRY(accounts::authority::current(db));
        if (!current) return ProviderOAuthRuntimeStatus{};
        lease = TRY(capture_provider_authority(db));
    }
    // A cancel that stopped between its commit and the removal of the
    // attempt's records left that removal staged; it is finished here, and
    // its outcome recorded with the staged row.
    if (auto root = workspace::workspace_root()) (void)resume_staged_oauth_attempt_cleanups(*root, lease);
    const ProviderSetupState& s = lease.state;
    const auto commit = [&](const ProviderSetupState& next, std::string_view result,
                            std::string_view reason) -> Result<void> {
        auto guard = TRY(accounts::authority::transition());
        TRY(commit_provider_state_under_authority(db, lease, next, oauth_runtime_receipt(lease, result, reason)));
        return {};
    };

    if (s.method == "oauth" && (s.status == "oauth_connected" || s.status == "stored_unverified")) {
        auto valid = validate_connected_oauth_state_with(
            s, [](std::string_view ref) { return load_and_validate_provider_oauth_token(ref); });
        if (valid) return ProviderOAuthRuntimeStatus{};
        const std::string text = "Stored OAuth token is unavailable or unreadable: " + valid.error();
        TRY(commit(provider_oauth_error_state(s, text, false), "oauth_error", "stored_token_unavailable"));
        return ProviderOAuthRuntimeStatus{std::nullopt, text, false};
    }
    if (s.status == "oauth_pending") {
        auto pending = recover_pending_oauth_attempt_with(
            s, now_epoch_millis(), [](std::string_view ref) { return load_provider_oauth_pending(ref); });
        if (pending) {
            auto guard = TRY(accounts::authority::transition());
            if (auto held = assert_provider_authority_lease(db, lease); !held) {
                stop_oauth_callback_listener(pending->provider, pending->owner_account_id, pending->state);
                return fail(held.error());
            }
            const bool ready = oauth_callback_listener_is_ready(*pending);
            const std::optional<std::string> shown = ready ? std::nullopt : s.oauth_error;
            if (ready && s.oauth_error) {
                ProviderSetupState next = s;
                next.oauth_error.reset();
                next.oauth_listener_ready = true;
                next.updated_at = now_rfc3339();
                TRY(commit_provider_state_under_authority(
                    db, lease, next, oauth_runtime_receipt(lease, "oauth_pending", "pending_transaction_recovered")));
            }
            return ProviderOAuthRuntimeStatus{pending->expires_at_epoch_ms, shown, ready};
        }
        std::string shown = oauth_recovery_actionable_error(pending.error());
        if (pending.error().find("transaction expired") != std::string::npos) {
            TRY(commit(provider_oauth_error_state(s, shown, true), "oauth_error", "login_expired"));
            // The captured state still names the expired attempt's records.
            const auto root = TRY(workspace::workspace_root());
            const auto warnings = cleanup_staged_provider_state(root, s);
            if (!warnings.empty()) {
                shown += " Account-scoped provider cleanup needs attention in " + std::to_string(warnings.size()) +
                         " step(s).";
            }
        } else if (s.oauth_error != shown) {
            ProviderSetupState next = s;
            next.oauth_error = shown;
            next.oauth_listener_ready = false;
            next.updated_at = now_rfc3339();
            TRY(commit(next, "oauth_pending", "pending_transaction_unavailable"));
        }
        return ProviderOAuthRuntimeStatus{s.oauth_expires_at_epoch_ms, shown, false};
    }
    return ProviderOAuthRuntimeStatus{std::nullopt, s.oauth_error, false};
}

void overlay_provider_oauth_runtime(workspace::AppState& state, const ProviderOAuthRuntimeStatus& status) {
    if (!state.provider.is_object()) state.provider = json::Ordered::object();
    state.provider["oauthListenerReady"] = status.oauth_listener_ready;
    state.provider["oauthExpiresAtEpochMs"] = json::or_null(status.oauth_expires_at_epoch_ms);
    if (status.oauth_error) state.provider["oauthError"] = *status.oauth_error;
}

Result<workspace::AppState> refresh_provider_recovery_state() {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto status = TRY(reconcile_provider_oauth_runtime(db));
    auto state = TRY(workspace::load_state(db, root));
    overlay_provider_oauth_runtime(state, status);
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::providers::oauth
