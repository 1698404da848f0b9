#include "providers/oauth/poll.h"

#include <algorithm>
#include <limits>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/listener_registry.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::providers::oauth {

namespace {

constexpr std::string_view WAITING_READY =
    "Waiting for the provider callback. Your browser has the sign-in; TALIX is listening on its loopback callback "
    "address and completes this login by itself when the callback arrives.";
constexpr std::string_view CONNECTED_MESSAGE =
    "OpenAI is securely connected. TALIX Core is ready; Verify Provider remains available for diagnostics.";

struct PhaseMessage {
    std::string phase;
    std::string message;
    bool retryable = false;
};

// The status table; `poll` picks the poll's column, else the progress report's.
PhaseMessage by_status(const ProviderSetupState& s, bool poll) {
    if (s.status == "oauth_connected" && s.configured && s.assistant_available) {
        return {"connected", "OAuth token is securely persisted, readable, and TALIX Core is ready.", false};
    }
    if (s.status == "stored_unverified") {
        return {"stored_unverified",
                "OAuth token is securely stored but has not passed live provider verification. Verify Provider before "
                "TALIX Core can run.",
                false};
    }
    if (s.status == "oauth_error") {
        return {poll ? "credential_error" : "exchange_error",
                s.oauth_error.value_or("OAuth provider is disconnected. Start a new TALIX Core login."), true};
    }
    if (s.status == "oauth_pending" && !poll) {
        return {"waiting", "OAuth callback received. TALIX is securely completing the provider connection.", false};
    }
    return {"idle", "There is no pending OAuth provider transaction.", false};
}

Result<ProviderAuthorityLease> capture(const std::filesystem::path& root) {
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    return capture_provider_authority(db);
}

Result<ProviderOAuthPollResult> reply(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                      bool ready, std::optional<std::int64_t> expiry,
                                      const std::optional<std::string>& listener_error, PhaseMessage phase) {
    auto state = TRY(load_oauth_poll_state_for_lease(root, lease, ready, expiry, listener_error));
    return ProviderOAuthPollResult{std::move(state), std::move(phase.phase), std::move(phase.message),
                                   phase.retryable};
}

// Stops the listener and deletes the records of (provider, owner, state);
// the number of deletions that failed.
int clean_up_attempt(std::string_view provider, std::int64_t owner, std::string_view state,
                     std::string_view pending_ref) {
    int failed = 0;
    stop_oauth_callback_listener(provider, owner, state);
    if (!delete_provider_oauth_callback_identity(provider, owner, state)) ++failed;
    if (!delete_provider_oauth_token(provider_oauth_token_id(owner, provider, state))) ++failed;
    if (!delete_provider_oauth_pending(pending_ref)) ++failed;
    return failed;
}

std::string steps_failed(int count) {
    return "TALIX could not clear the previous provider login in " + std::to_string(count) +
           " step(s). Disconnect the provider, then try again.";
}

// The invalidation; `failed_steps` counts the deletions that failed in the
// last pass that ran (0 when no pass got as far as deleting).
Result<void> invalidate_counting_steps(const ProviderSetupState& state, int& failed_steps) {
    failed_steps = 0;
    if (!state.credential_ref) return fail("Pending OAuth credential reference is missing.");
    const std::string& ref = *state.credential_ref;
    const bool owned = state.owner_account_id && *state.owner_account_id > 0;
    std::string first_error;
    if (unicode::trim_whitespace(ref).empty()) {
        first_error = "Pending OAuth credential reference is missing.";
    } else if (auto pending = load_provider_oauth_pending(ref); !pending) {
        first_error = pending.error();
    } else if (!owned) {
        first_error = "Pending OAuth transaction has no exact account owner.";
    } else if (pending->provider != state.provider || pending->owner_account_id != *state.owner_account_id) {
        first_error = "Pending OAuth transaction ownership changed before it could be replaced.";
    } else {
        const int failed = clean_up_attempt(pending->provider, *state.owner_account_id, pending->state, ref);
        failed_steps = failed;
        if (failed == 0) return {};
        first_error = steps_failed(failed);
    }

    if (unicode::trim_whitespace(ref).empty()) return fail("Pending OAuth credential reference is missing.");
    if (!owned) return fail("Pending OAuth transaction has no exact account owner.");
    if (!provider_credential_ref_is_account_bound(state, ref) || ref.find(":oauth-pending:") == std::string::npos) {
        return fail(first_error);
    }
    const std::string attempt_state = ref.substr(ref.rfind(':') + 1);
    if (unicode::trim_whitespace(attempt_state).empty()) {
        return fail("Pending OAuth credential reference has no transaction state.");
    }
    const int failed = clean_up_attempt(state.provider, *state.owner_account_id, attempt_state, ref);
    failed_steps = failed;
    if (failed == 0) return {};
    return fail(steps_failed(failed));
}

}  // namespace

