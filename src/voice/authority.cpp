#include "voice/authority.h"

#include "accounts/account_session.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::voice::validation {

Result<ActiveAccountAuthority> active_authority(const std::filesystem::path& root) {
    auto guard = TRY(accounts::authority::transition());
    auto authority = [&]() -> Result<ActiveAccountAuthority> {
        auto db = TRY(workspace::open_database(root));
        auto current = TRY(accounts::authority::current(db));
        if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
        TRY(accounts::validate_memory_account_session_during_transition(current->owner_account_ref));
        return *current;
    }();
    guard.unlock();
    return authority;
}

Result<void> ensure_same_authority(const std::filesystem::path& root, const ActiveAccountAuthority& captured) {
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    if (!accounts::authority::assert_unchanged(db, captured)) return fail(std::string(AUTHORITY_CHANGED_SENTENCE));
    return {};
}

}  // namespace talix::voice::validation
