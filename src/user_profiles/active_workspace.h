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

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::user_profiles {

inline constexpr std::string_view RESOLUTION_LOCK_POISONED = "user profile resolution lock is poisoned";
inline constexpr std::string_view ACTIVE_PROFILE_MISSING = "Active user profile is missing from the registry";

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

}  // namespace talix::user_profiles
