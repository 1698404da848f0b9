// The owner account reference every account-bound record carries:
// "account." followed by the durable account id. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talix::common {

inline constexpr std::string_view ACCOUNT_REF_NOT_CANONICAL = "account authority reference is not canonical";
inline constexpr std::string_view ACCOUNT_REF_OUT_OF_RANGE =
    "account authority reference is outside the supported range";

// The account id of a canonical owner account reference: "account." followed
// by 1 to 19 ASCII digits, the first one 1 to 9, at most 9223372036854775807.
// Anything else fails with ACCOUNT_REF_NOT_CANONICAL, or with
// ACCOUNT_REF_OUT_OF_RANGE for a well-formed number above that value.
[[nodiscard]] Result<std::int64_t> validate_account_ref(std::string_view reference);

}  // namespace talix::common
