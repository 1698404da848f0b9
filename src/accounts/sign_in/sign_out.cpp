// Sign-out and reconnect: both prepare the revocation of the stored session
// before anything changes, retire the account's work, reset the account to
// signed out in one transaction that also arms that revocation, and delete
// the local session secret after the commit. Neither calls the account
// service; the cleanup worker revokes the old session later.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/service/account_connection.h"
#include "accounts/sign_in/account_transitions.h"
#include "accounts/sign_in/sign_in_lease.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "providers/provider_cleanup.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/retry_worker.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::accounts::sign_in {

namespace sc = session_cleanup;
using session::AccountSessionSecret;

namespace {

constexpr std::string_view SIGNED_OUT_ATTENTION = "Signed out, but local credential cleanup needs attention: ";
constexpr std::string_view RECONNECT_PROOF =
    "cleared=local account session, pending account login authority, pending provider login\n"
    "preserved=workspace files, memory records, TALIX Node records, configured provider credentials, phone data\n"
    "server_session_cleanup=queued\n"
    "raw_secrets_logged=false";

std::string join(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : "; ") + line;
    return joined;
}

// What both commands read at the start, under the transition lock.
struct Loaded {
    std::filesystem::path root;
    storage::Connection db;
    AccountState state;
    std::optional<AccountSessionSecret> previous;
    std::optional<authority::ActiveAccountAuthority> current;
    providers::ProviderSetupState provider;
};

// The workspace, its database, then the four reads in order.
Result<Loaded> load() {
    {
        const auto first_root = TRY(workspace::workspace_root());
        TRY(workspace::initialize_workspace_at(first_root));
    }
    auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    auto state = TRY(load_account_state(db));
    auto previous = TRY(session::load_replaced_account_session(
        {.signed_in = state.signed_in, .account_id = state.account_id, .session_credential_id = state.session_credential_id}));
    auto current = TRY(authority::current(db));
    auto provider = TRY(providers::load_provider_state(db));
    return Loaded{std::move(root), std::move(db), std::move(state), std::move(previous), std::move(current),
                  std::move(provider)};
}

// The Velmarr retirement and the Ruvek run cancellation of the active account.
Result<void> retire_account_work(const AccountRuntimes& runtimes,
                                 const std::optional<authority::ActiveAccountAuthority>& current) {
    if (!current) return {};
    TRY(runtimes.retire_velmarr_account(*current));
    return runtimes.cancel_ruvek_runs(*current);
}

// The failure path after the account work was touched: restore the previous
// memory authority and, only when that fully succeeded, cancel the prepared
// cleanup; otherwise it stays prepared for start-up reconciliation.
std::string fail_transition(const AccountRuntimes& runtimes, Loaded& loaded,
                            const std::optional<sc::PreparedAccountSessionCleanup>& prepared, std::string error) {
    auto failures = restore_previous_memory_authority(runtimes, loaded.state, loaded.previous);
    if (failures.empty() && prepared) {
        if (auto cancelled = sc::cancel_prepared_account_session_cleanup(loaded.db, *prepared); !cancelled)
            failures.push_back(cancelled.error());
    }
    if (failures.empty()) return error;
    return error + " Previous local account authority restoration failed in " + std::to_string(failures.size()) +
           " step(s).";
}

}  // namespace

Result<workspace::AppState> sign_out_account(const AccountTransitionBindings& bindings) {
    const AccountRuntimes& runtimes = bindings.runtimes;
    std::vector<std::string> warnings;
    std::filesystem::path root;
    providers::ProviderSetupState provider;
    std::optional<sc::PreparedAccountSessionCleanup> prepared;
    {
        // Under the transition lock: preparation, the reset and the secret deletion.
        if (!bindings.commands_enabled()) return fail(std::string(service::COMMANDS_DISABLED));
        auto guard = TRY(authority::transition());
        auto loaded = TRY(load());
        root = loaded.root;
        provider = loaded.provider;
        if (loaded.previous)
            prepared = TRY(sc::prepare_account_session_cleanup(loaded.db, *loaded.previous, sc::REASON_SIGN_OUT));
        auto reset = [&]() -> Result<void> {
            TRY(retire_account_work(runtimes, loaded.current));
            if (loaded.current) TRY(runtimes.retire_pairing_authority(loaded.db, *loaded.current));
            TRY(runtimes.clear_memory_account());
            auto transaction = storage::Transaction::begin(loaded.db);
            if (!transaction) return fail("Unable to start account sign-out transaction: " + transaction.error());
            TRY(upsert_account_state(loaded.db, default_account_state()));
            TRY(authority::synchronize_with_account_state(loaded.db));
            if (!provider.owner_account_id || *provider.owner_account_id <= 0)
                return fail(std::string(SIGN_OUT_OWNER_MISSING));
            // The account's provider setup and its credentials stay: they are
            // keyed by the account, so the next account never sees them, and
            // this account finds them again when it signs back in.
            if (prepared) TRY(sc::arm_prepared_account_session_cleanup(loaded.db, *prepared));
            if (auto committed = transaction->commit(); !committed)
                return fail("Unable to commit account sign-out state: " + committed.error());
            return {};
        };
        if (auto done = reset(); !done) return fail(fail_transition(runtimes, loaded, prepared, done.error()));
        TALIX_FAILPOINT("sign_out.committed");
        if (auto deleted = session::delete_account_session(); !deleted) warnings.push_back(deleted.error());
    }

    // Without the lock. Only the running provider goes: nothing of the
    // signed-out account may serve the next one.
    if (prepared) {
        if (auto requested = sc::schedule_account_session_cleanup_retry(root); !requested)
            warnings.push_back(requested.error());
    }
    providers::suspend_provider_runtime(provider);

    // Confirm nobody else became active.
    auto guard = TRY(authority::transition());
    auto db = TRY(workspace::open_database(root));
    if (TRY(authority::current(db))) return fail(std::string(SIGN_OUT_OTHER_ACCOUNT));
    auto document = TRY(workspace::load_state(db, root));
    if (!warnings.empty()) document.account.message = std::string(SIGNED_OUT_ATTENTION) + join(warnings);
    (void)workspace::write_snapshot_files(root, document);
    return document;
}

