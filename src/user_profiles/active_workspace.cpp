#include "user_profiles/active_workspace.h"

#include <system_error>
#include <utility>

#include "base/files.h"
#include "common/ids.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {
namespace {

namespace fs = std::filesystem;

Error os_failure(std::string_view prefix, const std::error_code& ec) {
    return fail(std::string(prefix) + files::describe_os_error(ec.value()));
}

}  // namespace

Result<fs::path> ActiveProfile::resolve(const fs::path& install_root) {
    auto guard = TRY(m_lock.lock(RESOLUTION_LOCK_POISONED));
    if (m_profile) return m_profile->folder;

    // One clock reading for the whole resolution: a profile created now was
    // also last active now, even when the resolution crosses a second.
    const std::string now = now_rfc3339();
    std::error_code ec;
    ec = make_private_folders(install_root, install_root / "users");
    if (ec) return os_failure("Unable to create the users folder: ", ec);

    auto registry_guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
    std::optional<ProfileRegistry> stored = TRY(read_registry(install_root));
    ProfileRegistry registry;
    if (stored)
        registry = std::move(*stored);
    else
        registry = TRY(bootstrap_registry(install_root, now));

    if (registry.profiles.empty()) {
        registry.profiles.push_back(new_profile(std::string(DEFAULT_PROFILE_ID), now));
        registry.active_profile_id = std::string(DEFAULT_PROFILE_ID);
    }
    const auto named = [&](const std::string& id) {
        for (UserProfile& profile : registry.profiles)
            if (profile.id == id) return &profile;
        return static_cast<UserProfile*>(nullptr);
    };
    if (named(registry.active_profile_id) == nullptr) registry.active_profile_id = registry.profiles.front().id;

    const fs::path folder = profile_dir(install_root, registry.active_profile_id);
    ec = make_private_folders(install_root, folder);
    if (ec) return os_failure("Unable to create the active user workspace: ", ec);

    UserProfile* active = named(registry.active_profile_id);
    if (active == nullptr) return fail(std::string(ACTIVE_PROFILE_MISSING));
    active->last_active_at = now;
    TRY(write_registry(install_root, registry));

    m_profile = ResolvedProfile{registry.active_profile_id, folder};
    return folder;
}

std::optional<std::string> ActiveProfile::id() {
    auto guard = m_lock.lock(RESOLUTION_LOCK_POISONED);
    if (!guard || !m_profile) return std::nullopt;
    return m_profile->id;
}

ActiveProfile& active_profile() {
    // Never destroyed: a resolution may still run on another thread at exit.
    static ActiveProfile* const profile = new ActiveProfile();
    return *profile;
}

Result<fs::path> active_workspace_root(const fs::path& install_root) { return active_profile().resolve(install_root); }

std::optional<std::string> active_profile_id() { return active_profile().id(); }

Result<fs::path> ActiveProfile::root_read_only(const fs::path& install_root) {
    if (std::optional<std::string> chosen = id()) return install_root / "users" / *chosen;
    std::error_code ec;
    if (!fs::is_regular_file(registry_path(install_root), ec)) {
        if (legacy_workspace_present(install_root)) return install_root;
        return fail(std::string(ACTIVE_WORKSPACE_UNAVAILABLE));
    }
    std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    // Removed between the two looks: read as no registry, as above.
    if (!registry) {
        if (legacy_workspace_present(install_root)) return install_root;
        return fail(std::string(ACTIVE_WORKSPACE_UNAVAILABLE));
    }
    for (const UserProfile& profile : registry->profiles)
        if (profile.id == registry->active_profile_id) return install_root / "users" / profile.id;
    return fail(std::string(ACTIVE_PROFILE_MISSING));
}

Result<fs::path> active_workspace_root_read_only(const fs::path& install_root) {
    return active_profile().root_read_only(install_root);
}

Result<std::vector<UserProfile>> profiles_at_read_only(const fs::path& install_root) {
    std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    if (!registry) return std::vector<UserProfile>();
    return std::move(registry->profiles);
}

}  // namespace talix::user_profiles
