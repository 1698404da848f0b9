// A small tmpfs mounted over a test's folder for the life of the object, so
// that a test can fill the disk under a running program and free it again.
// Mounting needs root (the test is skipped without it); unmounted lazily on
// destruction. Test thread.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace talix::velmarr::test {

class SmallDisk {
public:
    // None with the reason when the folder cannot be mounted over.
    static std::pair<std::optional<SmallDisk>, std::string> mount(const std::filesystem::path& folder,
                                                                 std::size_t bytes) {
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return {std::nullopt, std::string("cannot mount a tmpfs: ") + std::strerror(errno)};
        }
        return {SmallDisk(folder), ""};
    }

    SmallDisk(SmallDisk&& other) noexcept : m_folder(std::exchange(other.m_folder, {})) {}
    SmallDisk& operator=(SmallDisk&&) = delete;
    ~SmallDisk() {
        if (!m_folder.empty()) ::umount2(m_folder.c_str(), MNT_DETACH);
    }

    // Writes one file until the disk refuses another byte.
    void fill() {
        const int fd = ::open(fill_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const char block[4096] = {};
        for (std::size_t size = sizeof block; size > 0;) {
            if (::write(fd, block, size) < 0) {
                if (errno != ENOSPC) break;
                size /= 2;
            }
        }
        ::close(fd);
    }
    void free() {
        std::error_code ignored;
        std::filesystem::remove(fill_path(), ignored);
    }

private:
    explicit SmallDisk(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    std::filesystem::path fill_path() const { return m_folder / ".fill"; }
    std::filesystem::path m_folder;
};

}  // namespace talix::velmarr::test
