// The sign-in command: gate, capture (first lock window), login (no lock),
// escrow (no lock), commit (second lock window), then the account-scoped
// follow-up under the fenced publish.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_session.h"
#include "accounts/fenced_publish.h"
#include "accounts/service/account_connection.h"
#include "accounts/service/session_refresh.h"
#include "accounts/sign_in/account_transitions.h"
#include "accounts/sign_in/sign_in_lease.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/legacy_claim/claim.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_credential_recovery.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/post_login_abort.h"
#include "session_cleanup/retry_worker.h"
#include "storage/sqlite.h"
#include "user_profiles/account_binding.h"
#include "user_profiles/active_workspace.h"
#include "workspace/database.h"
#include "workspace/default_workspace.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::accounts::sign_in {

namespace sc = session_cleanup;
using session::AccountSessionSecret;

namespace {

// A blocking call that stands for a worker job: a call that ends by an
// exception reports the job as stopped, as a dead worker would.
template <class F>
auto run_job(std::string_view label, F&& job) -> decltype(job()) {
    try {
        return job();
    } catch (...) {
        return fail(std::string(label) + " background worker stopped unexpectedly.");
    }
}

// The "id" of the reply's "account" member when it is a JSON integer from 1
// to the largest signed 64-bit value.
std::optional<std::int64_t> stable_account_id(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto account = reply.find("account");
    if (account == reply.end() || !account->is_object()) return std::nullopt;
    const auto id = account->find("id");
    if (id == account->end()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        if (value < 1 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (id->is_number_integer()) {
        const auto value = id->get<std::int64_t>();
        if (value < 1) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> account_text(const json::Value& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    const auto account = reply.find("account");
    if (account == reply.end() || !account->is_object()) return std::nullopt;
    const auto value = account->find(key);
    if (value == account->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The label suffix when another local profile than the active one is bound to
// `account_id`; none when the account may be added here. A profile registry
// that cannot be read counts as no profile.
std::optional<std::string> conflicting_profile_suffix(std::int64_t account_id) {
    const auto active = user_profiles::active_profile_id();
    if (!active) return std::nullopt;
    // An error of either lookup counts as no holder.
    auto install = workspace::install_root();
    if (!install) return std::nullopt;
    auto holder = user_profiles::profile_for_account(*install, account_id);
    if (!holder || !*holder || (*holder)->id == *active) return std::nullopt;
    return (*holder)->label ? " (" + *(*holder)->label + ")" : std::string();
}

struct Captured {
    AccountSignInLease lease;
    AccountState state;
    std::optional<AccountSessionSecret> previous;
};

// The first transition-lock window: the lease, the account state and the
// previous session the sign-in starts from.
Result<Captured> capture(const std::filesystem::path& root) {
    auto guard = TRY(authority::transition());
    auto db = TRY(workspace::open_database(root));
    if (auto begun = db.exec("BEGIN"); !begun) return fail("Unable to capture account sign-in authority: " + begun.error());
    auto lease = capture_account_sign_in_lease(db);
    auto state = lease ? load_account_state(db) : Result<AccountState>(fail(lease.error()));
    if (!state) {
        (void)db.exec("ROLLBACK");
        return fail(std::move(state).error());
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        (void)db.exec("ROLLBACK");
        return fail("Unable to capture account sign-in authority: " + committed.error());
    }
    auto previous = TRY(session::load_replaced_account_session(
        {.signed_in = state->signed_in, .account_id = state->account_id, .session_credential_id = state->session_credential_id}));
    return Captured{std::move(*lease), std::move(*state), std::move(previous)};
}

// The new server session could not be escrowed. The service is
// asked to sign it out at once; when that is not confirmed the session is
// staged for a later revocation instead of being left alive untracked.
std::string roll_back_new_session(const std::filesystem::path& root, const service::ServiceSettings& settings,
                                  const AccountSessionSecret& session, const json::Value& reply,
                                  std::string_view error) {
    auto outcome = run_job(ROLLBACK_JOB_LABEL, [&] {
        return service::corvantis_logout_disposition(settings, session.access_token);
    });
    const bool done = outcome && std::holds_alternative<service::Revoked>(*outcome);
    std::string sentence = std::string(error) + " The new server session could not be durably escrowed. " +
                           (done ? "The new server session was rolled back."
                                 : "The new server session rollback could not be confirmed.");
    redact_token(sentence, session.access_token.reveal());
    redact_token(sentence, session.refresh_token.reveal());
    if (done) return sentence;
    return sc::compose_post_login_abort(root, session.account_id, session.access_token, sentence, reply);
}

struct Staged {
    workspace::AppState document;
    std::optional<workspace::PreparedSnapshots> snapshots;
};

}  // namespace

Result<workspace::AppState> sign_in_account(const AccountTransitionBindings& bindings, const AccountInput& input) {
    const AccountRuntimes& runtimes = bindings.runtimes;
    // Gate and workspace.
    if (!bindings.commands_enabled()) return fail(std::string(service::COMMANDS_DISABLED));
    {
        const auto first_root = TRY(workspace::workspace_root());
        TRY(workspace::initialize_workspace_at(first_root));
    }
    const auto root = TRY(workspace::workspace_root());
    // The handle is trimmed; the password is sent as typed, since blanks at
    // its edges are part of a real password. Either one blank is refused.
    const std::string handle(unicode::trim_whitespace(input.handle));
    if (handle.empty() || unicode::trim_whitespace(input.password).empty())
        return fail(std::string(CREDENTIALS_REQUIRED));
    const SecretString password(input.password);

    // Capture.
    auto captured = TRY(capture(root));
    const std::optional<authority::ActiveAccountAuthority> previous_authority = captured.lease.authority.authority;

    // Login.
    const service::ServiceSettings settings = bindings.service_settings();
    auto reply = TRY(run_job(LOGIN_JOB_LABEL, [&] { return service::corvantis_login(settings, handle, password); }));
    TALIX_FAILPOINT("sign_in.login_returned");
    SecretString access_token;
    {
        auto token = TRY(required_string(reply, "access_token"));
        access_token = SecretString(token);
        secure_wipe(token);
    }
    const auto account_id = stable_account_id(reply);
    if (!account_id)
        return fail(sc::compose_unbound_post_login_abort(root, reply, access_token, NO_STABLE_ACCOUNT_ID));
    if (auto suffix = conflicting_profile_suffix(*account_id)) {
        const std::string sentence = "This Corvantis account already has a workspace on this PC" + *suffix +
                                     ". Open it from Users instead of adding it again.";
        return fail(sc::compose_post_login_abort(root, *account_id, access_token, sentence, reply));
    }
    auto built = session::account_session_from_login(reply, *account_id, access_token.clone());
    if (!built) return fail(sc::compose_post_login_abort(root, *account_id, access_token, built.error(), reply));
    const AccountSessionSecret new_session = std::move(*built);

    // Escrow.
    std::optional<AccountSignInCandidateEscrow> escrow;
    {
        auto db = workspace::open_database(root);
        if (!db) return fail(roll_back_new_session(root, settings, new_session, reply, db.error()));
        auto escrowed = escrow_account_sign_in_candidate(root, new_session, captured.previous);
        if (!escrowed) return fail(roll_back_new_session(root, settings, new_session, reply, escrowed.error()));
        escrow.emplace(std::move(*escrowed));
    }
    TALIX_FAILPOINT("sign_in.candidate_escrowed");

    // The record and the receipt.
    const std::string email = account_text(reply, "email").value_or(handle);
    AccountState record;
    record.status = "active";
    record.account_id = *account_id;
    record.email = email;
    record.display_name = account_text(reply, "username");
    record.session_credential_id = session::account_session_credential_id();
    record.message = std::string(SIGNED_IN_MESSAGE);
    record.signed_in = true;
    record.authority_revision = 0;
    record.updated_at = now_rfc3339();
    // The address as the client spoke it (the login succeeded, so it is valid).
    const std::string base_url = service::validate_base_url(settings.base_url).value_or(settings.base_url);
    const Receipt receipt{.id = next_id("receipt"),
                          .timestamp = now_rfc3339(),
                          .action = std::string(SIGN_IN_ACTION),
                          .target = email,
                          .result = record.status,
                          .proof = "base_url=" + base_url + "\nlogin_endpoint=" + std::string(service::LOGIN_PATH) +
                                   "\nraw_tokens_logged=false"};

    // Commit. Every failure from here on abandons the candidate,
    // after the connection is closed and the lock released.
    std::optional<sc::PreparedAccountSessionCleanup> prepared;
    authority::AccountAuthorityLease committed;
    std::optional<std::string> completion_warning;
    {
        std::optional<std::string> failure;
        {
            auto guard = authority::transition();
            if (!guard) return fail(abandon_account_sign_in_candidate(root, *escrow, guard.error()));
            auto opened = workspace::open_database(root);
            if (!opened) {
                guard->unlock();
                return fail(abandon_account_sign_in_candidate(root, *escrow, opened.error()));
            }
            storage::Connection& db = *opened;
            auto run = [&]() -> Result<authority::AccountAuthorityLease> {
                TRY(assert_account_sign_in_lease(db, captured.lease));
                if (auto superseded = sc::superseded_account_session(captured.previous, new_session))
                    prepared = TRY(sc::prepare_account_session_cleanup(db, *superseded, sc::REASON_SUPERSEDED));
                PostLoginSteps<authority::AccountAuthorityLease> steps{
                    .retire_previous_velmarr_work = [&] { return runtimes.retire_velmarr_account(*previous_authority); },
                    .retire_previous_ruvek_runs = [&] { return runtimes.cancel_ruvek_runs(*previous_authority); },
                    .retire_previous_phone_pairing =
                        [&] { return runtimes.retire_pairing_authority(db, *previous_authority); },
                    .clear_memory_session = [&] { return runtimes.clear_memory_account(); },
                    .store_new_session_secret = [&] { return session::store_account_session(new_session); },
                    .activate_new_memory = [&] { return runtimes.activate_memory_account(*account_id); },
                    .commit =
                        [&] { return commit_account_sign_in_under_lease(db, captured.lease, record, receipt, prepared); },
                };
                auto result = run_post_login_transition_with(previous_authority, *account_id, steps);
                if (result) return result;
                auto failures = restore_previous_memory_authority(runtimes, captured.state, captured.previous);
                if (failures.empty() && prepared) {
                    if (auto cancelled = sc::cancel_prepared_account_session_cleanup(db, *prepared); !cancelled)
                        failures.push_back(cancelled.error());
                }
                std::string error = result.error();
                if (!failures.empty())
                    error += " Previous local account authority restoration failed in " +
                             std::to_string(failures.size()) + " step(s).";
                return fail(std::move(error));
            };
            auto outcome = run();
            if (!outcome) {
                failure = std::move(outcome).error();
            } else {
                committed = std::move(*outcome);
                TALIX_FAILPOINT("sign_in.committed");
                if (captured.state.account_id != *account_id)
                    providers::suspend_provider_runtime(captured.lease.provider_state);
                if (auto completed = complete_account_sign_in_candidate(*escrow); !completed)
                    completion_warning = completed.error();
            }
        }
        if (failure) return fail(abandon_account_sign_in_candidate(root, *escrow, *failure));
    }

    // After the commit; nothing here undoes the sign-in.
    // The new session's renewal is scheduled from its own expiry.
    service::wake_session_refresh();
    workspace::ensure_default_workspace("account activation");
    // A clean-up of this account's provider credentials that a stopped
    // process left (a sign-out killed before removing them, say) finishes
    // now; a failure stays recorded in its clean-up row for the next start.
    (void)providers::reconcile_provider_credentials(root);
    std::optional<std::string> front_door;
    if (auto ensured = runtimes.ensure_project_front_door(); !ensured)
        front_door = std::string(FRONT_DOOR_FAILED) + ensured.error();
    if (runtimes.publish_tool_address) runtimes.publish_tool_address();
    std::vector<std::string> warnings;
    if (prepared) {
        // The request that starts the revocation of the superseded session.
        if (auto requested = sc::schedule_account_session_cleanup_retry(root); !requested)
            warnings.push_back("Previous server session cleanup requires attention: " + requested.error());
    }
    if (completion_warning) {
        std::string warning = *completion_warning;
        if (auto requested = sc::schedule_account_session_cleanup_retry(root); !requested)
            warning += "; " + requested.error();
        warnings.push_back("Committed sign-in escrow cleanup requires attention: " + warning);
    }

    // The active local profile now belongs to this account; a failure is
    // only a note, the sign-in stands.
    if (const auto active = user_profiles::active_profile_id()) {
        auto install = workspace::install_root();
        auto claimed = install ? user_profiles::claim_active_profile_at(*install, *active, *account_id, record.email)
                               : Result<void>(fail(install.error()));
        if (!claimed) warnings.push_back("This user could not be recorded in the Users list: " + claimed.error());
    }

    auto work = [&](const authority::AccountAuthorityLease& lease) -> Result<Staged> {
        const authority::ActiveAccountAuthority& current = *lease.authority;
        auto db = TRY(workspace::open_database(root));
        std::vector<std::string> pending = warnings;
        if (auto valid = validate_memory_account_session_during_transition(current.owner_account_ref); !valid) {
            pending.push_back(valid.error());
        } else {
            if (auto claimed = runtimes.claim_legacy_memory(current.owner_account_ref); !claimed)
                pending.push_back(claimed.error());
            if (auto claimed = ondova::migrations::claim_legacy_user_data_for_authority(&db, current); !claimed)
                pending.push_back(claimed.error());
            if (auto opened = runtimes.open_ruvek_store(current); !opened) pending.push_back(opened.error());
        }
        if (auto repaired = runtimes.repair_velmarr_remote_turns(db); !repaired)
            pending.push_back("Velmarr remote-turn recovery remains pending: " + repaired.error());
        ondova::velmarr_bridge::schedule_velmarr_remote_turn_coordinator();
        auto document = TRY(workspace::load_state(db, root));
        if (document.account.account_id != current.account_id || !document.account.signed_in)
            return fail(std::string(POST_SIGN_IN_STATE_CHANGED));
        if (!pending.empty()) {
            std::string joined;
            for (const auto& line : pending) joined += (joined.empty() ? "" : "; ") + line;
            document.account.message += " Legacy data is preserved and remains pending repair: " + joined;
        }
        if (front_door) document.account.message += " " + *front_door;
        Staged staged{std::move(document), std::nullopt};
        if (auto snapshots = workspace::prepare_snapshots(root, staged.document)) staged.snapshots.emplace(std::move(*snapshots));
        return staged;
    };
    auto publish = [](Staged&& staged) -> Result<workspace::AppState> {
        if (staged.snapshots) (void)staged.snapshots->publish();
        return std::move(staged.document);
    };
    auto signed_in = run_account_scoped_io_with_fenced_publish(root, committed, work, publish);
    // The persona and the front door made above reach the account's streams
    // in this session, not at the next start.
    if (signed_in) ondova::outbound::publish_local_changes_soon();
    return signed_in;
}

}  // namespace talix::accounts::sign_in
