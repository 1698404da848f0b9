#include "account_authority/account_authority.h"

#include <limits>

namespace talix::account_ref {

Result<std::int64_t> validate_account_ref(std::string_view reference) {
    constexpr std::string_view PREFIX = "account.";
    // The prefix plus 1 to 19 digits.
    if (!reference.starts_with(PREFIX) || reference.size() < PREFIX.size() + 1 ||
        reference.size() > PREFIX.size() + 19) {
        return fail(std::string(ACCOUNT_REF_NOT_CANONICAL));
    }
    const std::string_view digits = reference.substr(PREFIX.size());
    if (digits.front() == '0') return fail(std::string(ACCOUNT_REF_NOT_CANONICAL));
    // Byte-wise, so digits of other scripts (U+0660.., U+FF10..) are refused.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(std::string(ACCOUNT_REF_NOT_CANONICAL));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits always fit in 64 unsigned bits
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(std::string(ACCOUNT_REF_OUT_OF_RANGE));
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace talix::account_ref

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
