// The removal a pending wipe asks of the next start, on real folders: only
// the workspace the marker names goes, a marker of another workspace or one
// that cannot be read keeps everything, and a removal that keeps failing (a
// mount point inside the workspace, in a mount namespace of this process) is
// tried six times with growing pauses and reported with the marker kept.
#include "app_wipe/pending_wipe.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talix::app_wipe {
namespace pending_wipe_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string marker_for(const fs::path& root) {
    auto text = encode_marker(WipeMarker{.schema_version = 1,
                                         .requested_at = "2026-03-15T09:15:42Z",
                                         .workspace_root = root.string(),
                                         .backup_path = "/elsewhere/talix-before-wipe.sqlite3"});
    return text ? *text : std::string();
}

class PendingWipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-pending-wipe");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_users = m_dir->path() / "users";
        m_root = m_users / "default";
        fs::create_directories(m_root / "system");
        write_text(m_root / "system" / "talix.db", "db");
    }

    std::optional<std::string> apply() {
        m_pauses.clear();
        return apply_pending_wipe_at(m_root, [this](milliseconds p) { m_pauses.push_back(p); });
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_users, m_root;
    std::vector<milliseconds> m_pauses;
};

TEST_F(PendingWipeTest, RemovesOnlyTheWorkspaceTheMarkerNames) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // none: no marker file
        bool removed;
        std::string line_start;             // empty: no line
    };
    const std::vector<Case> cases = {
        {"no marker", std::nullopt, false, ""},
        {"this workspace", marker_for(m_root), true, std::string(WIPE_COMPLETED)},
        {"the same root written with a trailing slash", marker_for(m_root.string() + "/"), true,
         std::string(WIPE_COMPLETED)},
        // Regression: the marker used to be taken as a request for whatever
        // workspace this start resolved, after a profile switch too.
        {"another profile's workspace", marker_for(m_users / "user-0123456789abcdef"), false,
         "Wipe everything kept the workspace at " + m_root.string() + ": the pending wipe was requested for "},
        {"not JSON", std::string("{\"schemaVersion\": 1,"), false, "Wipe everything kept the workspace at "},
        {"an unknown version",
         std::string("{\"schemaVersion\": 2, \"requestedAt\": \"x\", \"workspaceRoot\": \"" + m_root.string() +
                     "\", \"backupPath\": \"y\"}"),
         false, "Wipe everything kept the workspace at "},
        {"a key twice",
         std::string("{\"schemaVersion\": 1, \"requestedAt\": \"x\", \"workspaceRoot\": \"/a\", \"workspaceRoot\": \"" +
                     m_root.string() + "\", \"backupPath\": \"y\"}"),
         false, "Wipe everything kept the workspace at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_root / "system");
        write_text(m_root / "system" / "talix.db", "db");
        const fs::path marker = marker_path(m_root);
        fs::remove(marker);
        if (c.marker) write_text(marker, *c.marker);

        const auto line = apply();
        if (c.line_start.empty()) {
            EXPECT_FALSE(line);
        } else {
            ASSERT_TRUE(line);
            EXPECT_TRUE(line->starts_with(c.line_start)) << *line;
        }
        EXPECT_EQ(!fs::exists(m_root), c.removed);
        // A request that was carried out is gone; any other stays.
        EXPECT_EQ(fs::exists(marker), c.marker.has_value() && !c.removed);
        EXPECT_TRUE(m_pauses.empty());
    }
}

TEST_F(PendingWipeTest, AWorkspaceAlreadyGoneCompletesTheRequest) {
    write_text(marker_path(m_root), marker_for(m_root));
    fs::remove_all(m_root);
    EXPECT_EQ(apply(), std::string(WIPE_COMPLETED));
    EXPECT_FALSE(fs::exists(marker_path(m_root)));
}

TEST_F(PendingWipeTest, ARemovalThatKeepsFailingIsRetriedSixTimesAndKeepsTheRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const fs::path mount_point = m_root / "mounted";
    fs::create_directories(mount_point);
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0);
    write_text(mount_point / "inside.txt", "x");
    write_text(marker_path(m_root), marker_for(m_root));

    const auto line = apply();
    ::umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("Wipe everything could not remove the previous workspace at " + m_root.string() + ": "))
        << *line;
    EXPECT_TRUE(line->ends_with(". It will be retried on the next launch.")) << *line;
    const std::vector<milliseconds> expected = {milliseconds(250),  milliseconds(500),  milliseconds(750),
                                                milliseconds(1000), milliseconds(1250), milliseconds(1500)};
    EXPECT_EQ(m_pauses, expected);
    EXPECT_TRUE(fs::exists(marker_path(m_root)));

    // With the mount gone, the next start finishes the request.
    EXPECT_EQ(apply(), std::string(WIPE_COMPLETED));
    EXPECT_FALSE(fs::exists(m_root));
}

}  // namespace pending_wipe_test
}  // namespace talix::app_wipe
