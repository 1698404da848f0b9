#include "accounts/sign_in/sign_in_lease.h"

#include <utility>

#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/sync_defaults.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_replay.h"
#include "session_cleanup/staging_slots.h"
#include "storage/sqlite.h"

namespace talix::accounts::sign_in {

namespace sc = session_cleanup;

void redact_token(std::string& text, std::string_view token) {
    if (token.empty()) return;
    constexpr std::string_view REDACTED = "[redacted]";
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + REDACTED.size()))
        text.replace(at, token.size(), REDACTED);
}

Result<AccountSignInLease> capture_account_sign_in_lease(storage::Connection& db) {
    auto captured = TRY(authority::capture_account_authority_lease(db));
    if (!captured.authority) return AccountSignInLease{providers::default_provider_state(), std::move(captured)};
    const std::int64_t account_id = captured.authority->account_id;
    auto provider = TRY(providers::load_provider_state_for_account(db, account_id));
    if (!provider.owner_account_id) return fail(std::string(PROVIDER_NOT_BOUND));
    if (*provider.owner_account_id != account_id) return fail(std::string(PROVIDER_OTHER_ACCOUNT));
    return AccountSignInLease{std::move(provider), std::move(captured)};
}

Result<void> assert_account_sign_in_lease(storage::Connection& db, const AccountSignInLease& lease) {
    TRY(authority::assert_account_authority_lease(db, lease.authority));
    if (!lease.authority.authority) return {};
    auto provider = TRY(providers::load_provider_state_for_account(db, lease.authority.authority->account_id));
    if (provider.state_revision != lease.provider_state.state_revision)
        return fail(std::string(PROVIDER_STATE_CHANGED));
    return {};
}

Result<AccountSignInCandidateEscrow> escrow_account_sign_in_candidate(
    const std::filesystem::path& root, const session::AccountSessionSecret& candidate,
    const std::optional<session::AccountSessionSecret>& previous) {
    std::optional<sc::AccountSessionCleanupPredecessor> predecessor;
    if (previous && previous->access_token.reveal() != candidate.access_token.reveal()) {
        auto reference = TRY(sc::account_session_cleanup_ref(previous->account_id, previous->access_token.reveal()));
        predecessor = sc::AccountSessionCleanupPredecessor{previous->account_id, std::move(reference)};
    }
    auto reference = TRY(sc::account_session_cleanup_ref(candidate.account_id, candidate.access_token.reveal()));
    sc::AccountSessionCleanupStagingRecord record{
        sc::SignInCandidate{std::move(reference), candidate.clone(), std::move(predecessor), sc::workspace_identity(root)}};
    const std::uint32_t slot = TRY(sc::reserve_account_session_cleanup_staging_slot(record, true));
    return AccountSignInCandidateEscrow{std::move(record), slot};
}

Result<void> deactivate_account_sign_in_candidate_locked(std::string_view cleanup_ref) {
    auto candidates = sc::active_sign_in_candidates().lock(sc::SIGN_IN_CANDIDATE_LOCK_FAILED);
    if (!candidates) return fail(std::move(candidates).error());
    (*candidates)->erase(std::string(cleanup_ref));
    return {};
}

Result<void> complete_account_sign_in_candidate(const AccountSignInCandidateEscrow& escrow) {
    auto guard = sc::staging_lock().lock(sc::STAGING_LOCK_FAILED);
    if (!guard) return fail(std::move(guard).error());
    TRY(deactivate_account_sign_in_candidate_locked(escrow.record.cleanup_ref()));
    TRY(sc::delete_account_session_cleanup_staging_slot_locked(escrow.slot, escrow.record));
    return {};
}

namespace {

// The arming: rewrites the slot's row and keyring entry
// as `replacement`; the first problem, or none. Holds the staging lock.
std::optional<std::string> arm_abandoned_candidate_locked(const AccountSignInCandidateEscrow& escrow,
                                                          const sc::AccountSessionCleanupStagingRecord& replacement) {
    auto opened = sc::open_account_session_cleanup_staging_coordination();
    if (!opened) return std::move(opened).error();
    storage::Connection& db = *opened;
    if (!db.exec("BEGIN IMMEDIATE")) return std::string(sc::STAGING_RESERVATION_FAILED);
    auto write = [&]() -> std::optional<std::string> {
        auto stored = sc::load_account_session_cleanup_staging_slot(escrow.slot);
        if (!stored) return std::move(stored).error();
        if (!*stored || !(**stored == escrow.record || **stored == replacement))
            return std::string(CANDIDATE_STAGING_CHANGED);
        const std::string& reference = replacement.cleanup_ref();
        const std::string now = now_rfc3339();
        if (!db.execute("DELETE FROM account_session_cleanup_staging_slots WHERE cleanup_ref = ?1 AND slot <> ?2",
                        reference, std::int64_t{escrow.slot}) ||
            !db.execute("INSERT INTO account_session_cleanup_staging_slots (slot, cleanup_ref, record_kind, "
                        "updated_at) VALUES (?1, ?2, 'bound_full', ?3) ON CONFLICT(slot) DO UPDATE SET "
                        "cleanup_ref = excluded.cleanup_ref, record_kind = excluded.record_kind, "
                        "updated_at = excluded.updated_at",
                        std::int64_t{escrow.slot}, reference, now))
            return std::string(sc::STAGING_RESERVATION_FAILED);
        auto entry = sc::account_session_cleanup_staging_entry(escrow.slot);
        if (!entry) return std::move(entry).error();
        auto text = sc::staging_record_to_json(replacement);
        if (!text || !entry->set_password(text->reveal())) return std::string(sc::STAGING_STORAGE_FAILED);
        return std::nullopt;
    };
    auto problem = write();
    if (problem) {
        (void)db.exec("ROLLBACK");
        return problem;
    }
    if (!db.exec("COMMIT")) {
        (void)db.exec("ROLLBACK");
        return std::string(sc::STAGING_RESERVATION_FAILED);
    }
    return std::nullopt;
}

}  // namespace

