#include "accounts/fenced_publish.h"

#include <string>

#include "workspace/database.h"
#include "storage/sqlite.h"

namespace talix::accounts::fenced_publish_detail {

using accounts::authority::AccountAuthorityLease;

Result<AccountAuthorityLease> capture_lease(const std::filesystem::path& root,
                                            const std::optional<AccountAuthorityLease>& expected) {
    auto guard = TRY(accounts::authority::transition());
    auto database = TRY(workspace::open_database(root));
    if (expected) TRY(accounts::authority::assert_account_authority_lease(database, *expected));
    auto lease = TRY(accounts::authority::capture_account_authority_lease(database));
    if (!lease.authority) return std::unexpected(std::string(ACCOUNT_AUTHORITY_REQUIRED));
    return lease;
}

Result<void> run_fenced(const std::filesystem::path& root, const AccountAuthorityLease& lease, bool immediate,
                        const std::function<bool(storage::Connection&)>& publish) {
    auto guard = TRY(accounts::authority::transition());
    auto database = TRY(workspace::open_database(root));
    if (!immediate) {
        TRY(accounts::authority::assert_account_authority_lease(database, lease));
        publish(database);
        return {};
    }
    auto transaction = TRY(storage::Transaction::begin(database));
    TRY(accounts::authority::assert_account_authority_lease(database, lease));
    if (!publish(database)) return {};  // the transaction rolls back as it goes out of scope
    return transaction.commit();
}

}  // namespace talix::accounts::fenced_publish_detail
