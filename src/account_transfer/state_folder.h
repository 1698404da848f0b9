// Where account transfers keep their state on this computer: one owner-only
// folder directly under the install root, and the names inside it. Pure path
// arithmetic; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace talix::account_transfer {

inline constexpr std::string_view STATE_FOLDER_NAME = "account-transfers";
inline constexpr std::string_view REQUESTS_FOLDER = "requests";
inline constexpr std::string_view RETAINED_FOLDER = "retained";
inline constexpr std::string_view RECEIPTS_FOLDER = "receipts";
inline constexpr std::string_view JOURNALS_FOLDER = "journals";
inline constexpr std::string_view SNAPSHOTS_FOLDER = "snapshots";
inline constexpr std::string_view LOCK_FILE_NAME = "transfer.lock";

// <install root>/account-transfers. Creates nothing.
[[nodiscard]] std::filesystem::path state_folder(const std::filesystem::path& install_root);

}  // namespace talix::account_transfer
