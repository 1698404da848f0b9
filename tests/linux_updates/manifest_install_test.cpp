#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "linux_updates/download.h"
#include "linux_updates/install.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::linux_updates {
namespace manifest_install_test {

namespace fs = std::filesystem;

const std::string LINUX_PATH = "/talix-os-downloads/linux/";

// A release stand-in on loopback HTTPS serving one manifest (as given) and
// a talix-os Debian package built with dpkg-deb.
class ManifestInstall : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("manifest-install");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto server = test::HttpServer::start_https([this](test::HttpExchange& exchange) {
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
        });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        auto origin = m_server->url("/");
        origin.pop_back();
        m_channel = ReleaseChannel{origin, m_server->ca_file()};
    }

    std::string build_package(const std::string& version) {
        const auto root = m_dir->path() / ("pkg-" + version);
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / "usr/bin");
        EXPECT_TRUE(m_dir->write_file(fs::relative(root / "DEBIAN/control", m_dir->path()).string(),
                                      "Package: talix-os\nVersion: " + version +
                                          "\nArchitecture: amd64\nMaintainer: Test <test@example.invalid>\n"
                                          "Description: test package\n",
                                      0644)
                        .has_value());
        EXPECT_TRUE(m_dir->write_file(fs::relative(root / "usr/bin/talix-os", m_dir->path()).string(),
                                      "#!/bin/sh\nexit 0\n", 0755)
                        .has_value());
        fs::permissions(root, fs::perms(0755));
        fs::permissions(root / "DEBIAN", fs::perms(0755));
        const auto deb = m_dir->path() / ("talix-os-" + version + ".deb");
        process::Command build("/usr/bin/dpkg-deb");
        build.args({"--root-owner-group", "--build", root.string(), deb.string()});
        auto built = process::run_captured(build, {});
        EXPECT_TRUE(built.has_value() && built->status.success()) << (built ? built->stderr_bytes : built.error());
        return *test::read_text_file(deb);
    }

    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(m_mutex);
        m_bodies[path] = std::move(body);
    }

    // A manifest for `version` naming `package` under its versioned name.
    json::Value manifest_for(const std::string& version, const std::string& package) {
        const std::string name = published_file_name(Kind::deb, version);
        serve(LINUX_PATH + name, package);
        json::Value entry = {{"versionedUrl", linux_prefix(m_channel) + name},
                             {"sha256", crypto::sha256_hex(package)},
                             {"size", package.size()}};
        return {{"version", version}, {"platform", "linux-x86_64"}, {"packages", {{"deb", entry}}}};
    }

    Result<json::Ordered> run(const PrivilegedRunner& runner) {
        return install_update_from_manifest(manifest_address(m_channel), m_dir->path() / "cache", m_channel,
                                            UpdateTokens{}, runner);
    }

    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        const auto folder = update_cache_folder(m_dir->path() / "cache");
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }

    std::optional<test::TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    ReleaseChannel m_channel;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
};

TEST_F(ManifestInstall, AReleaseNotNewerAnswersCurrentAndDownloadsNothing) {
    struct Case {
        const char* name;
        json::Value manifest;
        const char* version;
    };
    for (const Case& c : {Case{"the same version", {{"version", "0.2.50"}}, "0.2.50"},
                          Case{"an older one", {{"version", "0.2.49"}}, "0.2.49"},
                          Case{"a fourth part only", {{"version", "0.2.50.9"}}, "0.2.50.9"},
                          Case{"no version text", {{"version", 3}}, "latest"}}) {
        SCOPED_TRACE(c.name);
        serve(LINUX_PATH + "latest.json", c.manifest.dump());
        int runs = 0;
        auto answer = run([&](const std::vector<std::string>&) -> Result<process::ExitStatus> {
            ++runs;
            return process::ExitStatus::exited(0);
        });
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->dump(),
                  json::Ordered({{"fileName", ""},
                                 {"path", ""},
                                 {"sha256", ""},
                                 {"status", "current at 0.2.50"},
                                 {"version", c.version}})
                      .dump());
        EXPECT_EQ(runs, 0);
        EXPECT_TRUE(cache_files().empty());
    }
}

// A newer manifest whose version names no release, or whose package has no
// digest, is refused before anything is downloaded or run.
TEST_F(ManifestInstall, AnUncheckedVersionOrAMissingDigestIsNeverDownloadedOrRun) {
    const std::string package = build_package("1.4.0");
    auto without_digest = manifest_for("1.4.0", package);
    without_digest["packages"]["deb"].erase("sha256");
    auto path_version = manifest_for("1.4.0", package);
    path_version["version"] = "1.4.0/../../x";
    struct Case {
        const char* name;
        json::Value manifest;
    };
    for (const Case& c : {Case{"no sha256", without_digest}, Case{"a version with a path in it", path_version}}) {
        SCOPED_TRACE(c.name);
        serve(LINUX_PATH + "latest.json", c.manifest.dump());
        int runs = 0;
        auto answer = run([&](const std::vector<std::string>&) -> Result<process::ExitStatus> {
            ++runs;
            return process::ExitStatus::exited(0);
        });
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "The published Linux package details are invalid.");
        EXPECT_EQ(runs, 0);
        EXPECT_TRUE(cache_files().empty());
    }
}

TEST_F(ManifestInstall, ANewerReleaseIsVerifiedInThePrivateCacheThenHandedToTheInstaller) {
    const std::string package = build_package("1.4.0");
    serve(LINUX_PATH + "latest.json", manifest_for("1.4.0", package).dump());
    std::vector<std::string> seen;
    // The administrator dismisses the prompt.
    auto answer = run([&](const std::vector<std::string>& args) -> Result<process::ExitStatus> {
        seen = args;
        return process::ExitStatus::exited(126);
    });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Installation was cancelled or failed. You can retry, or open the .deb with your package manager.");
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"/usr/bin/python3", "-I", "-c"}));
    EXPECT_EQ(seen[3], installer_program());
    // The file handed over is the verified one in the private cache.
    EXPECT_EQ(fs::path(seen[4]).parent_path(), update_cache_folder(m_dir->path() / "cache"));
    EXPECT_EQ(*test::read_text_file(seen[4]), package);
    EXPECT_EQ(seen[5], std::to_string(package.size()));
    EXPECT_EQ(seen[6], crypto::sha256_hex(package));
    EXPECT_EQ(seen[7], "1.4.0");
    EXPECT_EQ(read_linux_update_progress(Kind::deb)->phase, "error");
}

}  // namespace manifest_install_test
}  // namespace talix::linux_updates
