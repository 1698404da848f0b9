#include "runtime_permissions/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"

namespace talix::runtime_permissions {
namespace {

std::mutex g_hook_mutex;
std::function<void()> g_test_hook;

void run_test_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_test_hook;
    }
    if (hook) hook();
}

// Both none, or both present and byte-equal.
bool same_content(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

RuntimePermissionRead unavailable_read(std::string_view runtime, const std::filesystem::path& path,
                                       std::string detail) {
    return RuntimePermissionRead{std::string(runtime), path, std::move(detail), std::nullopt, true};
}

Result<std::optional<std::string>> read_config_bytes(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // An empty path names nothing either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return fail(fmt::format("Runtime configuration metadata could not be read: {}", files::os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return fail("Runtime configuration is a symbolic link; TALIX OS refuses to replace it.");
    if (!S_ISREG(st.st_mode)) return fail("Runtime configuration path is not a regular file.");
    // The open refuses a link or a non-regular file put in place after the
    // look above (O_NOFOLLOW, then fstat on the descriptor).
    auto bytes = files::read_file_trusted(path, MAX_CONFIG_BYTES);
    if (!bytes) return fail(fmt::format("Runtime configuration could not be read: {}", bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> create_private_directory(const std::filesystem::path& folder) {
    struct stat st {};
    const bool existed = ::stat(folder.c_str(), &st) == 0;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Runtime configuration directory could not be created: {}", ec.message()));
    if (::stat(folder.c_str(), &st) != 0)
        return fail(fmt::format("Runtime configuration directory metadata could not be read: {}",
                                files::os_error_text(errno)));
    if (existed) return {};
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("Runtime configuration directory could not be made private: {}",
                                files::os_error_text(errno)));
    return {};
}

Result<void> sync_directory(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail(files::os_error_text(errno));
    return {};
}

std::string staging_file_name(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name)) name = "runtime-permissions";
    return fmt::format(".{}.talix-{}.tmp", name, crypto::Uuid::random_v4().hyphenated());
}

bool is_staging_file_name(std::string_view file_name) {
    constexpr std::string_view INFIX = ".talix-";
    constexpr std::string_view SUFFIX = ".tmp";
    constexpr std::size_t UUID_CHARS = 36;
    if (!file_name.starts_with('.') || !file_name.ends_with(SUFFIX)) return false;
    if (file_name.size() < 2 + INFIX.size() + UUID_CHARS + SUFFIX.size()) return false;
    const std::string_view uuid = file_name.substr(file_name.size() - SUFFIX.size() - UUID_CHARS, UUID_CHARS);
    if (file_name.substr(file_name.size() - SUFFIX.size() - UUID_CHARS - INFIX.size(), INFIX.size()) != INFIX)
        return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::vector<std::filesystem::path> remove_stale_staging_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return removed;
    const uid_t user = ::geteuid();
    for (const auto& entry : entries) {
        if (!is_staging_file_name(entry.path().filename().native())) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user) continue;
        if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path());
    }
    return removed;
}

Result<void> atomic_config_write(const std::filesystem::path& path, std::string_view bytes,
                                 const std::optional<std::string>& expected) {
    const auto parent = path.parent_path();
    if (parent.empty() || !path.has_filename()) return fail("Runtime configuration path has no parent directory.");
    TRY(create_private_directory(parent));

    auto current = TRY(read_config_bytes(path));
    if (!same_content(current, expected))
        return fail("Runtime configuration changed after it was read; no bytes were replaced.");
    if (current && *current == bytes) return {};

    const auto staging = parent / staging_file_name(path);
    auto stage = [&]() -> Result<void> {
        UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(fmt::format("Runtime configuration staging failed: {}", files::os_error_text(errno)));
        if (const int err = write_all(fd.get(), bytes))
            return fail(fmt::format("Runtime configuration staging failed: {}", files::os_error_text(err)));
        if (::fsync(fd.get()) != 0)
            return fail(fmt::format("Runtime configuration staging failed: {}", files::os_error_text(errno)));
        if (::close(fd.release()) != 0)
            return fail(fmt::format("Runtime configuration staging failed: {}", files::os_error_text(errno)));

        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && ::chmod(staging.c_str(), st.st_mode & 07777) != 0)
            return fail(fmt::format("Runtime configuration permissions could not be preserved: {}",
                                    files::os_error_text(errno)));

        run_test_hook();
        auto again = TRY(read_config_bytes(path));
        if (!same_content(again, expected))
            return fail("Runtime configuration changed while the replacement was staged; no bytes were replaced.");

        TALIX_FAILPOINT("runtime_permissions.staged");
        if (::rename(staging.c_str(), path.c_str()) != 0)
            return fail(fmt::format("Runtime configuration atomic replacement failed: {}",
                                    files::os_error_text(errno)));
        TALIX_FAILPOINT("runtime_permissions.renamed");
        if (auto synced = sync_directory(parent); !synced)
            return fail(fmt::format("Runtime configuration directory sync failed: {}", synced.error()));
        return {};
    };
    auto staged = stage();
    if (!staged) ::unlink(staging.c_str());
    return staged;
}

PoisonableMutex& write_lock() {
    static PoisonableMutex lock;
    return lock;
}

void set_config_write_test_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_test_hook = std::move(hook);
}

}  // namespace talix::runtime_permissions
