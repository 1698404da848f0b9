#include "providers/provider_lease.h"

#include <string>
#include <utility>

#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::providers {

Result<ProviderAuthorityLease> capture_provider_authority(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    ProviderSetupState state = TRY(load_provider_state_for_account(db, authority->account_id));
    return ProviderAuthorityLease{std::move(state), *authority};
}

Result<void> assert_provider_authority_lease(storage::Connection& db, const ProviderAuthorityLease& lease) {
    TRY(accounts::authority::assert_unchanged(db, lease.authority));
    const ProviderSetupState stored = TRY(load_provider_state_for_account(db, lease.authority.account_id));
    if (stored.state_revision != lease.state.state_revision) return fail(std::string(PROVIDER_STATE_CHANGED));
    return {};
}

Result<ProviderSetupState> commit_provider_state_under_authority(storage::Connection& db,
                                                                 const ProviderAuthorityLease& lease,
                                                                 const ProviderSetupState& next,
                                                                 const Receipt& receipt, const CommitAlong& along) {
    if (!next.owner_account_id) return fail(std::string(COMMIT_UNOWNED));
    if (*next.owner_account_id != lease.authority.account_id) return fail(std::string(COMMIT_OTHER_OWNER));

    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin provider authority transaction: " + transaction.error());
    // Every return below before the commit drops the transaction, which
    // rolls back the state and the receipt together.
    TRY(assert_provider_authority_lease(db, lease));
    ProviderSetupState stored = next;
    stored.owner_account_id = lease.authority.account_id;
    stored.state_revision = TRY(next_provider_state_revision(lease.state.state_revision));
    TRY(upsert_provider_state(db, stored));
    TRY(insert_receipt(db, receipt));
    if (along) TRY(along(db));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit provider authority transaction: " + committed.error());
    return stored;
}

}  // namespace talix::providers
