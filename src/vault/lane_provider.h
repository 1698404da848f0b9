// The provider the vault holds for an account's core lane: which provider,
// with what kind of credential, where its secret lives and how it was last
// verified. On the caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

struct LaneProvider {
    std::string provider;
    std::string credential_kind;  // "oauth" or "api_key"
    std::optional<std::string> secret_locator;
    std::string status;

    friend bool operator==(const LaneProvider&, const LaneProvider&) = default;
};

// The account's core-lane provider, optionally restricted to an execution
// provider kind and a credential kind; none when the vault holds no usable
// provider. The vault's provider entries are not kept yet, so this answers
// none for every account.
[[nodiscard]] Result<std::optional<LaneProvider>> resolve_lane_provider_with_kind(
    storage::Connection& db, std::string_view owner_account_ref, const std::optional<std::string>& provider_kind,
    const std::optional<std::string>& credential_kind);

}  // namespace talix::vault
