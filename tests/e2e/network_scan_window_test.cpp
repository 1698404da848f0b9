// The local network scan end to end in the real window. The program runs in
// the harness's network namespace, where the test made a veth network
// (10.77.0.1/24 and local addresses whose listeners are the hosts that
// answer), and in a mount namespace of the test thread's own whose
// /etc/hosts says "10.77.0.20 nas.local" and whose resolver is a closed
// loopback port. The scan lists 10.77.0.20 as nas via mDNS with its SSH
// port, and Cancel on a second scan ends it cancelled.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/private_name_files.h"
#include "e2e/window_test.h"
#include "support/temp_dir.h"
#include "support/veth_network.h"

namespace talix::e2e {
namespace network_scan_window_test {

class NetworkScanWindowTest : public WindowTest {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-scan-window");
        ASSERT_TRUE(dir) << dir.error();
        m_files.emplace(std::move(*dir));
        const auto names = use_private_name_files(m_files->path(), "127.0.0.1 localhost\n10.77.0.20 nas.local\n",
                                                  "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        ASSERT_TRUE(names) << names.error();

        HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_network = TRY(talix::test::VethNetwork::build_here({"10.77.0.20", "10.77.0.30"}));
            TRY(m_network->listen("10.77.0.20", 22));
            TRY(m_network->listen("10.77.0.30", 80));
            if (!talix::test::VethNetwork::is_sealed()) return fail("the scan could leave its namespace");
            return std::vector<std::pair<std::string, std::string>>{};
        };
        auto started = start_harness(std::move(options));
        ASSERT_TRUE(started) << started.error();
        const auto ssh = m_harness->root() / "home" / ".ssh";
        std::filesystem::create_directories(ssh);
        std::ofstream(ssh / "config") << "Host nas\n";
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }
    void TearDown() override {
        WindowTest::TearDown();
        m_network.reset();
    }

    Result<void> scan_result(std::string_view status) {
        return wait_until(fmt::format("a scan result \"{}\"", status), [&]() -> Result<bool> {
            return TRY(attributes(".scan-result", "data-scan-status")) == std::vector<std::string>{std::string(status)};
        });
    }

    std::optional<talix::test::TempDir> m_files;
    std::unique_ptr<talix::test::VethNetwork> m_network;
};

TEST_F(NetworkScanWindowTest, TheScanNamesNasViaMdnsAndCancelEndsASecondScan) {
    ASSERT_TRUE(click("#nav-machines"));
    ASSERT_TRUE(click(".network-scan button:not([disabled])"));
    auto progress = wait_until("the progress line", [&]() -> Result<bool> {
        const auto shown = TRY(texts(".scan-progress-text"));
        return shown.size() == 1 && shown[0].starts_with("Scanned ") && shown[0].ends_with(" found");
    });
    ASSERT_TRUE(progress) << failure(progress.error());
    auto done = scan_result("complete");
    ASSERT_TRUE(done) << failure(done.error());
    auto addresses = texts(".scan-address");
    ASSERT_TRUE(addresses) << failure(addresses.error());
    EXPECT_EQ(*addresses, (std::vector<std::string>{"10.77.0.20", "10.77.0.30"}));
    auto name = one_text("[data-scan-address=\"10.77.0.20\"] .scan-name");
    ASSERT_TRUE(name) << failure(name.error());
    EXPECT_EQ(*name, "nas via mDNS");
    auto ports = texts("[data-scan-address=\"10.77.0.20\"] .scan-ports li");
    ASSERT_TRUE(ports) << failure(ports.error());
    EXPECT_EQ(*ports, (std::vector<std::string>{"tcp/22 SSH"}));

    // A second scan, cancelled once it reports.
    ASSERT_TRUE(click(".scan-actions button:first-child:not([disabled])"));
    auto reporting = wait_until("the second scan's progress", [&]() -> Result<bool> {
        return TRY(texts(".scan-progress-text")).size() == 1 &&
               TRY(texts(".scan-progress-text"))[0].starts_with("Scanned ");
    });
    ASSERT_TRUE(reporting) << failure(reporting.error());
    ASSERT_TRUE(click(".scan-actions button:nth-child(2):not([disabled])"));
    auto cancelled = scan_result("cancelled");
    ASSERT_TRUE(cancelled) << failure(cancelled.error());
    auto summary = one_text(".scan-summary");
    ASSERT_TRUE(summary) << failure(summary.error());
    EXPECT_TRUE(summary->starts_with("Scan cancelled: ")) << *summary;
    EXPECT_EQ(summary->find(" of 253 hosts scanned on 10.77.0.0/24") == std::string::npos, false) << *summary;
}

}  // namespace network_scan_window_test
}  // namespace talix::e2e