std::string abandon_account_sign_in_candidate(const std::filesystem::path& root,
                                              const AccountSignInCandidateEscrow& escrow, std::string_view reason) {
    std::string sentence(reason);
    std::optional<std::string> problem;
    const auto* candidate = std::get_if<sc::SignInCandidate>(&escrow.record.value);
    if (candidate == nullptr) {
        problem = std::string(CANDIDATE_RECORD_INVALID);
    } else {
        redact_token(sentence, candidate->session.access_token.reveal());
        redact_token(sentence, candidate->session.refresh_token.reveal());
        const sc::AccountSessionCleanupStagingRecord replacement{
            sc::BoundFull{candidate->cleanup_ref, std::string(sc::REASON_POST_LOGIN_ABORT),
                          candidate->session.clone(), std::nullopt}};
        auto guard = sc::staging_lock().lock(sc::STAGING_LOCK_FAILED);
        if (!guard) {
            problem = std::move(guard).error();
        } else {
            problem = arm_abandoned_candidate_locked(escrow, replacement);
            if (auto deactivated = deactivate_account_sign_in_candidate_locked(candidate->cleanup_ref);
                !deactivated && !problem)
                problem = std::move(deactivated).error();
        }
    }
    if (auto requested = sc::schedule_account_session_cleanup_retry(root); !requested && !problem)
        problem = std::move(requested).error();
    if (!problem) return sentence;
    return sentence + " New server session cleanup requires attention: " + *problem + ".";
}

Result<authority::AccountAuthorityLease> commit_account_sign_in_under_lease(
    storage::Connection& db, const AccountSignInLease& lease, const AccountState& state, const Receipt& receipt,
    const std::optional<session_cleanup::PreparedAccountSessionCleanup>& prepared) {
    // An immediate transaction rather than a deferred one: the commit reads
    // before it writes, and a deferred reader that must upgrade while another
    // process writes fails at once instead of waiting out the busy time-out.
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to start account sign-in transaction: " + transaction.error());
    TRY(assert_account_sign_in_lease(db, lease));
    TRY(upsert_account_state(db, state));
    const std::int64_t revision = TRY(authority::synchronize_with_account_state(db));
    if (revision == lease.authority.authority_revision) TRY(authority::advance_revision(db));
    TRY(ondova::ledger::ensure_default_ondova_sync(db));
    if (prepared) TRY(sc::arm_prepared_account_session_cleanup(db, *prepared));
    TRY(insert_receipt(db, receipt));
    auto committed = TRY(authority::capture_account_authority_lease(db));
    TALIX_FAILPOINT("sign_in.commit_written");
    if (auto done = transaction->commit(); !done)
        return fail("Unable to commit account sign-in state: " + done.error());
    return committed;
}

std::vector<std::string> restore_previous_memory_authority(const AccountRuntimes& runtimes,
                                                           const AccountState& previous_state,
                                                           const std::optional<session::AccountSessionSecret>& previous) {
    std::vector<std::string> failures;
    if (auto cleared = runtimes.clear_memory_account(); !cleared) failures.push_back(cleared.error());
    if (!previous) {
        if (auto deleted = session::delete_account_session(); !deleted) failures.push_back(deleted.error());
        return failures;
    }
    if (auto stored = session::store_account_session(*previous); !stored) {
        failures.push_back(stored.error());
        return failures;
    }
    if (!previous_state.signed_in) return failures;
    if (!previous_state.account_id || *previous_state.account_id <= 0) {
        failures.emplace_back(PREVIOUS_WITHOUT_ID);
        return failures;
    }
    if (auto activated = runtimes.activate_memory_account(*previous_state.account_id); !activated) {
        (void)runtimes.clear_memory_account();
        failures.push_back(activated.error());
    }
    return failures;
}

}  // namespace talix::accounts::sign_in
