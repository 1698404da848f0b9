#include "ondova/migrations.h"

namespace talix::ondova::migrations {

Result<void> claim_legacy_user_data_for_authority(storage::Connection*, const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

}  // namespace talix::ondova::migrations
