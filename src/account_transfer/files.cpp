#include "account_transfer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"

namespace talix::account_transfer {

namespace {

Error os_failure(int error) { return fail(files::describe_os_error(error)); }

Error os_failure(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_failure(ec.value());
    return fail(ec.message());
}

Result<void> sync_path(const std::filesystem::path& path, int flags) {
    const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    return {};
}

Result<void> write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<void> private_file(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return os_failure(errno);
    return {};
}

Result<void> private_directory(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return os_failure(ec);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return os_failure(ec);
    return {};
}

// The staged text is flushed before the rename and the folder after it, so a
// crash leaves either the old document or the whole new one on disk, never a
// renamed empty file.
Result<void> write_private_json(const std::filesystem::path& path, const json::Ordered& value) {
    const std::string text = TRY(json::write_pretty(value));
    std::filesystem::path temporary = path;
    temporary.replace_extension("json.tmp");
    {
        const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return os_failure(errno);
        TRY(write_whole(fd.get(), text));
        if (::fchmod(fd.get(), 0600) != 0) return os_failure(errno);
        if (TALIX_FAILPOINT_FAILS("transfer.json.flush") || ::fsync(fd.get()) != 0) return os_failure(errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) return os_failure(errno);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (TALIX_FAILPOINT_FAILS("transfer.json.folder_flush")) return os_failure(errno);
    return sync_directory(folder);
}

Result<void> sync_file(const std::filesystem::path& path) { return sync_path(path, O_RDONLY); }

Result<void> sync_directory(const std::filesystem::path& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

}  // namespace talix::account_transfer
