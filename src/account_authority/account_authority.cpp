#include "account_authority/account_authority.h"

namespace talix::account_authority {

PoisonableMutex& transition_lock() {
    static PoisonableMutex lock;
    return lock;
}

Result<PoisonableMutex::Guard> transition() { return transition_lock().lock(TRANSITION_POISONED); }

Result<std::optional<ActiveAccountAuthority>> current(storage::Connection*) {
    // Nothing stores a signed-in account yet.
    return std::optional<ActiveAccountAuthority>();
}

Result<ActiveAccountAuthority> active(storage::Connection* database) {
    auto authority = TRY(current(database));
    if (!authority) return fail(std::string(NO_ACTIVE_ACCOUNT));
    return *authority;
}

}  // namespace talix::account_authority
