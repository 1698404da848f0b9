// A process killed inside write_registry, before and after its rename: the
// registry on disk is then the old one or the new one, never a part.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/failpoint.h"
#include "support/temp_dir.h"
#include "user_profiles/registry.h"

namespace talix::user_profiles {
namespace registry_crash_test {

TEST(RegistryCrash, AKillInsideTheWriteLeavesTheOldOrTheNewRegistry) {
    struct Case {
        const char* failpoint;
        bool new_expected;
    };
    for (const Case& c : {Case{"user_profiles.registry_staged", false}, Case{"user_profiles.registry_renamed", true}}) {
        SCOPED_TRACE(c.failpoint);
        auto dir = test::TempDir::create("talix-registry-crash");
        ASSERT_TRUE(dir) << dir.error();
        const std::filesystem::path install = dir->path() / "TALIX_OS";
        ProfileRegistry old_registry;
        old_registry.active_profile_id = "home";
        old_registry.profiles = {new_profile("home", "2026-01-01T00:00:00Z")};
        ASSERT_TRUE(write_registry(install, old_registry));
        ProfileRegistry new_registry = old_registry;
        new_registry.profiles.push_back(new_profile("work", "2026-01-02T00:00:00Z"));
        new_registry.active_profile_id = "work";

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text(c.failpoint, failpoint::Action::exit).c_str(), 1);
            static_cast<void>(write_registry(install, new_registry));
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), failpoint::EXIT_CODE);
        auto stored = read_registry(install);
        ASSERT_TRUE(stored && *stored) << (stored ? "no registry" : stored.error());
        EXPECT_EQ(**stored, c.new_expected ? new_registry : old_registry);
        // The next write replaces a staging file a kill left behind.
        ASSERT_TRUE(write_registry(install, new_registry));
        auto after = read_registry(install);
        ASSERT_TRUE(after && *after);
        EXPECT_EQ(**after, new_registry);
    }
}

}  // namespace registry_crash_test
}  // namespace talix::user_profiles
