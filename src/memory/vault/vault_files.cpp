#include "memory/vault/vault_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace talix::memory::vault {

namespace fs = std::filesystem;

namespace {

// realpath(3): every symbolic link followed; none when any part is missing.
std::optional<fs::path> resolved(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return fs::path(real.get());
}

}  // namespace

Result<fs::path> real_vault_root(std::string_view root) {
    auto real = resolved(fs::path(std::string(root)));
    if (!real) return fail("Memory vault does not exist: " + std::string(root));
    return std::move(*real);
}

bool lies_within(const fs::path& path, const fs::path& root) {
    const std::string& p = path.native();
    std::string r = root.native();
    if (p == r) return true;
    if (!r.ends_with('/')) r.push_back('/');
    return p.starts_with(r);
}

Result<fs::path> confined_note_path(const fs::path& real_root, std::string_view path) {
    fs::path existing = fs::path(std::string(path)).lexically_normal();
    std::vector<fs::path> missing;
    for (;;) {
        struct stat info {};
        if (::lstat(existing.c_str(), &info) == 0) break;
        // Anything but "not there" (a file used as a folder, no permission)
        // leaves nothing we could safely resolve.
        if (errno != ENOENT || !existing.has_relative_path()) return fail(std::string(OUTSIDE_ROOT));
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    auto real = resolved(existing);
    if (!real) return fail(std::string(OUTSIDE_ROOT));
    fs::path out = std::move(*real);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    if (!lies_within(out, real_root)) return fail(std::string(OUTSIDE_ROOT));
    return out;
}

Result<std::string> read_regular_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    const auto too_large = [] { return fail("the note is larger than the 16 MiB limit for memory notes"); };
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_NOTE_BYTES) return too_large();
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > MAX_NOTE_BYTES) return too_large();
    }
    return content;
}

Result<void> save_note_file(const fs::path& real_path, std::string_view shown_path, std::string_view content) {
    const auto write_failure = [&](std::string_view reason) {
        return fail("Unable to write local file at " + std::string(shown_path) + ": " + std::string(reason));
    };
    std::error_code ec;
    fs::create_directories(real_path.parent_path(), ec);
    if (ec) return fail(ec.message());

    mode_t mode = NEW_NOTE_MODE;
    struct stat info {};
    if (::stat(real_path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return write_failure("not a regular file");
        mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return write_failure(std::strerror(errno));
    }

    TALIX_FAILPOINT("memory_vault.save.before_replace");
    auto replaced = files::atomic_replace(real_path, content, mode);
    if (!replaced) return write_failure(files::describe_os_error(replaced.error().error));
    TALIX_FAILPOINT("memory_vault.save.replaced");
    return {};
}

}  // namespace talix::memory::vault
