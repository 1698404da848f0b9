// The preview command: finds the active workspace, the containment root and
// the signed-in account, refuses a destination that is not the signed-in
// account, previews every profile root and adds the local profile
// registry's row. Reads only: creates no file, changes no database and
// takes no lock of the transfer. Any thread; the command runs on the
// blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account_transfer/preview/fingerprint.h"
#include "account_transfer/preview/model.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::account_transfer::preview {

inline constexpr std::string_view AUTHORITY_DATABASE_UNAVAILABLE = "Active account authority database is unavailable";
inline constexpr std::string_view SIGN_IN_TO_DESTINATION = "Sign in to the destination account before preview";

struct PreviewContext {
    std::filesystem::path workspace;
    std::filesystem::path containment_root;
    // The install root, when the workspace comes from the local profiles
    // (no workspace override): its registered profiles are previewed too.
    std::optional<std::filesystem::path> install_root;
};

// The workspace (the override, else the active profile's, created by
// nobody), and the canonical containment root (the workspace under an
// override, else the install root).
[[nodiscard]] Result<PreviewContext> active_preview_context();

[[nodiscard]] Result<TransferPreview> preview_active_in_workspace(std::string_view from, std::string_view to,
                                                                  const PreviewContext& context,
                                                                  SecretPresence& secrets);

// From `from` into the account signed in in the active workspace.
[[nodiscard]] Result<TransferPreview> preview_for_signed_in(std::string_view from);

// The sentence prepare would refuse a transfer from `from` into `to` with,
// by a dry run of the plan over `workspace` (a plan that cannot be made, or
// the blockers it reports), or none when prepare would go ahead.
[[nodiscard]] std::optional<std::string> plan_refusal(const std::filesystem::path& workspace, std::string_view from,
                                                      std::string_view to);

// The command's body: the compact preview as an ordered JSON value, with
// "planError" when prepare would refuse the transfer it shows.
[[nodiscard]] Result<json::Ordered> account_transfer_preview(const std::string& from, const std::string& to);

// The row counting the registry's profiles by account.
[[nodiscard]] InventoryRow profile_registry_row(const std::vector<std::optional<std::string>>& profile_accounts,
                                                std::string_view from, std::string_view to);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::account_transfer::preview
