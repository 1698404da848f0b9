#include "velmarr/state/project_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/unicode.h"
#include "base/unique_fd.h"

namespace talix::velmarr {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

// Whether `inner`'s components begin with all of `root`'s.
bool lies_inside(const fs::path& root, const fs::path& inner) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        // A trailing separator gives an empty last component; it matches.
        if (r->empty() && std::next(r) == root.end()) break;
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

}  // namespace

Result<fs::path> validate_project_path(std::string_view path) {
    std::string expanded(path);
    if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
        const auto home = home_folder();
        if (!home) return fail("Velmarr could not resolve the home directory.");
        expanded = path == "~" ? home->string() : (*home / std::string(path.substr(2))).string();
    }
    std::error_code error;
    const fs::path canonical = expanded.empty() ? fs::path() : fs::canonical(expanded, error);
    if (expanded.empty() || error) return fail("Velmarr project path does not exist: " + expanded);
    if (!fs::is_directory(canonical, error)) {
        return fail("Velmarr project path is not a directory: " + canonical.string());
    }
    return canonical;
}

std::optional<std::string> read_project_file(const fs::path& project_root, std::string_view requested) {
    const fs::path asked(requested);
    const fs::path candidate = asked.is_absolute() ? asked : project_root / asked;
    if (!candidate.has_parent_path()) return std::nullopt;
    const fs::path last = candidate.filename();
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    std::error_code error;
    const fs::path parent = fs::canonical(candidate.parent_path(), error);
    if (error || !lies_inside(project_root, parent)) return std::nullopt;
    const fs::path file = parent / last;
    const fs::path target = fs::canonical(file, error);
    if (error || !lies_inside(project_root, target)) return std::nullopt;
    // Opened at the resolved path and checked on the descriptor, so what is
    // read is the regular file that was checked.
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::size_t>(info.st_size) > PROJECT_FILE_LIMIT) return std::nullopt;
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // A file that grew past the limit while it was read is refused too.
    if (have > PROJECT_FILE_LIMIT) return std::nullopt;
    text.resize(have);
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace talix::velmarr
