// A file that the program may not delete, standing for any file a removal
// meets that it cannot delete (owned elsewhere, on a read-only mount): the
// file system's immutable flag, which even root must clear first. Needs the
// right to set it (CAP_LINUX_IMMUTABLE) and a file system that keeps it;
// make() says when either is missing. Header only.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/result.h"

namespace talix::test {

// The flag is cleared by release() or the destructor, so a temporary folder
// holding the file can still be deleted.
class UndeletableFile {
public:
    [[nodiscard]] static Result<UndeletableFile> make(const std::filesystem::path& path) {
        TRY(files::ensure_private_dir(path.parent_path()));
        TRY(files::atomic_write(path, "kept by the file system", 0600));
        UndeletableFile out(path);
        TRY(out.set(true));
        out.m_set = true;
        return out;
    }
    UndeletableFile(UndeletableFile&& other) noexcept
        : m_path(std::move(other.m_path)), m_moved(std::move(other.m_moved)), m_set(other.m_set) {
        other.m_set = false;
    }
    UndeletableFile& operator=(UndeletableFile&&) = delete;
    ~UndeletableFile() { (void)release(); }

    // Where the file is once its folder is renamed (the flag goes with the
    // file): release() finds it there, also when a test stops early.
    void may_move_to(std::filesystem::path path) { m_moved = std::move(path); }

    [[nodiscard]] Result<void> release() {
        if (!m_set) return {};
        m_set = false;
        std::error_code ec;
        if (!m_moved.empty() && !std::filesystem::exists(std::filesystem::symlink_status(m_path, ec)))
            m_path = m_moved;
        return set(false);
    }

private:
    explicit UndeletableFile(std::filesystem::path path) : m_path(std::move(path)) {}

    Result<void> set(bool immutable) {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
        int flags = 0;
        int done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        if (done == 0) {
            flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        const int err = errno;
        ::close(fd);
        if (done != 0) return fail(std::string("the immutable flag: ") + std::strerror(err));
        return {};
    }

    std::filesystem::path m_path;
    std::filesystem::path m_moved;
    bool m_set = false;
};

}  // namespace talix::test
