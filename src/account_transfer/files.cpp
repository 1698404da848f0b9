#include "account_transfer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "crypto/sha256.h"

namespace talix::account_transfer {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

Result<void> sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(error));
    return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<void> private_file(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return fail(errno_text(errno));
    return {};
}

Result<void> private_directory(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<void> write_private_json(const std::filesystem::path& path, const json::Ordered& value) {
    const std::string text = TRY(json::write_pretty(value));
    std::filesystem::path temporary = path;
    temporary.replace_extension("json.tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return fail(errno_text(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return fail(errno_text(errno));
    }
    TRY(private_file(temporary));
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<void> sync_file(const std::filesystem::path& path) { return sync_path(path, O_RDONLY); }

Result<void> sync_directory(const std::filesystem::path& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

}  // namespace talix::account_transfer
