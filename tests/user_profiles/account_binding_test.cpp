// One local profile per account: the lookup of the profile holding an
// account and the claim that binds the active profile, on registries written
// to real install roots in temporary folders.
#include "user_profiles/account_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {
namespace account_binding_test {

namespace fs = std::filesystem;

UserProfile profile(std::string id, std::optional<std::int64_t> account, std::optional<std::string> label) {
    UserProfile out = new_profile(std::move(id), "2026-01-01T00:00:00Z");
    if (account) {
        out.account_id = account;
        out.account_ref = "account." + std::to_string(*account);
    }
    out.label = std::move(label);
    return out;
}

class AccountBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-profile-binding");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_install = m_dir->path() / "TALIX_OS";
        fs::create_directories(m_install / "users");
    }

    // "home" (active, unbound, labelled "Home"), "work" bound to 8 and
    // "spare" bound to 8 too (a registry another writer left that way).
    void plant() {
        ProfileRegistry registry;
        registry.active_profile_id = "home";
        registry.profiles = {profile("home", std::nullopt, "Home"), profile("work", 8, "Bea"),
                             profile("spare", 8, std::nullopt)};
        ASSERT_TRUE(write_registry(m_install, registry));
    }

    ProfileRegistry stored() {
        auto registry = read_registry(m_install);
        EXPECT_TRUE(registry && *registry);
        return registry && *registry ? **registry : ProfileRegistry{};
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_install;
};

TEST_F(AccountBindingTest, TheFirstHolderInRegistryOrderIsFound) {
    auto none = profile_for_account(m_install, 8);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "no registry yet";

    plant();
    auto holder = profile_for_account(m_install, 8);
    ASSERT_TRUE(holder && *holder);
    EXPECT_EQ((*holder)->id, "work");
    auto nobody = profile_for_account(m_install, 9);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);

    std::ofstream(registry_path(m_install), std::ios::trunc) << "[]";
    EXPECT_FALSE(profile_for_account(m_install, 8)) << "an unreadable registry is an error, not an absence";
}

TEST_F(AccountBindingTest, TheClaimBindsTheActiveProfileOrRefusesWithoutWriting) {
    struct Case {
        const char* name;
        std::string active;
        std::int64_t account;
        std::optional<std::string> label;
        std::optional<std::string> error;
        // The active profile's binding and label afterwards; none: unchanged file.
        std::optional<std::string> expected_label;
    };
    const Case cases[] = {
        {"binds with the label unchanged", "home", 7, "  ada@example.com ", std::nullopt, "  ada@example.com "},
        {"a blank label keeps the old one", "home", 7, " \t", std::nullopt, "Home"},
        {"no label keeps the old one", "home", 7, std::nullopt, std::nullopt, "Home"},
        {"account id zero", "home", 0, "x", std::string(CLAIM_NEEDS_ACCOUNT_ID), std::nullopt},
        {"negative account id", "home", -3, "x", std::string(CLAIM_NEEDS_ACCOUNT_ID), std::nullopt},
        {"another profile holds the account", "home", 8, "x", std::string(ACCOUNT_HAS_OTHER_PROFILE), std::nullopt},
        {"no profile has the active id", "gone", 7, "x", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant();
        const ProfileRegistry before = stored();
        auto claimed = claim_active_profile_at(m_install, c.active, c.account, c.label);
        if (c.error) {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error(), *c.error);
        } else {
            ASSERT_TRUE(claimed) << claimed.error();
        }
        const ProfileRegistry after = stored();
        if (!c.expected_label) {
            EXPECT_EQ(after, before);
            continue;
        }
        const UserProfile& home = after.profiles[0];
        EXPECT_EQ(home.account_id, c.account);
        EXPECT_EQ(home.account_ref, "account." + std::to_string(c.account));
        EXPECT_EQ(home.label, c.expected_label);
        EXPECT_EQ(home.last_active_at.size(), 20u);
        EXPECT_EQ(after.profiles[1], before.profiles[1]);
        EXPECT_EQ(after.profiles[2], before.profiles[2]);
    }
}

TEST_F(AccountBindingTest, ASecondClaimRebindsTheActiveProfile) {
    plant();
    ASSERT_TRUE(claim_active_profile_at(m_install, "home", 7, "a@example.com"));
    ASSERT_TRUE(claim_active_profile_at(m_install, "home", 9, "b@example.com"));
    const UserProfile home = stored().profiles[0];
    EXPECT_EQ(home.account_id, 9);
    EXPECT_EQ(home.account_ref, "account.9");
    EXPECT_EQ(home.label, "b@example.com");
    EXPECT_FALSE(*profile_for_account(m_install, 7)) << "the earlier binding is gone";
}

TEST_F(AccountBindingTest, WithoutARegistryTheClaimChangesNothing) {
    ASSERT_TRUE(claim_active_profile_at(m_install, "home", 7, "a@example.com"));
    EXPECT_FALSE(fs::exists(registry_path(m_install)));
}

// Regression: the registry had no lock, so two claims in one process read
// the same file and the later rename dropped the earlier binding.
TEST_F(AccountBindingTest, ConcurrentClaimsOnDifferentProfilesAllSurvive) {
    constexpr int PROFILES = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ProfileRegistry registry;
        registry.active_profile_id = "p0";
        for (int i = 0; i < PROFILES; ++i) registry.profiles.push_back(profile("p" + std::to_string(i), std::nullopt, std::nullopt));
        ASSERT_TRUE(write_registry(m_install, registry));
        std::vector<std::jthread> claims;
        for (int i = 0; i < PROFILES; ++i)
            claims.emplace_back([this, i] {
                EXPECT_TRUE(claim_active_profile_at(m_install, "p" + std::to_string(i), 100 + i, std::nullopt));
            });
        claims.clear();
        const ProfileRegistry after = stored();
        ASSERT_EQ(after.profiles.size(), static_cast<std::size_t>(PROFILES));
        for (int i = 0; i < PROFILES; ++i) EXPECT_EQ(after.profiles[i].account_id, 100 + i) << after.profiles[i].id;
    }
}

}  // namespace account_binding_test
}  // namespace talix::user_profiles
