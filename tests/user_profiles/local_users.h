// The registry the user-removal tests start from: "default", the running
// user, and the users they name after it, all added at the same time.
#pragma once

#include <initializer_list>
#include <string>

#include "user_profiles/registry.h"

namespace talix::user_profiles::test_users {

inline ProfileRegistry default_and(std::initializer_list<std::string> others) {
    ProfileRegistry registry;
    registry.active_profile_id = "default";
    registry.profiles = {new_profile("default", "2026-01-01T00:00:00Z")};
    for (const std::string& id : others) registry.profiles.push_back(new_profile(id, "2026-01-01T00:00:00Z"));
    return registry;
}

}  // namespace talix::user_profiles::test_users