std::optional<std::int64_t> signed_expiry(std::optional<std::uint64_t> expiry) {
    if (!expiry) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*expiry, std::numeric_limits<std::int64_t>::max()));
}

void to_json(json::Ordered& out, const ProviderOAuthPollResult& result) {
    out = json::Ordered::object();
    out["state"] = result.state;
    out["phase"] = result.phase;
    out["message"] = result.message;
    out["retryable"] = result.retryable;
}

Result<workspace::AppState> load_oauth_poll_state_for_lease(const std::filesystem::path& root,
                                                            const ProviderAuthorityLease& lease, bool listener_ready,
                                                            std::optional<std::int64_t> expires_at_epoch_ms,
                                                            const std::optional<std::string>& listener_error) {
    workspace::AppState state;
    {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        TRY(assert_provider_authority_lease(db, lease));
        state = TRY(workspace::load_state(db, root));
    }
    if (!state.provider.is_object()) state.provider = json::Ordered::object();
    state.provider["oauthListenerReady"] = listener_ready;
    state.provider["oauthExpiresAtEpochMs"] = json::or_null(expires_at_epoch_ms);
    if (listener_error) state.provider["oauthError"] = *listener_error;
    return state;
}

Result<ProviderOAuthPollResult> current_provider_oauth_poll_result(const std::filesystem::path& root) {
    const auto lease = TRY(capture(root));
    return reply(root, lease, false, signed_expiry(lease.state.oauth_expires_at_epoch_ms), std::nullopt,
                 by_status(lease.state, false));
}

Result<ProviderOAuthPollResult> poll_provider_oauth_callback() {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const auto root = TRY(workspace::workspace_root());
    const auto lease = TRY(capture(root));
    const ProviderSetupState& s = lease.state;
    if (s.status != "oauth_pending") return reply(root, lease, false, std::nullopt, std::nullopt, by_status(s, true));

    auto pending = recover_pending_oauth_attempt_with(
        s, now_epoch_millis(), [](std::string_view ref) { return load_provider_oauth_pending(ref); });
    if (!pending) {
        const std::string message = oauth_recovery_actionable_error(pending.error());
        return reply(root, lease, false, signed_expiry(s.oauth_expires_at_epoch_ms), message,
                     {"credential_error", message, true});
    }
    const auto held = [&]() -> Result<void> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        return assert_provider_authority_lease(db, lease);
    }();
    if (!held) {
        stop_oauth_callback_listener(pending->provider, pending->owner_account_id, pending->state);
        auto report = current_provider_oauth_poll_result(root);
        if (report && (report->phase == "stored_unverified" || report->phase == "exchange_error" ||
                       report->phase == "connected")) {
            return report;
        }
        return fail(held.error());
    }
    if (oauth_completion_is_claimed(*pending)) return current_provider_oauth_poll_result(root);

    const auto expiry = signed_expiry(pending->expires_at_epoch_ms);
    auto stored = load_provider_oauth_callback(*pending);
    if (!stored) {
        stop_oauth_callback_listener(pending->provider, pending->owner_account_id, pending->state);
        const std::string message =
            "OAuth callback credential-store read failed: " + stored.error() + " Start a new provider login.";
        return reply(root, lease, false, expiry, message, {"credential_error", message, true});
    }
    if (!*stored) {
        auto listening = ensure_oauth_callback_listener(*pending);
        if (listening) return reply(root, lease, true, expiry, std::nullopt, {"waiting", std::string(WAITING_READY), false});
        return reply(root, lease, false, expiry, listening.error(),
                     {"waiting",
                      listening.error() + " Finish this login in the TALIX sign-in window or paste the callback URL.",
                      false});
    }
    if (!TRY(try_claim_oauth_completion(*pending))) return current_provider_oauth_poll_result(root);

    const auto& record = **stored;
    std::optional<OAuthCompletionOutcome> completed;
    if (record.error || !record.callback_url) {
        const std::string message = record.error ? *record.error : std::string("The OAuth callback record was incomplete.");
        // A failed persistence is not shown here; the progress report below
        // tells what the stored state says.
        (void)persist_provider_oauth_completion_error(root, lease, *pending,
                                                      {OAuthCompletionError::Phase::callback, message});
    } else if (auto outcome = complete_provider_oauth_attempt(root, lease, *pending, *record.callback_url)) {
        completed = std::move(*outcome);
    }
    stop_oauth_callback_listener(pending->provider, pending->owner_account_id, pending->state);
    if (!completed) return current_provider_oauth_poll_result(root);
    return ProviderOAuthPollResult{std::move(completed->state), "connected",
                                   completed->warning.value_or(std::string(CONNECTED_MESSAGE)), false};
}

