#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace talix::test {
namespace {

constexpr const char* FILLER = ".small-disk-filler";

std::string os_text(int error) { return std::strerror(error); }

Result<void> private_mounts() {
    static const Result<void> made = []() -> Result<void> {
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS): " + os_text(errno));
        // Mounts made here must not reach the namespace we came from.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("making / private: " + os_text(errno));
        return {};
    }();
    return made;
}

}  // namespace

bool SmallDisk::available() { return ::geteuid() == 0 && private_mounts().has_value(); }

Result<SmallDisk> SmallDisk::mount(std::uint64_t megabytes) {
    TRY(private_mounts());
    std::string pattern = (std::filesystem::temp_directory_path() / "talix-small-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp: " + os_text(errno));
    const std::string options = fmt::format("size={}m,mode=0700", megabytes);
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        ::rmdir(pattern.c_str());
        return fail("mounting a tmpfs: " + os_text(error));
    }
    return SmallDisk(pattern);
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

SmallDisk::~SmallDisk() {
    if (m_path.empty()) return;
    ::umount2(m_path.c_str(), MNT_DETACH);
    ::rmdir(m_path.c_str());
}

Result<void> SmallDisk::fill() {
    const std::string filler = (m_path / FILLER).string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail("opening the filler: " + os_text(errno));
    const std::vector<char> block(64 * 1024, 'x');
    int error = 0;
    for (;;) {
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A short write is the last part that fitted; the next one fails.
    }
    // Single bytes, so the last partial block is taken too.
    while (error == ENOSPC && ::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    if (error != ENOSPC) return fail("filling the disk stopped on " + os_text(error));
    return {};
}

Result<void> SmallDisk::release() {
    if (::unlink((m_path / FILLER).c_str()) != 0 && errno != ENOENT) return fail("removing the filler: " + os_text(errno));
    return {};
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs info {};
    if (::statvfs(m_path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

BlockTaker::BlockTaker(const SmallDisk& disk) : m_file(disk.path() / ".block-taker") {
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    m_thread = std::jthread([this, fd](std::stop_token stop) {
        const std::vector<char> block(4096, 't');
        while (!stop.stop_requested()) {
            // One block at a time, at once again after a refusal: whatever
            // comes free is taken within microseconds.
            if (::write(fd, block.data(), block.size()) > 0)
                m_taken.fetch_add(1);
            else
                std::this_thread::yield();
        }
        ::close(fd);
    });
}

void BlockTaker::stop() {
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    if (!m_file.empty()) ::unlink(m_file.c_str());
}

}  // namespace talix::test
