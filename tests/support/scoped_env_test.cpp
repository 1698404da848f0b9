// ScopedEnv and environment_with: fixtures must leave the environment as
// they found it, and children get exactly the changes asked for.
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace talix::test {
namespace scoped_env_test {

TEST(ScopedEnv, RestoresSetChangedAndRemovedVariables) {
    ::setenv("TALIX_ENV_KEPT", "original", 1);
    ::setenv("TALIX_ENV_REMOVED", "present", 1);
    ::unsetenv("TALIX_ENV_ADDED");
    {
        ScopedEnv env;
        env.set("TALIX_ENV_KEPT", "first change");
        env.set("TALIX_ENV_KEPT", "second change");
        env.unset("TALIX_ENV_REMOVED");
        env.set("TALIX_ENV_ADDED", "new");
        EXPECT_EQ(env_value("TALIX_ENV_KEPT"), "second change");
        EXPECT_EQ(env_value("TALIX_ENV_REMOVED"), std::nullopt);
        EXPECT_EQ(env_value("TALIX_ENV_ADDED"), "new");
    }
    EXPECT_EQ(env_value("TALIX_ENV_KEPT"), "original");
    EXPECT_EQ(env_value("TALIX_ENV_REMOVED"), "present");
    EXPECT_EQ(env_value("TALIX_ENV_ADDED"), std::nullopt);
    ::unsetenv("TALIX_ENV_KEPT");
    ::unsetenv("TALIX_ENV_REMOVED");
}

TEST(EnvironmentWith, AppliesChangesWithoutTouchingOurs) {
    ::setenv("TALIX_ENV_A", "ours", 1);
    ::setenv("TALIX_ENV_B", "ours", 1);
    auto child = environment_with({{"TALIX_ENV_A", "child"},
                                   {"TALIX_ENV_B", std::nullopt},
                                   {"TALIX_ENV_C", "first"},
                                   {"TALIX_ENV_C", "last"}});
    auto count = [&](const std::string& entry) { return std::count(child.begin(), child.end(), entry); };
    auto any_named = [&](const std::string& name) {
        return std::any_of(child.begin(), child.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    EXPECT_EQ(count("TALIX_ENV_A=child"), 1);
    EXPECT_EQ(count("TALIX_ENV_A=ours"), 0);
    EXPECT_FALSE(any_named("TALIX_ENV_B"));
    EXPECT_EQ(count("TALIX_ENV_C=last"), 1);
    EXPECT_EQ(count("TALIX_ENV_C=first"), 0);
    EXPECT_TRUE(any_named("PATH"));
    EXPECT_EQ(env_value("TALIX_ENV_A"), "ours");
    EXPECT_EQ(env_value("TALIX_ENV_B"), "ours");
    ::unsetenv("TALIX_ENV_A");
    ::unsetenv("TALIX_ENV_B");
}

}  // namespace scoped_env_test
}  // namespace talix::test
