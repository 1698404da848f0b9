#include "linux_updates/download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::linux_updates {
namespace download_test {

namespace fs = std::filesystem;

const std::string CHANNEL_PATH = "/talix-os-downloads/linux/";

// A release server on loopback HTTPS with its own CA: the manifest and the
// package files it names, each answer scripted per path.
class ReleaseServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("linux-updates");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto server = test::HttpServer::start_https([this](test::HttpExchange& exchange) { answer(exchange); });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        auto origin = m_server->url("/");
        origin.pop_back();
        m_channel = ReleaseChannel{origin, m_server->ca_file()};
        m_package = std::string(200000, 'p');
        for (std::size_t i = 0; i < m_package.size(); ++i) m_package[i] = static_cast<char>('a' + i % 26);
        publish("1.4.0", Kind::deb, m_package);
    }

    std::string prefix() const { return linux_prefix(m_channel); }

    // Serves `package` under its versioned name and a manifest naming it.
    void publish(const std::string& version, Kind kind, const std::string& package, std::string sha = "",
                 std::optional<std::uint64_t> size = std::nullopt) {
        const std::string name = published_file_name(kind, version);
        if (sha.empty()) sha = crypto::sha256_hex(package);
        std::lock_guard lock(m_mutex);
        m_bodies[CHANNEL_PATH + name] = package;
        json::Value entry = {{"versionedUrl", prefix() + name}, {"sha256", sha},
                             {"size", size ? *size : package.size()}};
        json::Value manifest = {{"version", version}, {"platform", "linux-x86_64"},
                                {"packages", {{std::string(kind_text(kind)), entry}}}};
        m_bodies[CHANNEL_PATH + "latest.json"] = manifest.dump();
    }

    void script(const std::string& path, std::function<void(test::HttpExchange&)> handler) {
        std::lock_guard lock(m_mutex);
        m_scripts[path] = std::move(handler);
    }

    void answer(test::HttpExchange& exchange) {
        std::function<void(test::HttpExchange&)> scripted;
        std::optional<std::string> body;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_scripts.find(exchange.request().path); found != m_scripts.end()) scripted = found->second;
            if (auto found = m_bodies.find(exchange.request().path); found != m_bodies.end()) body = found->second;
        }
        if (scripted) return scripted(exchange);
        if (!body) {
            exchange.respond({404, {}, "not found"});
            return;
        }
        exchange.respond({200, {{"Content-Type", "application/octet-stream"}}, *body});
    }

    fs::path cache() const { return m_dir->path() / "cache"; }
    fs::path folder() const { return update_cache_folder(cache()); }

    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        if (!fs::exists(folder())) return names;
        for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
        return names;
    }

    Result<Download> fetch(Kind kind = Kind::deb, std::string_view expected = "1.4.0") {
        return download(cache(), kind, expected, m_channel);
    }

    std::optional<test::TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    ReleaseChannel m_channel;
    std::string m_package;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
    std::map<std::string, std::function<void(test::HttpExchange&)>> m_scripts;
};

TEST_F(ReleaseServer, AVerifiedDebianPackageIsRecordedInThePrivateCache) {
    auto record = fetch();
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->file_name, "TALIX-OS-1.4.0-amd64.deb");
    EXPECT_EQ(record->size, m_package.size());
    EXPECT_EQ(record->sha256, crypto::sha256_hex(m_package));
    EXPECT_EQ(record->download_id.size(), 36u);

    auto entry = cached(record->download_id);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, folder() / (record->download_id + "-TALIX-OS-1.4.0-amd64.deb"));
    EXPECT_EQ(test::read_text_file(entry->path).value_or(""), m_package);
    struct stat info{};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(entry->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(cache_files().size(), 1u);

    auto progress = read_linux_update_progress(Kind::deb);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->phase, "ready");
    EXPECT_EQ(progress->received, m_package.size());
    EXPECT_EQ(progress->message, "Download verified with SHA-256.");
    ASSERT_TRUE(progress->download.has_value());
    EXPECT_EQ(progress->download->download_id, record->download_id);

    // No authorization and no other header of ours reaches the release host.
    for (const auto& request : m_server->requests()) EXPECT_FALSE(request.header("Authorization").has_value());
}

