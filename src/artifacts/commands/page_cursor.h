// The position the Artifacts view sends back to read the page after the one
// it holds. The page only passes it on; the core writes and reads it. It
// names the last record's place and the account it was issued for, so a
// position kept across a sign-in to another account is refused rather than
// read against that account's records. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "artifacts/store.h"
#include "base/result.h"

namespace talix::artifacts::commands {

inline constexpr std::size_t PAGE_CURSOR_MAX_LENGTH = 1024;
inline constexpr std::string_view PAGE_CURSOR_MALFORMED =
    "The artifact list position is not valid; read the list again from the start.";
inline constexpr std::string_view PAGE_CURSOR_FOREIGN =
    "The artifact list position was given for another account; read the list again from the start.";

// Nothing when the place is too long to be written within the bound.
[[nodiscard]] std::optional<std::string> encode_page_cursor(const ArtifactRecordPlace& place,
                                                            std::string_view owner_account_ref);
[[nodiscard]] Result<ArtifactRecordPlace> decode_page_cursor(std::string_view text,
                                                            std::string_view owner_account_ref);

}  // namespace talix::artifacts::commands
