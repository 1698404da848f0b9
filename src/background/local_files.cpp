#include "background/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/unique_fd.h"

namespace talix::background {

namespace {

std::string write_failure(const std::filesystem::path& path, int error) {
    return "Unable to write local file at " + path.string() + ": " + std::strerror(error);
}

}  // namespace

Result<void> write_local_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail(error.message());
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(write_failure(path, errno));
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(write_failure(path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd.release()) != 0) return fail(write_failure(path, errno));
    return {};
}

}  // namespace talix::background
