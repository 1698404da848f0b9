// The phone's avatar images as the interface shows them: a stored image of
// the signed-in account, found by its content reference, as a data URL. Only
// reads; the listener's avatar routes store the images. Any thread; it opens
// its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::communications {

// "data:" content type ";base64," and the bytes in standard padded base64,
// of the account's image stored under `reference`; none when the account has
// no such image (another account's copy included).
[[nodiscard]] Result<std::optional<std::string>> continuity_avatar_data_url(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view reference);

// The command: the workspace prologue, then under the account authority
// transition lock the read above between two checks of the authority.
[[nodiscard]] Result<std::optional<std::string>> read_continuity_avatar_asset(std::string reference);

}  // namespace talix::ondova::communications
