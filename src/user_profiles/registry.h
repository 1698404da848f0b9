// The local user profile registry under the install root: "users/registry.json"
// lists the profiles (each one workspace folder "users/<id>") and names the
// one the next start opens. Every change rewrites the whole file through
// "users/registry.json.tmp" and a rename. The first use creates the registry,
// adopting a workspace that an earlier version kept directly in the install
// root. Values are plain; the functions keep no state, do blocking file I/O
// and may be called from any thread. Every read-change-write of the registry
// holds registry_lock() from the read to the rename, so that two writers in
// one process (a sign-in claim and an added profile) never lose a change.
//
// Lock order: the registry lock comes after the resolution lock of
// active_workspace.h and is otherwise a leaf; its holders do file I/O on the
// registry and the profile folders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::user_profiles {

inline constexpr std::string_view DEFAULT_PROFILE_ID = "default";
inline constexpr std::string_view PROFILE_ID_NOT_CANONICAL = "user profile id is not canonical";
inline constexpr std::string_view REGISTRY_LOCK_POISONED = "user profile registry lock is poisoned";

struct UserProfile {
    std::string id;
    std::optional<std::string> account_ref;  // "account.<account id>", set with account_id
    std::optional<std::int64_t> account_id;
    std::optional<std::string> label;  // the bound account's e-mail, else its display name
    std::string created_at;
    std::string last_active_at;

    friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

struct ProfileRegistry {
    std::int64_t schema_version = 1;  // written as 1, read without a check
    std::string active_profile_id;
    std::vector<UserProfile> profiles;  // in the order they were added

    friend bool operator==(const ProfileRegistry&, const ProfileRegistry&) = default;
};

// Creates `folder` (below `install_root`) with its missing parents, then
// makes every folder of ours on the way owner-only, from the maker's folder
// above the install root down to `folder`: they hold the workspaces of
// every profile. Folders above that (such as ~/.local/share) are left as
// they are. The first failure's error code, or none.
std::error_code make_private_folders(const std::filesystem::path& install_root, const std::filesystem::path& folder);

// <install root>/users/registry.json
std::filesystem::path registry_path(const std::filesystem::path& install_root);
// <install root>/users/<id>; the id is not checked.
std::filesystem::path profile_dir(const std::filesystem::path& install_root, std::string_view id);

// 1 to 64 ASCII letters, digits and "-" ("." and ".." are refused too), else
// PROFILE_ID_NOT_CANONICAL.
[[nodiscard]] Result<void> validate_profile_id(std::string_view id);

// What a person calls the profile at `index` (from 0) of the Users list:
// its label without the white space around it, else "User <index + 1>", as
// Users on this PC names it (LocalUsersPanel's userName). The id is no name
// for a person.
[[nodiscard]] std::string user_name(const std::optional<std::string>& label, std::size_t index);

// No account, no label; created and last active at `time`.
[[nodiscard]] UserProfile new_profile(std::string id, std::string time);

// None when there is no registry file. Fails with "Unable to read the user
// profile registry: ", "Unable to parse the user profile registry: " and the
// cause, or PROFILE_ID_NOT_CANONICAL for a bad profile id or active id.
// Missing "accountRef", "accountId" and "label" read as null; unknown keys
// are ignored; a repeated key or anything but white space after the object
// fails.
[[nodiscard]] Result<std::optional<ProfileRegistry>> read_registry(const std::filesystem::path& install_root);

// The registry file's text as read_registry reads it, with its errors
// ("Unable to parse the user profile registry: " and the cause, or
// PROFILE_ID_NOT_CANONICAL).
[[nodiscard]] Result<ProfileRegistry> parse_registry_text(std::string_view text);

// The registry file's text: pretty JSON and a line feed; fails with "Unable
// to encode the user profile registry: " and the cause.
[[nodiscard]] Result<std::string> encode_registry(const ProfileRegistry& registry);

// Creates "users" as needed, writes the pretty JSON and a line feed to
// "users/registry.json.tmp", renames it over the registry and flushes the
// "users" folder. Fails with
// "Unable to create the users folder: ", "Unable to encode the user profile
// registry: ", "Unable to stage the user profile registry: " or "Unable to
// commit the user profile registry: " and the cause; the previous registry
// then stays as it was.
[[nodiscard]] Result<void> write_registry(const std::filesystem::path& install_root,
                                          const ProfileRegistry& registry);

// The process-wide lock of the registry file; callers hold it from their
// read_registry to their write_registry.
PoisonableMutex& registry_lock();

// True when <install root>/system/talix.db is a regular file: a workspace of
// an earlier version that kept one workspace in the install root.
bool legacy_workspace_present(const std::filesystem::path& install_root);

// Creates the registry on first use (call only when read_registry found
// none): one profile "default", active, whose folder "users/default" holds
// the legacy workspace when there was one (every entry of the install root
// but "users" moved in, named after the legacy database's account). A failed
// move puts every entry moved so far back and fails with "Unable to move
// <name> into the default user workspace: <cause>". `now` is the profile's
// creation time, read once by the caller for the whole resolution.
[[nodiscard]] Result<ProfileRegistry> bootstrap_registry(const std::filesystem::path& install_root,
                                                         const std::string& now);

}  // namespace talix::user_profiles