TEST_F(ReleaseServer, AnAppImageIsMadeExecutableAndAnUpperCaseDigestIsAccepted) {
    const std::string image(70000, 'i');
    std::string upper = crypto::sha256_hex(image);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish("1.4.0", Kind::appimage, image, upper);
    auto record = fetch(Kind::appimage);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->sha256, crypto::sha256_hex(image));
    struct stat info{};
    ASSERT_EQ(::stat(cached(record->download_id)->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ReleaseServer, RefusedTransfersLeaveNoPartFileAndReportTheError) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    };
    const std::string name = CHANNEL_PATH + "TALIX-OS-1.4.0-amd64.deb";
    const std::vector<Case> cases = {
        {"one byte more than the size", [&] { publish("1.4.0", Kind::deb, m_package + "x", crypto::sha256_hex(m_package), m_package.size()); },
         "The downloaded package is larger than expected."},
        {"one byte less than the size", [&] { publish("1.4.0", Kind::deb, m_package, crypto::sha256_hex(m_package), m_package.size() + 1); },
         "The download is incomplete. Try again."},
        {"a wrong digest", [&] { publish("1.4.0", Kind::deb, m_package, std::string(64, '0')); },
         "The downloaded package failed SHA-256 verification. Try again."},
        {"a package that is not there", [&] { script(name, [](test::HttpExchange& e) { e.respond({404, {}, "gone"}); }); },
         "The package download could not be started."},
        {"a redirect to the same file is not followed",
         [&] {
             script(name, [&](test::HttpExchange& e) {
                 e.respond({301, {{"Location", prefix() + "TALIX-OS-1.4.0-amd64.deb"}}, "moved"});
             });
         },
         "The download is incomplete. Try again."},
        {"a connection dropped mid-transfer",
         [&] {
             script(name, [&](test::HttpExchange& e) {
                 e.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_package.size()) + "\r\n\r\n" +
                             m_package.substr(0, 100000));
                 e.reset();
             });
         },
         "The download was interrupted. Try again."},
        {"a manifest that is not there",
         [&] { script(CHANNEL_PATH + "latest.json", [](test::HttpExchange& e) { e.respond({404, {}, "{}"}); }); },
         "The official Linux release could not be loaded."},
        {"a redirected manifest",
         [&] {
             script(CHANNEL_PATH + "latest.json",
                    [](test::HttpExchange& e) { e.respond({301, {{"Location", "/elsewhere.json"}}, "moved"}); });
         },
         "The release details are invalid."},
        {"an oversized manifest",
         [&] {
             script(CHANNEL_PATH + "latest.json",
                    [](test::HttpExchange& e) { e.respond({200, {}, std::string(MAX_MANIFEST_BYTES + 1, ' ')}); });
         },
         "The release details are too large."},
        {"a changed release", [&] { publish("1.5.0", Kind::deb, m_package); },
         "The published release changed. Check again before downloading."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_mutex);
            m_scripts.clear();
        }
        publish("1.4.0", Kind::deb, m_package);
        c.arrange();
        auto record = fetch();
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), c.error);
        EXPECT_TRUE(cache_files().empty());
        auto progress = read_linux_update_progress(Kind::deb);
        ASSERT_TRUE(progress.has_value());
        EXPECT_EQ(progress->phase, "error");
        EXPECT_EQ(progress->received, 0u);
        EXPECT_EQ(progress->total, 0u);
        EXPECT_FALSE(progress->download.has_value());
        EXPECT_EQ(progress->message, c.error);
    }
}

TEST_F(ReleaseServer, A64MiBPackageIsStreamedThroughTheDigest) {
    std::string big(64u * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    publish("1.4.0", Kind::deb, big);
    auto record = fetch();
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->size, big.size());
    EXPECT_EQ(fs::file_size(cached(record->download_id)->path), big.size());
}

TEST_F(ReleaseServer, ACacheFolderThatIsASymbolicLinkIsRefused) {
    fs::create_directories(m_dir->path() / "elsewhere");
    fs::create_directories(cache());
    fs::create_directory_symlink(m_dir->path() / "elsewhere", folder());
    auto record = fetch();
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), "The update cache is invalid.");
    EXPECT_TRUE(fs::is_empty(m_dir->path() / "elsewhere"));
}

