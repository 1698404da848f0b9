#include "linux_updates/install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "linux_updates/manifest.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/temp_dir.h"

namespace talix::linux_updates {
namespace install_test {

namespace fs = std::filesystem;

TEST(PackageIdentity, AllThreeLinesMustBeThereWhole) {
    struct Case {
        const char* name;
        const char* output;
        bool matches;
    };
    for (const Case& c : {Case{"all three", "Package: talix-os\nVersion: 1.4.0\nArchitecture: amd64\n", true},
                          Case{"carriage returns", "Package: talix-os\r\nVersion: 1.4.0\r\nArchitecture: amd64", true},
                          Case{"a line missing", "Package: talix-os\nVersion: 1.4.0\n", false},
                          Case{"another architecture", "Package: talix-os\nVersion: 1.4.0\nArchitecture: arm64\n", false},
                          Case{"another package", "Package: talix-os-dev\nVersion: 1.4.0\nArchitecture: amd64\n", false},
                          Case{"another version", "Package: talix-os\nVersion: 1.4.01\nArchitecture: amd64\n", false},
                          Case{"empty", "", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(package_identity_matches(c.output, "1.4.0"), c.matches);
    }
}

// The installer as the administrator runs it, without PolicyKit's prompt.
Result<process::ExitStatus> run_as_root(const std::vector<std::string>& args) {
    process::Command command(args.at(0));
    command.args(std::vector<std::string>(args.begin() + 1, args.end()));
    command.set_stdin(process::Stdio::null());
    auto captured = TRY(process::run_captured(command, {}));
    // It prints nothing, whatever happens.
    EXPECT_EQ(captured.stdout_bytes, "");
    EXPECT_EQ(captured.stderr_bytes, "");
    return captured.status;
}

std::vector<std::string> staging_folders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/var/tmp"))
        if (entry.path().filename().string().starts_with("talix-verified-install-"))
            names.push_back(entry.path().string());
    return names;
}

// dpkg's lock, held the way a package manager at work holds it.
class DpkgLock {
public:
    DpkgLock() : m_fd(::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CLOEXEC)) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        m_held = m_fd >= 0 && ::fcntl(m_fd, F_SETLKW, &whole) == 0;
    }
    DpkgLock(const DpkgLock&) = delete;
    DpkgLock& operator=(const DpkgLock&) = delete;
    ~DpkgLock() { release(); }
    [[nodiscard]] bool held() const { return m_held; }
    void release() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_held = false;
    }

private:
    int m_fd;
    bool m_held = false;
};

// Counts the opens of dpkg's lock file from its creation on. A package
// manager that finds the lock held and waits for it opens the file again at
// each try; one that gives up opens it once.
class LockFileOpens {
public:
    LockFileOpens() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        m_watching = m_fd >= 0 && ::inotify_add_watch(m_fd, "/var/lib/dpkg/lock-frontend", IN_OPEN) >= 0;
    }
    LockFileOpens(const LockFileOpens&) = delete;
    LockFileOpens& operator=(const LockFileOpens&) = delete;
    ~LockFileOpens() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] bool watching() const { return m_watching; }
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++m_opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return m_opens;
    }

private:
    int m_fd;
    bool m_watching = false;
    int m_opens = 0;
};

// A talix-os package built with dpkg-deb, recorded as a verified download.
class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("linux-install");
        ASSERT_TRUE(dir.has_value());
        m_dir.emplace(std::move(*dir));
    }

    fs::path build_package(const std::string& version, const std::string& architecture) {
        const auto root = m_dir->path() / ("pkg-" + architecture);
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / "usr/bin");
        EXPECT_TRUE(m_dir->write_file(fs::relative(root / "DEBIAN/control", m_dir->path()).string(),
                                      "Package: talix-os\nVersion: " + version + "\nArchitecture: " + architecture +
                                          "\nMaintainer: Test <test@example.invalid>\nDescription: test package\n",
                                      0644)
                        .has_value());
        EXPECT_TRUE(m_dir->write_file(fs::relative(root / "usr/bin/talix-os", m_dir->path()).string(),
                                      "#!/bin/sh\nexit 0\n", 0755)
                        .has_value());
        fs::permissions(root, fs::perms(0755));
        fs::permissions(root / "DEBIAN", fs::perms(0755));
        const auto deb = m_dir->path() / ("talix-os-" + architecture + ".deb");
        process::Command build("/usr/bin/dpkg-deb");
        build.args({"--root-owner-group", "--build", root.string(), deb.string()});
        auto built = process::run_captured(build, {});
        EXPECT_TRUE(built.has_value() && built->status.success()) << (built ? built->stderr_bytes : built.error());
        return deb;
    }

    Download record(const fs::path& file, Kind kind, const std::string& version) {
        auto bytes = test::read_text_file(file);
        EXPECT_TRUE(bytes.has_value());
        Download d{crypto::Uuid::random_v4().hyphenated(), kind, version, published_file_name(kind, version),
                   bytes ? bytes->size() : 0, crypto::sha256_hex(bytes.value_or(""))};
        EXPECT_TRUE(record_download(Cached{d, file}).has_value());
        return d;
    }

    std::optional<test::TempDir> m_dir;
    int m_runs = 0;
    PrivilegedRunner counting_runner() {
        return [this](const std::vector<std::string>& args) {
            ++m_runs;
            return run_as_root(args);
        };
    }
};

