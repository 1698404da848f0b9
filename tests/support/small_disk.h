// SmallDisk: a tmpfs of a few megabytes mounted on a fresh folder, inside a
// mount namespace private to this test process (so nothing outside it sees
// the mount, and it goes when the process ends), with a filler file that
// takes every free block and gives them back. Needs root (CAP_SYS_ADMIN);
// available() says whether this machine allows it. One owner, one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace talix::test {

class SmallDisk {
public:
    // Whether a private mount namespace and a tmpfs can be made here.
    static bool available();

    // Moves this process into a mount namespace of its own (once per
    // process) and mounts a tmpfs of `megabytes` on a new folder.
    [[nodiscard]] static Result<SmallDisk> mount(std::uint64_t megabytes);

    SmallDisk(SmallDisk&& other) noexcept;
    SmallDisk& operator=(SmallDisk&&) = delete;
    SmallDisk(const SmallDisk&) = delete;
    ~SmallDisk();

    const std::filesystem::path& path() const { return m_path; }

    // Writes the filler until the disk answers "No space left on device";
    // every free block is then taken.
    [[nodiscard]] Result<void> fill();
    // Removes the filler, giving its space back.
    [[nodiscard]] Result<void> release();
    // Free bytes for an unprivileged writer right now.
    std::uint64_t free_bytes() const;

private:
    explicit SmallDisk(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

}  // namespace talix::test
