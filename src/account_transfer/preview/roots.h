// The preview over a list of profile roots: every SQLite database below
// them opened read-only once, each account-bound table sorted into an
// inventory row (a binding the engine knows) or an unknown binding (which
// blocks the transfer). Nothing on disk changes. The caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/preview/fingerprint.h"
#include "account_transfer/preview/model.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::preview {

inline constexpr std::string_view ACCOUNTS_MUST_DIFFER = "Source and destination accounts must differ";
inline constexpr std::string_view FOLDER_OWNED_COLUMN = "profile/account path";
inline constexpr std::string_view FOLDER_OWNED_UNKNOWN_COLUMN = "account path";
inline constexpr std::string_view UNCLAIMED = "unclaimed";

inline constexpr std::size_t PREVIEW_KNOWN_TABLE_COUNT = 240;
inline constexpr std::size_t ROOT_SCOPED_TABLE_COUNT = 16;

struct ProfileRoot {
    std::filesystem::path folder;
    std::optional<std::string> owner;  // the owning account reference
};

// Membership of the application's own table names (case-sensitive).
[[nodiscard]] bool is_preview_known_table(std::string_view table);
// Known tables with no binding column that belong to the profile root's owner.
[[nodiscard]] bool is_root_scoped_table(std::string_view table);

// The second of the first adjacent components "accounts", <valid account
// reference> of a path relative to its profile root.
[[nodiscard]] std::optional<std::string> account_path_owner(const std::filesystem::path& relative);

// "<owner or unclaimed>:<relative path joined by '/'>" (lossy UTF-8).
[[nodiscard]] std::string database_label(const std::optional<std::string>& root_owner,
                                         const std::filesystem::path& relative);

// One database under a query_only deferred read transaction; appends to the
// preview's three lists.
[[nodiscard]] Result<void> inspect_database(storage::Connection& db, const std::string& label,
                                            const std::optional<std::string>& path_owner,
                                            const std::optional<std::string>& effective_owner, std::string_view from,
                                            std::string_view to, TransferPreview& out, SecretPresence& secrets);

[[nodiscard]] Result<TransferPreview> preview_roots(const std::filesystem::path& containment_root,
                                                    const std::vector<ProfileRoot>& roots, std::string_view from,
                                                    std::string_view to);
// The same asking a given secret store seam.
[[nodiscard]] Result<TransferPreview> preview_roots(const std::filesystem::path& containment_root,
                                                    const std::vector<ProfileRoot>& roots, std::string_view from,
                                                    std::string_view to, SecretPresence& secrets);

}  // namespace talix::account_transfer::preview
