#include "support/temp_dir.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace talix::test {

Result<TempDir> TempDir::create(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string root = (base != nullptr && *base != '\0') ? base : "/tmp";
    std::string pattern = fmt::format("{}/{}-XXXXXX", root, prefix);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        return fail(fmt::format("could not create a temporary directory under {}: {}", root, std::strerror(errno)));
    }
    return TempDir(std::filesystem::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

std::string TempDir::file(std::string_view name) const { return (m_path / name).string(); }

Result<std::filesystem::path> TempDir::write_file(std::string_view name, std::string_view contents,
                                                  unsigned mode) const {
    std::filesystem::path target = m_path / name;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("could not create {}: {}", target.parent_path().string(), ec.message()));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            return fail(fmt::format("could not write {}: {}", target.string(), std::strerror(saved)));
        }
        done += static_cast<std::size_t>(n);
    }
    // open() applies the umask; the caller asked for this exact mode.
    ::fchmod(fd, mode);
    ::close(fd);
    return target;
}

void TempDir::remove() {
    if (m_path.empty()) return;
    std::error_code ec;
    // A test may leave read-only folders behind (chmod tests); make them
    // writable so removal does not stop halfway.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("could not open {}", path.string()));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Result<std::uint16_t> free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("could not create a socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(fmt::format("could not find a free loopback port: {}", std::strerror(saved)));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

Result<RefusingLoopbackPort> RefusingLoopbackPort::open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("could not create a socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(fmt::format("could not bind a loopback port: {}", std::strerror(saved)));
    }
    return RefusingLoopbackPort(fd, ntohs(addr.sin_port));
}

RefusingLoopbackPort::RefusingLoopbackPort(RefusingLoopbackPort&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port) {}

RefusingLoopbackPort::~RefusingLoopbackPort() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace talix::test
