// The Linux self-update end to end in the real window: the release channel
// is a loopback HTTPS stand-in named to the program by TALIX_RELEASE_URL (its
// CA through TALIX_RELEASE_CA_FILE); Settings › Updates checks it, downloads
// the Debian package into the private cache and installs it through the
// system's PolicyKit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "e2e/standin_window_test.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::e2e {
namespace updates_window_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string LINUX_PATH = "/talix-os-downloads/linux/";
const std::string FAILED_INSTALL =
    "Installation was cancelled or failed. You can retry, or open the .deb with your package manager.";
const std::string INSTALLED = "Update installed. Restart TALIX when your current work is saved.";

class UpdatesWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("updates-window");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_package = build_package("9.1.0");
        ASSERT_FALSE(m_package.empty());
        ASSERT_NO_FATAL_FAILURE(open_with_standins(
            {.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); },
             .server_settings = [this](const talix::test::HttpServer& server) -> StandinSettings {
                 m_origin = fmt::format("https://127.0.0.1:{}", server.port());
                 publish("9.1.0");
                 return {{"TALIX_RELEASE_URL", m_origin}, {"TALIX_RELEASE_CA_FILE", server.ca_file().string()}};
             }}));
    }

    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }

    // A talix-os package for amd64 built with dpkg-deb.
    std::string build_package(const std::string& version) {
        const auto root = m_dir->path() / "pkg";
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / "usr/bin");
        EXPECT_TRUE(m_dir->write_file("pkg/DEBIAN/control",
                                      "Package: talix-os\nVersion: " + version +
                                          "\nArchitecture: amd64\nMaintainer: Test <test@example.invalid>\n"
                                          "Description: test package\n",
                                      0644)
                        .has_value());
        EXPECT_TRUE(m_dir->write_file("pkg/usr/bin/talix-os", "#!/bin/sh\nexit 0\n", 0755).has_value());
        fs::permissions(root, fs::perms(0755));
        fs::permissions(root / "DEBIAN", fs::perms(0755));
        const auto deb = m_dir->path() / "talix-os.deb";
        process::Command build("/usr/bin/dpkg-deb");
        build.args({"--root-owner-group", "--build", root.string(), deb.string()});
        auto built = process::run_captured(build, {});
        if (!built || !built->status.success()) return {};
        return talix::test::read_text_file(deb).value_or("");
    }

    // The manifest names `version`; the package file is served under the
    // name of the version it was built for.
    void publish(const std::string& version) {
        const std::string name = "TALIX-OS-9.1.0-amd64.deb";
        json entry = {{"versionedUrl", m_origin + LINUX_PATH + name},
                      {"sha256", crypto::sha256_hex(m_package)},
                      {"size", m_package.size()}};
        json manifest = {{"version", version}, {"platform", "linux-x86_64"}, {"packages", {{"deb", entry}}}};
        std::lock_guard lock(m_mutex);
        m_bodies[LINUX_PATH + "latest.json"] = manifest.dump();
        m_bodies[LINUX_PATH + name] = m_package;
    }

    void serve(talix::test::HttpExchange& exchange) {
        if (m_sign_in_demanded) {
            exchange.respond({401, {{"Content-Type", "application/json"}}, R"({"error":"talix_os_auth_required"})"});
            return;
        }
        std::optional<std::string> body;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_bodies.find(exchange.request().path); found != m_bodies.end()) body = found->second;
        }
        if (!body) {
            exchange.respond({404, {}, "not found"});
            return;
        }
        exchange.respond({200, {{"Content-Type", "application/octet-stream"}}, *body});
    }

    Result<std::string> shown(std::string_view css) {
        TRY(wait_until(fmt::format("{} shown", css), [&]() -> Result<bool> { return !TRY(texts(css)).empty(); }));
        return one_text(css);
    }

    std::optional<talix::test::TempDir> m_dir;
    std::string m_origin;
    std::string m_package;
    std::atomic<bool> m_sign_in_demanded{false};
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
};

TEST_F(UpdatesWindowTest, CheckDownloadAndInstallAgainstTheReleaseChannel) {
    ASSERT_TRUE(done(click("#nav-settings")));
    // The channel first demands a signed-in account: the page offers Sign in.
    m_sign_in_demanded = true;
    ASSERT_TRUE(done(click("#updates-check:not([disabled])")));
    auto demand = shown("#updates-error");
    ASSERT_TRUE(demand) << failure(demand.error());
    EXPECT_EQ(*demand, "Sign in to your Corvantis account to download this update.");
    EXPECT_TRUE(element("#updates-sign-in").has_value());
    m_sign_in_demanded = false;

    ASSERT_TRUE(done(click("#updates-check:not([disabled])")));
    ASSERT_TRUE(done(wait_until("the published version", [&]() -> Result<bool> {
        return TRY(one_text("#updates-published")) == "9.1.0";
    })));

    // The release changes between the check and the download.
    publish("9.2.0");
    ASSERT_TRUE(done(click("#updates-download-deb:not([disabled])")));
    auto changed = shown("#updates-error");
    ASSERT_TRUE(changed) << failure(changed.error());
    EXPECT_EQ(*changed, "The published release changed. Check again before downloading.");
    EXPECT_TRUE(texts("#updates-downloaded")->empty());

    publish("9.1.0");
    ASSERT_TRUE(done(click("#updates-check:not([disabled])")));
    ASSERT_TRUE(done(wait_until("the error cleared by the new check", [&]() -> Result<bool> {
        return TRY(texts("#updates-error")).empty() && TRY(one_text("#updates-published")) == "9.1.0";
    })));
    ASSERT_TRUE(done(click("#updates-download-deb:not([disabled])")));
    auto file = shown("#updates-file-name");
    ASSERT_TRUE(file) << failure(file.error());
    EXPECT_EQ(*file, "TALIX-OS-9.1.0-amd64.deb");
    // The verified file is the published one, in the private update cache.
    const auto folder = m_harness->root() / "cache/talix-os/verified-updates";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-TALIX-OS-9.1.0-amd64.deb"));
    EXPECT_EQ(talix::test::read_text_file(files[0]).value_or(""), m_package);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    screenshot("updates-downloaded");

    auto query = process::run_captured(process::Command("/usr/bin/dpkg-query").args({"-W", "talix-os"}), {});
    if (query && query->status.success()) GTEST_SKIP() << "a talix-os package is installed on this machine";
    ASSERT_TRUE(done(click("#updates-install:not([disabled])")));
    // The install goes through the system's PolicyKit: where none answers
    // (no system bus, no authentication agent for this session) the refusal
    // is shown; where the administrator's consent is granted the package is
    // installed, confirmed and removed again.
    ASSERT_TRUE(done(wait_until("the install's outcome", [&]() -> Result<bool> {
        return !TRY(texts("#updates-error")).empty() || !TRY(texts("#updates-installed")).empty();
    })));
    if (!texts("#updates-installed")->empty()) {
        auto purge = process::run_captured(
            process::Command("/usr/bin/dpkg").args({"--purge", "talix-os"}).set_stdin(process::Stdio::null()), {});
        EXPECT_EQ(*one_text("#updates-installed"), INSTALLED);
        EXPECT_TRUE(purge.has_value() && purge->status.success());
    } else {
        EXPECT_EQ(*one_text("#updates-error"), FAILED_INSTALL);
        // The verified file stays for another try.
        auto again = element("#updates-install:not([disabled])");
        EXPECT_TRUE(again.has_value()) << failure(again.error());
    }
}

}  // namespace updates_window_test
}  // namespace talix::e2e
