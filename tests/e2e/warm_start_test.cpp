// A warm start of a workspace that has been used: the files start-up
// writes only when they change (the file-repair marker, the brain tool's
// listener address) are left as they are, so a start makes no needless
// writes to disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "e2e/signed_in_account.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace warm_start_test {

// What tells a rewrite (a new file renamed over the old) from a file left alone.
struct Identity {
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return Identity{info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::filesystem::path home_of(const DriverHarness& harness) {
    for (const std::string& entry : harness.environment())
        if (entry.starts_with("HOME=")) return entry.substr(5);
    return {};
}

class WarmStartTest : public SignedInWindowTest {};

TEST_F(WarmStartTest, AStartOfAUsedWorkspaceRewritesNothingThatHasNotChanged) {
    ASSERT_TRUE(m_harness->workspace_root());
    const std::filesystem::path home = home_of(*m_harness);
    ASSERT_FALSE(home.empty());
    const std::filesystem::path files[] = {*m_harness->workspace_root() / "system" / "file-repair-version",
                                           home / ".config" / "talix-brain" / "desktop-url"};
    // A start after the first has recorded the repair; the brain tool's
    // status publishes the listener's address, as the page's status read does.
    auto status = invoke("read_kelda_connection_status", json::object());
    ASSERT_TRUE(status) << status.error();
    std::optional<Identity> before[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].string());
        before[i] = identity_of(files[i]);
        ASSERT_TRUE(before[i]);
    }
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto started = open_window();
    ASSERT_TRUE(started) << started.error() << "\nlog: " << m_harness->log_tail();
    status = invoke("read_kelda_connection_status", json::object());
    ASSERT_TRUE(status) << status.error();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(identity_of(files[i]), before[i]);
    }
}

}  // namespace warm_start_test
}  // namespace talix::e2e
