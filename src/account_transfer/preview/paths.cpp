#include "account_transfer/preview/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/unique_fd.h"

namespace talix::account_transfer::preview {
namespace {

namespace fs = std::filesystem;

constexpr int READ_ONLY_BUSY_MS = 5000;
constexpr std::array<char, 16> SQLITE_SIGNATURE{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

Error os_failure(int error) { return fail(files::describe_os_error(error)); }

// lstat; -1 with errno on failure.
int lstat_of(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info); }

Result<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return os_failure(ec.value());
    return canonical;
}

bool is_candidate_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot + 1);
    return extension == "sqlite3" || extension == "sqlite" || extension == "db";
}

// Folders of the workspace that hold copies of its own databases: counting
// them would count the same account data twice, and an older schema kept in
// a backup would block every transfer for good.
bool is_workspace_copy_folder(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (parts.size() != 2) return false;
    if (parts[0] == "system" && parts[1] == "legacy-backups") return true;
    if (parts[0] == "account-transfers" && parts[1] == "snapshots") return true;
    return parts[0] == "backups" && parts[1].starts_with("start-fresh-");
}

Result<bool> has_sqlite_signature(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return os_failure(errno);
    std::array<char, 16> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a read failure or a short file skips it
        got += static_cast<std::size_t>(n);
    }
    return head == SQLITE_SIGNATURE;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<void> scan_folder(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out) {
    struct stat info{};
    if (lstat_of(folder, info) != 0) {
        if (errno == ENOENT) return {};
        return os_failure(errno);
    }
    if (S_ISLNK(info.st_mode)) return fail(std::string(ROOT_IS_SYMLINK));
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return os_failure(errno);
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return os_failure(errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const fs::path path = folder / std::string(name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat entry_info{};
            if (lstat_of(path, entry_info) != 0) return os_failure(errno);
            type = S_ISLNK(entry_info.st_mode)   ? DT_LNK
                   : S_ISREG(entry_info.st_mode) ? DT_REG
                   : S_ISDIR(entry_info.st_mode) ? DT_DIR
                                                 : DT_FIFO;
        }
        if (type == DT_LNK) return fail(std::string(SYMLINKED_DATABASE));
        if (type == DT_REG && is_candidate_name(name)) {
            if (TRY(has_sqlite_signature(path))) out.push_back(path);
        } else if (type == DT_DIR) {
            if (is_workspace_copy_folder(path.lexically_relative(root))) continue;
            TRY(scan_folder(root, path, out));
        }
    }
    return {};
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

bool is_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator of the root is an empty last component.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

Result<void> validate_root(const fs::path& containment_root, const fs::path& profile_root) {
    struct stat info{};
    if (lstat_of(profile_root, info) != 0) {
        if (errno == ENOENT) return {};
        return os_failure(errno);
    }
    if (S_ISLNK(info.st_mode)) return fail(std::string(ROOT_IS_SYMLINK));
    const fs::path canonical = TRY(canonical_of(profile_root));
    if (!is_inside(containment_root, canonical)) return fail(std::string(ROOT_OUTSIDE));
    return {};
}

Result<void> sqlite_paths(const fs::path& folder, std::vector<fs::path>& out) {
    return scan_folder(folder, folder, out);
}

Result<void> validate_database_path(const fs::path& containment_root, const fs::path& profile_root,
                                    const fs::path& database) {
    TRY(validate_root(containment_root, profile_root));
    auto r = profile_root.begin();
    auto d = database.begin();
    for (; r != profile_root.end(); ++r, ++d) {
        if (r->empty() && std::next(r) == profile_root.end()) break;
        if (d == database.end() || *r != *d) return fail(std::string(DATABASE_OUTSIDE_ROOT));
    }
    fs::path so_far = profile_root;
    for (; d != database.end(); ++d) {
        if (d->empty()) continue;
        so_far /= *d;
        struct stat info{};
        if (lstat_of(so_far, info) != 0) return os_failure(errno);
        if (S_ISLNK(info.st_mode)) return fail(std::string(SYMLINKED_DATABASE));
    }
    const fs::path canonical = TRY(canonical_of(database));
    if (!is_inside(containment_root, canonical)) return fail(std::string(DATABASE_OUTSIDE));
    return {};
}

Result<std::string> read_only_uri(const fs::path& canonical) {
    const std::string& text = canonical.native();
    if (!canonical.is_absolute() || text.find('\0') != std::string::npos) return fail(std::string(INVALID_SQLITE_PATH));
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(HEX[byte >> 4]);
            uri.push_back(HEX[byte & 0x0f]);
        }
    }
    uri += "?mode=ro";
    return uri;
}

Result<storage::Connection> open_read_only(const fs::path& database) {
    const fs::path canonical = TRY(canonical_of(database));
    const std::string uri = TRY(read_only_uri(canonical));
    auto connection = TRY(storage::Connection::open(uri, {.mode = storage::OpenMode::ReadOnly, .uri = true}));
    TRY(connection.set_busy_timeout(READ_ONLY_BUSY_MS));
    return connection;
}

}  // namespace talix::account_transfer::preview
