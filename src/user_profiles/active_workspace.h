// Which local user profile this process opens, and its workspace folder
// <install root>/users/<profile id>. The profile is chosen once, by the first
// resolution (which creates the users folder, the registry and the profile's
// folder on first use), and kept for the life of the process: switching or
// adding a profile takes effect at the next start. Any thread.
//
// Lock order: the resolution lock is a leaf. It is held for the whole first
// resolution, which does blocking file I/O and reads the registry, but calls
// into no other subsystem; take no other lock while holding it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {

inline constexpr std::string_view RESOLUTION_LOCK_POISONED = "user profile resolution lock is poisoned";
inline constexpr std::string_view ACTIVE_PROFILE_MISSING = "Active user profile is missing from the registry";
inline constexpr std::string_view ACTIVE_WORKSPACE_UNAVAILABLE = "Active user workspace is unavailable";

struct ResolvedProfile {
    std::string id;
    std::filesystem::path folder;
};

// The process-wide choice of profile (ACTIVE_PROFILE): empty until the first
// successful resolve(), then fixed. Its own type so that tests can resolve
// over fresh instances; the process uses active_profile().
class ActiveProfile {
public:
    ActiveProfile() = default;
    ActiveProfile(const ActiveProfile&) = delete;
    ActiveProfile& operator=(const ActiveProfile&) = delete;

    // The chosen profile's folder. The first successful call chooses: it
    // creates "users", reads the registry (creating it on first use), opens
    // the active profile (the first one when the active id names none; a new
    // "default" when there is none), creates its folder, stamps its
    // lastActiveAt and rewrites the registry. Later calls return the same
    // folder without reading or writing anything, whatever `install_root`.
    // Fails with RESOLUTION_LOCK_POISONED, "Unable to create the users
    // folder: ", "Unable to create the active user workspace: " and the
    // cause, ACTIVE_PROFILE_MISSING, or the registry's own errors; nothing is
    // chosen then.
    [[nodiscard]] Result<std::filesystem::path> resolve(const std::filesystem::path& install_root);

    // The chosen profile's id; none before the first resolution or when the
    // lock is poisoned.
    std::optional<std::string> id();

    // The workspace folder without creating or writing anything: the chosen
    // profile's folder once resolve() chose; else the registry's active
    // profile's folder; without a registry the install root when it holds a
    // legacy workspace, else ACTIVE_WORKSPACE_UNAVAILABLE. An active id that
    // names no profile fails with ACTIVE_PROFILE_MISSING; registry errors as
    // read_registry.
    [[nodiscard]] Result<std::filesystem::path> root_read_only(const std::filesystem::path& install_root);

    // The resolution lock. A holder that ends by an exception poisons it.
    PoisonableMutex& lock() { return m_lock; }

private:
    PoisonableMutex m_lock;
    std::optional<ResolvedProfile> m_profile;  // guarded by m_lock
};

// ACTIVE_PROFILE of this process.
ActiveProfile& active_profile();

// active_profile().resolve(install_root).
[[nodiscard]] Result<std::filesystem::path> active_workspace_root(const std::filesystem::path& install_root);

// active_profile().id().
std::optional<std::string> active_profile_id();

// active_profile().root_read_only(install_root), for readers such as the
// account transfer preview that must not create a profile.
[[nodiscard]] Result<std::filesystem::path> active_workspace_root_read_only(const std::filesystem::path& install_root);

// The registry's profiles in registry order; empty without a registry.
// Creates nothing; fails as read_registry.
[[nodiscard]] Result<std::vector<UserProfile>> profiles_at_read_only(const std::filesystem::path& install_root);

}  // namespace talix::user_profiles
