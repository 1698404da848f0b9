// SmallDisk: a tmpfs of a few megabytes mounted on a fresh folder, inside a
// mount namespace private to this test process (so nothing outside it sees
// the mount, and it goes when the process ends), with a filler file that
// takes every free block and gives them back. Needs root (CAP_SYS_ADMIN);
// available() says whether this machine allows it. One owner, one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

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

// Another program writing to the same disk: a thread that takes every block
// that comes free on it (a file the code under test shortens gives its
// blocks up to it, not back to that code), until stopped, which deletes what
// it took. One owner.
class BlockTaker {
public:
    explicit BlockTaker(const SmallDisk& disk);
    BlockTaker(const BlockTaker&) = delete;
    BlockTaker& operator=(const BlockTaker&) = delete;
    ~BlockTaker() { stop(); }

    // Ends the thread and gives back every block it took.
    void stop();
    // Blocks taken so far.
    std::uint64_t taken() const { return m_taken.load(); }

private:
    std::filesystem::path m_file;
    std::atomic<std::uint64_t> m_taken{0};
    std::jthread m_thread;
};

}  // namespace talix::test