TEST_F(InstallFixture, RefusalsBeforeThePromptNeverRunTheInstaller) {
    const auto deb = build_package("1.4.0", "amd64");
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // returns the download id
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an AppImage", [&] { return record(deb, Kind::appimage, "1.4.0").download_id; },
         "AppImage is portable. Open its folder and launch it directly."},
        {"a file deleted after the download",
         [&] {
             auto copy = m_dir->path() / "gone.deb";
             fs::copy_file(deb, copy);
             auto id = record(copy, Kind::deb, "1.4.0").download_id;
             fs::remove(copy);
             return id;
         },
         "The downloaded package is missing. Download it again."},
        {"a file replaced by a symbolic link",
         [&] {
             auto copy = m_dir->path() / "linked.deb";
             fs::copy_file(deb, copy);
             auto id = record(copy, Kind::deb, "1.4.0").download_id;
             fs::remove(copy);
             fs::create_symlink(deb, copy);
             return id;
         },
         "The downloaded package is invalid."},
        {"a file changed in place",
         [&] {
             auto copy = m_dir->path() / "changed.deb";
             fs::copy_file(deb, copy);
             auto id = record(copy, Kind::deb, "1.4.0").download_id;
             auto bytes = *test::read_text_file(copy);
             bytes[bytes.size() / 2] ^= 1;
             EXPECT_TRUE(m_dir->write_file("changed.deb", bytes).has_value());
             return id;
         },
         "The downloaded package failed SHA-256 verification. Try again."},
        {"another architecture", [&] { return record(build_package("1.4.0", "arm64"), Kind::deb, "1.4.0").download_id; },
         "The package identity does not match this update."},
        {"another version", [&] { return record(deb, Kind::deb, "1.4.1").download_id; },
         "The package identity does not match this update."},
        {"an id never downloaded", [] { return std::string("00000000-0000-4000-8000-000000000000"); },
         "Download and verify the package first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update(Kind::appimage, "ready", 1, 1, std::nullopt, std::string("kept"));
        auto id = c.arrange();
        auto result = install(id, counting_runner());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(m_runs, 0);
        EXPECT_EQ(read_linux_update_progress(Kind::appimage)->message, "kept");
    }
    EXPECT_EQ(read_linux_update_progress(Kind::deb)->phase, "error");
}

TEST_F(InstallFixture, TheInstallerRefusesBadArgumentsThenInstallsAVerifiedPackage) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as the administrator";
    const auto deb = build_package("1.4.0", "amd64");
    const auto bytes = *test::read_text_file(deb);
    const std::string size = std::to_string(bytes.size());
    const std::string sha = crypto::sha256_hex(bytes);
    const auto before = staging_folders();
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    for (const auto& c : {Case{"three arguments", {deb.string(), size, sha}},
                          Case{"five arguments", {deb.string(), size, sha, "1.4.0", "x"}},
                          Case{"size 0", {deb.string(), "0", sha, "1.4.0"}},
                          Case{"size past 512 MiB", {deb.string(), "536870913", sha, "1.4.0"}},
                          Case{"a wrong digest", {deb.string(), size, std::string(64, '0'), "1.4.0"}},
                          Case{"one byte short", {deb.string(), std::to_string(bytes.size() - 1), sha, "1.4.0"}},
                          Case{"another version", {deb.string(), size, sha, "9.9.9"}},
                          Case{"a symbolic link", {(m_dir->path() / "link.deb").string(), size, sha, "1.4.0"}}}) {
        SCOPED_TRACE(c.name);
        if (!fs::is_symlink(m_dir->path() / "link.deb")) fs::create_symlink(deb, m_dir->path() / "link.deb");
        std::vector<std::string> args{"/usr/bin/python3", "-I", "-c", std::string(installer_program())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto status = run_as_root(args);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code(), 1);
        EXPECT_EQ(staging_folders(), before);
    }
    EXPECT_FALSE(fs::exists(INSTALLED_PROGRAM));

    // Then the real install, in the same test: both use the shared /var/tmp,
    // so they must not run side by side.
    auto query = process::run_captured(process::Command("/usr/bin/dpkg-query").args({"-W", "talix-os"}), {});
    if (query && query->status.success()) GTEST_SKIP() << "a talix-os package is installed on this machine";
    auto d = record(deb, Kind::deb, "1.4.0");
    // Another package manager is at work when the install starts: the
    // install waits for its lock rather than failing.
    DpkgLock busy;
    ASSERT_TRUE(busy.held());
    LockFileOpens opens;
    ASSERT_TRUE(opens.watching());
    auto installing = std::async(std::launch::async, [&] { return install(d.download_id, counting_runner()); });
    bool waited = false;
    for (int i = 0; i < 6000 && !waited; ++i) {
        if (installing.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
        waited = opens.count() >= 2;
    }
    busy.release();
    auto result = installing.get();
    // Removed whatever the outcome, so the machine keeps no test package;
    // apt-get waits for the lock like the installer, dpkg alone would not.
    auto purge = process::run_captured(process::Command("/usr/bin/apt-get")
                                           .args({"purge", "--yes", "-o", "DPkg::Lock::Timeout=120", "talix-os"})
                                           .set_stdin(process::Stdio::null()),
                                       {});
    EXPECT_TRUE(waited) << "the installer did not wait for the lock";
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->version, "1.4.0");
    EXPECT_TRUE(result->restart_required);
    EXPECT_EQ(m_runs, 1);
    EXPECT_EQ(staging_folders(), before);
    auto progress = read_linux_update_progress(Kind::deb);
    EXPECT_EQ(progress->phase, "installed");
    EXPECT_EQ(progress->message, "Update installed. Restart TALIX when your current work is saved.");
    EXPECT_TRUE(purge.has_value() && purge->status.success());
    EXPECT_EQ(state_unlocked().installed_version, "1.4.0");
}

}  // namespace install_test
}  // namespace talix::linux_updates
