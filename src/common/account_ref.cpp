#include "common/account_ref.h"

#include <limits>
#include <string>

namespace talix::common {

namespace {
constexpr std::string_view PREFIX = "account.";
}

Result<std::int64_t> validate_account_ref(std::string_view reference) {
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

}  // namespace talix::common
