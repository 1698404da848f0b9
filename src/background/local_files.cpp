#include "background/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/unicode.h"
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

Result<std::filesystem::path> expand_user_path(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return fail("Choose an Obsidian vault path.");
    if (trimmed != "~" && !trimmed.starts_with("~/") && !trimmed.starts_with("~\\")) return std::filesystem::path(trimmed);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("Unable to resolve home directory");
    const std::size_t rest = trimmed.find_first_not_of("~/\\");
    if (rest == std::string_view::npos) return std::filesystem::path(home);
    return std::filesystem::path(home) / trimmed.substr(rest);
}

}  // namespace talix::background
