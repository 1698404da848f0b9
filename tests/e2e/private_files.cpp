#include "e2e/private_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace talix::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::vector<fs::path> entries_below(const fs::path& root) {
    std::vector<fs::path> found{root};
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path());
    return found;
}

}  // namespace

std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> found;
    for (const fs::path& path : entries_below(root)) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        if ((info.st_mode & 077) != 0) found.push_back(fmt::format("{} {:o}", path.string(), info.st_mode & 07777));
    }
    return found;
}

Result<std::vector<std::string>> readable_by_another_user(const fs::path& root) {
    const std::vector<fs::path> paths = entries_below(root);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
    const pid_t child = ::fork();
    if (child < 0) return fail("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        // Only system calls from here on: this process was forked from a
        // threaded one.
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
        for (std::uint32_t i = 0; i < paths.size(); ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            ::close(fd);
            if (::write(pipe_fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<std::string> readable;
    std::uint32_t index = 0;
    while (::read(pipe_fds[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index))
        if (index < paths.size()) readable.push_back(paths[index].string());
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return fail("waitpid: " + std::string(std::strerror(errno)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("the child as uid {} ended with status {}", NOBODY, status));
    return readable;
}

}  // namespace talix::e2e