Result<workspace::AppState> reconnect_account(const AccountTransitionBindings& bindings) {
    const AccountRuntimes& runtimes = bindings.runtimes;
    std::vector<std::string> warnings;
    std::filesystem::path root;
    providers::ProviderSetupState provider;
    std::optional<providers::ProviderSetupState> replacement;
    std::optional<sc::PreparedAccountSessionCleanup> prepared;
    {
        // Under the transition lock: preparation, the reset and the secret deletion.
        if (!bindings.commands_enabled()) return fail(std::string(service::COMMANDS_DISABLED));
        auto guard = TRY(authority::transition());
        auto loaded = TRY(load());
        root = loaded.root;
        provider = loaded.provider;
        if (loaded.previous)
            prepared = TRY(sc::prepare_account_session_cleanup(loaded.db, *loaded.previous, sc::REASON_RECONNECT));
        // A failure here leaves the prepared cleanup prepared; start-up
        // reconciliation cancels it while the account is still signed in.
        if (provider.status == providers::PROVIDER_OAUTH_PENDING) {
            if (!loaded.state.account_id || *loaded.state.account_id <= 0)
                return fail(std::string(PENDING_PROVIDER_UNPROVEN));
            auto fresh = providers::default_provider_state_for_account(*loaded.state.account_id);
            fresh.state_revision = TRY(providers::next_provider_state_revision(provider.state_revision));
            replacement = std::move(fresh);
        }
        const Receipt receipt{.id = next_id("receipt"),
                              .timestamp = now_rfc3339(),
                              .action = std::string(RECONNECT_ACTION),
                              .target = loaded.state.email.value_or("Corvantis account"),
                              .result = "sign_in_required",
                              .proof = std::string(RECONNECT_PROOF)};
        auto reset = [&]() -> Result<void> {
            TRY(retire_account_work(runtimes, loaded.current));
            TRY(runtimes.clear_memory_account());
            auto transaction = storage::Transaction::begin(loaded.db);
            if (!transaction) return fail("Unable to start account reconnect transaction: " + transaction.error());
            if (replacement) {
                TRY(providers::stage_provider_cleanup(loaded.db, provider));
                TRY(providers::upsert_provider_state(loaded.db, *replacement));
            }
            TRY(upsert_account_state(loaded.db, default_account_state()));
            TRY(authority::synchronize_with_account_state(loaded.db));
            if (prepared) TRY(sc::arm_prepared_account_session_cleanup(loaded.db, *prepared));
            TRY(insert_receipt(loaded.db, receipt));
            if (auto committed = transaction->commit(); !committed)
                return fail("Unable to commit account reconnect state: " + committed.error());
            return {};
        };
        if (auto done = reset(); !done) return fail(fail_transition(runtimes, loaded, prepared, done.error()));
        TALIX_FAILPOINT("reconnect.committed");
        if (auto deleted = session::delete_account_session(); !deleted) warnings.push_back(deleted.error());
    }

    // Without the lock: provider clean-up, the retry request and the reload.
    providers::suspend_provider_runtime(provider);
    if (replacement) {
        auto failures = providers::cleanup_all_provider_runtime_and_credentials(root, provider);
        warnings.insert(warnings.end(), failures.begin(), failures.end());
    }
    if (prepared) {
        if (auto requested = sc::schedule_account_session_cleanup_retry(root); !requested)
            warnings.push_back(requested.error());
    }
    auto db = TRY(workspace::open_database(root));
    if (replacement) {
        if (auto recorded = providers::record_provider_cleanup_outcome(db, provider, warnings.size()); !recorded)
            warnings.push_back(recorded.error());
    }
    auto document = TRY(workspace::load_state(db, root));
    if (!warnings.empty())
        document.account.message = "Account is ready to reconnect, but " + std::to_string(warnings.size()) +
                                   " local cleanup step(s) need attention.";
    TRY(workspace::write_snapshot_files(root, document));
    return document;
}

}  // namespace talix::accounts::sign_in