TEST_F(ReleaseServer, OfTwoOperationsAtOnceTheSecondIsRefusedAtOnce) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> signalled{false};
    script(CHANNEL_PATH + "TALIX-OS-1.4.0-amd64.deb", [&, released](test::HttpExchange& e) {
        e.begin_chunked(200, {});
        e.send_chunk(m_package.substr(0, 1000));
        if (!signalled.exchange(true)) started.set_value();
        released.wait();
        e.send_chunk(m_package.substr(1000));
        e.end_chunked();
    });
    update(Kind::appimage, "error", 0, 0, std::nullopt, std::string("earlier"));
    auto first = std::async(std::launch::async, [&] {
        auto result = fetch();
        // Never leave the waiting test hanging when the first one fails early.
        if (!signalled.exchange(true)) started.set_value();
        return result;
    });
    started.get_future().wait();
    // The first piece has been sent; wait until the client has taken the
    // answer's headers, which the progress shows.
    for (int i = 0; i < 1000; ++i) {
        auto now = read_linux_update_progress(Kind::deb);
        if (now && now->total == m_package.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto second = fetch(Kind::appimage);
    EXPECT_EQ(second.has_value() ? "accepted" : second.error(), "Another update operation is already running.");
    // The refused one left the appimage progress as it was.
    EXPECT_EQ(read_linux_update_progress(Kind::appimage)->message, "earlier");
    // Progress is readable while the transfer runs.
    auto during = read_linux_update_progress(Kind::deb);
    EXPECT_EQ(during.has_value() ? during->phase : during.error(), "downloading");
    if (during) {
        EXPECT_EQ(during->total, m_package.size());
    }
    release.set_value();
    auto done = first.get();
    ASSERT_TRUE(done.has_value()) << done.error();
}

TEST(LinuxUpdateState, UnknownIdsAndRestartsWithoutAnInstallAreRefused) {
    EXPECT_EQ(cached("00000000-0000-4000-8000-000000000000").error(), "Download and verify the package first.");
    bool revealed = false;
    auto reveal = reveal_linux_update_package("nope", [&](const fs::path&) -> Result<void> {
        revealed = true;
        return {};
    });
    EXPECT_EQ(reveal.error(), "Download and verify the package first.");
    EXPECT_FALSE(revealed);
    bool restarted = false;
    auto restart = restart_after_linux_update("/bin/sh", "/bin/sh", [&] { restarted = true; });
    // Only a confirmed install of this process allows a restart.
    if (!state_unlocked().installed_version) {
        EXPECT_EQ(restart.error(), "No newly installed update has been verified.");
        EXPECT_FALSE(restarted);
    }
}

TEST(LinuxUpdateState, RestartOnlyWhenTheRunningProgramIsTheSystemOne) {
    ASSERT_TRUE(record_installed_version("1.4.0").has_value());
    struct Case {
        const char* name;
        fs::path installed;
        fs::path running;
        const char* error;
    };
    auto dir = test::TempDir::create("restart");
    ASSERT_TRUE(dir.has_value());
    auto program = dir->write_file("talix-os", "x", 0700);
    ASSERT_TRUE(program.has_value());
    fs::create_symlink(*program, dir->path() / "link");
    for (const auto& c : {Case{"same program through a link", dir->path() / "link", *program, nullptr},
                          Case{"a portable copy", *program, "/bin/sh",
                               "The system application was updated. Open TALIX from your application launcher, then "
                               "close this portable or development copy."},
                          Case{"no system program", dir->path() / "missing", *program,
                               "Open the updated TALIX application from your application launcher."}}) {
        SCOPED_TRACE(c.name);
        bool restarted = false;
        auto result = restart_after_linux_update(c.installed, c.running, [&] { restarted = true; });
        EXPECT_EQ(restarted, c.error == nullptr);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(LinuxUpdateState, ANeverTouchedKindIsIdle) {
    auto progress = to_json(Progress{});
    EXPECT_EQ(progress.dump(), R"({"phase":"idle","received":0,"total":0,"download":null,"message":null})");
}

}  // namespace download_test
}  // namespace talix::linux_updates
