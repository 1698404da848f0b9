// TempDir: a fresh private directory under $TMPDIR (or /tmp) that is removed
// with everything in it when the object dies, and free_loopback_port() for
// peers that must be told their port before they start. Any thread; one owner.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace talix::test {

class TempDir {
public:
    // Creates a new directory (mode 0700) named "<prefix>-XXXXXX".
    [[nodiscard]] static Result<TempDir> create(std::string_view prefix = "talix-test");

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    // path() / name, as a string for C APIs and command lines.
    std::string file(std::string_view name) const;

    // Writes a file below the directory (parents created) and returns its path.
    [[nodiscard]] Result<std::filesystem::path> write_file(std::string_view name, std::string_view contents,
                                                           unsigned mode = 0600) const;

    // Removes the tree now; later calls and the destructor do nothing.
    void remove();

private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Reads a whole file; an error sentence names the path.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// A loopback TCP port that was free a moment ago. Another process may take it
// before the caller binds it, so callers that hand the port to a child should
// retry with a new one when the child reports the address in use.
[[nodiscard]] Result<std::uint16_t> free_loopback_port();

// A loopback TCP port held bound but never listening for as long as the object
// lives: a connection to it is refused, and no other test can take it.
class RefusingLoopbackPort {
public:
    [[nodiscard]] static Result<RefusingLoopbackPort> open();
    RefusingLoopbackPort(RefusingLoopbackPort&& other) noexcept;
    RefusingLoopbackPort& operator=(RefusingLoopbackPort&&) = delete;
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    ~RefusingLoopbackPort();

    std::uint16_t port() const { return m_port; }

private:
    RefusingLoopbackPort(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace talix::test
