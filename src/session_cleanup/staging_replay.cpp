#include "session_cleanup/staging_replay.h"

#include <system_error>

#include "accounts/account_authority.h"
#include "accounts/account_state.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/staging_slots.h"
#include "session_cleanup/unbound_cleanup.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

namespace session = accounts::session;

constexpr std::string_view AUTHORITY_LOCK_FAILED = "account_sign_in_candidate_authority_lock_failed";
constexpr std::string_view AUTHORITY_LOAD_FAILED = "account_sign_in_candidate_authority_load_failed";
constexpr std::string_view LOCAL_SESSION_LOAD_FAILED = "account_sign_in_candidate_local_session_load_failed";
constexpr std::string_view PREDECESSOR_STATE_LOAD_FAILED = "account_sign_in_candidate_predecessor_state_load_failed";
constexpr std::string_view LOCAL_SESSION_DELETE_FAILED = "account_sign_in_candidate_local_session_delete_failed";

void empty_slot(std::uint32_t slot, const AccountSessionCleanupStagingRecord& record,
                std::vector<std::string>& warnings) {
    if (auto deleted = delete_account_session_cleanup_staging_slot_locked(slot, record); !deleted)
        warnings.push_back(deleted.error());
}

Result<void> persist(storage::Connection& db, const AccountSessionCleanupStagingRecord& record) {
    if (const auto* full = std::get_if<BoundFull>(&record.value)) {
        if (full->delegated_from)
            return persist_account_session_successor_with_delegation(db, full->session, full->reason,
                                                                     *full->delegated_from);
        return persist_account_session_cleanup_without_revocation(db, full->session, full->reason);
    }
    if (const auto* token = std::get_if<BoundToken>(&record.value))
        return persist_account_session_token_without_revocation(db, token->account_id, token->access_token.reveal(),
                                                                token->reason);
    return persist_unbound_account_session_cleanup(db, std::get<Unbound>(record.value).secret);
}

void replay_candidate(storage::Connection& db, const std::string& workspace, std::uint32_t slot,
                      const AccountSessionCleanupStagingRecord& record, std::vector<std::string>& warnings) {
    const auto& candidate = std::get<SignInCandidate>(record.value);
    // Only the workspace whose sign-in staged the candidate can tell whether
    // it completed: judged against another workspace's account state, a
    // live session there would look abandoned and be revoked.
    if (candidate.workspace && *candidate.workspace != workspace) return;

    auto active = active_sign_in_candidates().with_locked(
        SIGN_IN_CANDIDATE_LOCK_FAILED, [&](std::set<std::string>& set) { return set.contains(candidate.cleanup_ref); });
    if (!active) {
        warnings.push_back(active.error());
        return;
    }
    auto state = accounts::load_account_state(db);
    if (!state) {
        warnings.emplace_back(AUTHORITY_LOAD_FAILED);
        return;
    }
    auto stored = session::load_account_session_optional();
    if (!stored) {
        warnings.emplace_back(LOCAL_SESSION_LOAD_FAILED);
        return;
    }
    auto predecessor_prepared = account_sign_in_candidate_predecessor_is_prepared(db, candidate.predecessor);
    if (!predecessor_prepared) {
        warnings.emplace_back(PREDECESSOR_STATE_LOAD_FAILED);
        return;
    }
    if (*active) return;

    const bool completed = !*predecessor_prepared && state->signed_in && *stored && state->account_id &&
                           *state->account_id == candidate.session.account_id && **stored == candidate.session;
    if (completed) {
        empty_slot(slot, record, warnings);
        return;
    }
    if (auto written = persist_account_session_cleanup_without_revocation(db, candidate.session,
                                                                          REASON_POST_LOGIN_ABORT);
        !written) {
        warnings.push_back(written.error());
        return;
    }
    auto again = session::load_account_session_optional();
    if (!again) {
        warnings.emplace_back(LOCAL_SESSION_LOAD_FAILED);
        return;
    }
    if (*again && **again == candidate.session && !session::delete_account_session()) {
        warnings.emplace_back(LOCAL_SESSION_DELETE_FAILED);
        return;
    }
    empty_slot(slot, record, warnings);
}

}  // namespace

std::string workspace_identity(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(root, error), error);
    if (error) absolute = root.lexically_normal();
    return absolute.string();
}

Result<bool> account_sign_in_candidate_predecessor_is_prepared(
    storage::Connection& db, const std::optional<AccountSessionCleanupPredecessor>& predecessor) {
    if (!predecessor) return false;
    auto status = TRY(db.query_one(
        "SELECT status FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, predecessor->account_id,
        predecessor->cleanup_ref));
    return status && *status == "prepared";
}

std::vector<std::string> replay_account_session_cleanup_staging(storage::Connection& db,
                                                                 const std::filesystem::path& root) {
    std::vector<std::string> warnings;
    auto transition = accounts::authority::transition();
    if (!transition) {
        warnings.emplace_back(AUTHORITY_LOCK_FAILED);
        return warnings;
    }
    auto staging = staging_lock().lock(STAGING_LOCK_FAILED);
    if (!staging) {
        warnings.push_back(staging.error());
        return warnings;
    }
    const std::string workspace = workspace_identity(root);
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
        auto loaded = load_account_session_cleanup_staging_slot(slot);
        if (!loaded) {
            warnings.push_back(loaded.error());
            continue;
        }
        if (!*loaded) continue;
        const AccountSessionCleanupStagingRecord& record = **loaded;
        if (std::holds_alternative<SignInCandidate>(record.value)) {
            replay_candidate(db, workspace, slot, record, warnings);
            continue;
        }
        if (auto written = persist(db, record); !written) {
            warnings.push_back(written.error());
            continue;
        }
        empty_slot(slot, record, warnings);
    }
    return warnings;
}

}  // namespace talix::session_cleanup
