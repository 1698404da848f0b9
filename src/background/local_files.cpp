#include "background/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// The process's file mode creation mask, read without changing it (umask()
// would, for a moment, for every thread).
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

}  // namespace

Result<void> write_local_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail(error.message());
    }
    // The new content goes to a temporary file beside the target, reaches
    // the disk and then replaces the target in one rename, so a crash or a
    // full disk mid-write leaves the old content whole.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + path.filename().string() + ".talix-write-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return fail(write_failure(path, errno));
    const auto give_up = [&](int error) {
        ::unlink(temporary.c_str());
        return fail(write_failure(path, error));
    };
    // The mode a plain create would have given, or the replaced file's own.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd.get(), mode) != 0) return give_up(errno);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0) return give_up(errno);
    if (::close(fd.release()) != 0) return give_up(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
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
