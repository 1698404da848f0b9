#include "user_profiles/account_binding.h"

#include <string>

#include "base/unicode.h"
#include "common/ids.h"

namespace talix::user_profiles {

Result<std::optional<UserProfile>> profile_for_account(const std::filesystem::path& install_root,
                                                       std::int64_t account_id) {
    const std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    if (!registry) return std::optional<UserProfile>();
    for (const UserProfile& profile : registry->profiles)
        if (profile.account_id == account_id) return std::optional<UserProfile>(profile);
    return std::optional<UserProfile>();
}

Result<void> claim_active_profile_at(const std::filesystem::path& install_root, std::string_view active_profile_id,
                                     std::int64_t account_id, const std::optional<std::string>& label) {
    if (account_id < 1) return fail(std::string(CLAIM_NEEDS_ACCOUNT_ID));
    auto guard = TRY(registry_lock().lock(REGISTRY_LOCK_POISONED));
    std::optional<ProfileRegistry> registry = TRY(read_registry(install_root));
    if (!registry) return {};
    UserProfile* active = nullptr;
    for (UserProfile& profile : registry->profiles) {
        if (profile.id == active_profile_id) {
            active = &profile;
        } else if (profile.account_id == account_id) {
            return fail(std::string(ACCOUNT_HAS_OTHER_PROFILE));
        }
    }
    if (active == nullptr) return {};
    active->account_id = account_id;
    active->account_ref = "account." + std::to_string(account_id);
    if (label && !unicode::trim_whitespace(*label).empty()) active->label = *label;
    active->last_active_at = now_rfc3339();
    return write_registry(install_root, *registry);
}

}  // namespace talix::user_profiles