Result<workspace::AppState> cancel_provider_oauth_attempt() {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    const auto root = TRY(workspace::workspace_root());
    const auto lease = TRY(capture(root));
    const ProviderSetupState& s = lease.state;
    if (s.status != "oauth_pending") {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        return workspace::load_state(db, root);
    }
    if (!s.credential_ref) return fail("Pending OAuth credential reference is unavailable.");
    const auto pending = TRY(load_provider_oauth_pending(*s.credential_ref));
    if (pending.provider != s.provider || pending.owner_account_id != lease.authority.account_id) {
        return fail("Pending OAuth transaction ownership changed before cancellation.");
    }
    const auto next = TRY(provider_state_after_oauth_cancel(s, pending, lease.authority.account_id));
    const Receipt receipt{next_id("receipt"), now_rfc3339(), "Cancel Provider Login", "TALIX Core provider", "cancelled",
                          "account_ref=" + lease.authority.owner_account_ref +
                              "\ncleared=pending transaction, callback record, callback listener, temporary token"
                              "\nraw_secrets_logged=false"};
    {
        // Staged first, so that once the cancel is committed a process that
        // stops before the removal below still leaves a trace to finish.
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        TRY(assert_provider_authority_lease(db, lease));
        TRY(stage_provider_cleanup(db, s));
        TRY(commit_provider_state_under_authority(db, lease, next, receipt));
    }
    TALIX_FAILPOINT("provider_oauth.cancel_committed");
    int failed_steps = 0;
    const auto invalidated = invalidate_counting_steps(s, failed_steps);
    workspace::AppState state;
    {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        // A refusal before any deletion still leaves the attempt's records.
        const int failed = invalidated ? 0 : std::max(failed_steps, 1);
        TRY(record_provider_cleanup_outcome(db, s, static_cast<std::size_t>(failed)));
        state = TRY(workspace::load_state(db, root));
        TRY(workspace::write_snapshot_files(root, state));
    }
    if (!invalidated) return fail(invalidated.error());
    return state;
}

Result<void> invalidate_pending_provider_oauth_attempt(const ProviderSetupState& state) {
    int failed_steps = 0;
    return invalidate_counting_steps(state, failed_steps);
}

std::vector<std::string> resume_staged_oauth_attempt_cleanups(const std::filesystem::path& root,
                                                              const ProviderAuthorityLease& lease) {
    struct Staged {
        std::string credential_ref;
        std::string provider;
    };
    const std::int64_t owner = lease.authority.account_id;
    const auto staged = [&]() -> Result<std::vector<Staged>> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        return db.query_all(
            "SELECT credential_ref, provider FROM provider_cleanup_status WHERE owner_account_id = ?1 AND "
            "status = 'pending' AND instr(credential_ref, ':oauth-pending:') > 0 ORDER BY updated_at, credential_ref",
            [](const storage::Statement& row) { return Staged{row.column_text(0), row.column_text(1)}; }, owner);
    }();
    if (!staged) return {"Unable to read staged provider cleanup: " + staged.error()};

    std::vector<std::string> warnings;
    const std::string in_use = lease.state.credential_ref.value_or("");
    for (const Staged& row : *staged) {
        // The state still names this attempt (a cancel whose commit did not
        // happen), or the attempt's token is the connection: nothing to do.
        const std::string attempt = row.credential_ref.substr(row.credential_ref.rfind(':') + 1);
        if (row.credential_ref == in_use || provider_oauth_token_id(owner, row.provider, attempt) == in_use) continue;
        ProviderSetupState abandoned;
        abandoned.provider = row.provider;
        abandoned.method = "oauth";
        abandoned.owner_account_id = owner;
        abandoned.credential_ref = row.credential_ref;
        abandoned.status = "oauth_pending";
        int failed_steps = 0;
        auto invalidated = invalidate_counting_steps(abandoned, failed_steps);
        if (!invalidated) {
            warnings.push_back(invalidated.error());
            // Nothing was deleted (ownership not provable): the row stays staged.
            if (failed_steps == 0) continue;
        }
        auto recorded = [&]() -> Result<void> {
            auto guard = TRY(accounts::authority::transition());
            auto db = TRY(workspace::open_database(root));
            return record_provider_cleanup_outcome(db, abandoned, static_cast<std::size_t>(failed_steps));
        }();
        if (!recorded) warnings.push_back(recorded.error());
    }
    return warnings;
}

}  // namespace talix::providers::oauth
