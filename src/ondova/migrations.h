// Claiming phone-link rows written before any sign-in for the signed-in
// account. The phone-link tables are not built yet, so there is nothing to
// claim. Start-up calls it on the main thread, under the transition lock.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::migrations {

// Assigns unowned phone-link rows to the account, once. `database` is null
// while the workspace database is not built.
[[nodiscard]] Result<void> claim_legacy_user_data_for_authority(
    storage::Connection* database, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::migrations
