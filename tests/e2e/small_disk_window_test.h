// A signed-in window whose workspace lives on a small private disk of its
// own, which a test can fill and free again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/small_disk.h"

namespace talix::e2e {

class SmallDiskWindowTest : public SignedInWindowTest {
protected:
    void SetUp() override {
        if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        SignedInWindowTest::SetUp();
    }
    void prepare(HarnessOptions& options) override {
        // Mounted before the harness starts its driver, so the programs the
        // driver starts share this process's mounts.
        auto disk = talix::test::SmallDisk::mount(96);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        options.workspace_at = m_disk->path() / "workspace";
    }

    std::filesystem::path workspace() const { return *m_harness->workspace_root(); }

    std::optional<talix::test::SmallDisk> m_disk;
};

}  // namespace talix::e2e
