// The start-up sweep of the blob store's temporary files: the staging files
// of chunk writes and assemblies that a crash cut off.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "artifacts/file_primitives.h"
#include "artifacts/record.h"
#include "base/unique_fd.h"

namespace talix::artifacts {

namespace fs = std::filesystem;

namespace {

bool lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The lower-case hyphenated text create_locked_temporary puts in a name.
bool uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !lower_hex(text.substr(i, 1))) return false;
    }
    return true;
}

// ".content-<uuid>.tmp"
bool content_temporary(std::string_view name) {
    constexpr std::string_view prefix = ".content-";
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    return uuid_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// ".<digits>.chunk.<uuid>.tmp", the staging name of a chunk file.
bool chunk_temporary(std::string_view name) {
    constexpr std::string_view middle = ".chunk.";
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(".") || !name.ends_with(suffix)) return false;
    const auto at = name.find(middle);
    if (at == std::string_view::npos || at < 2) return false;
    const std::string_view digits = name.substr(1, at - 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::size_t uuid_start = at + middle.size();
    if (uuid_start + suffix.size() > name.size()) return false;
    return uuid_text(name.substr(uuid_start, name.size() - uuid_start - suffix.size()));
}

class Sweep {
public:
    std::size_t removed = 0;

    // The names in the folder `dir_fd` (which this call owns), each with the
    // folder's descriptor, until the walk's bound is spent.
    template <class F>
    void each_entry(int dir_fd, F&& visit) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
        if (!dir) {
            ::close(dir_fd);
            return;
        }
        for (const dirent* entry; (entry = ::readdir(dir.get())) != nullptr;) {
            if (++m_seen > BLOB_SWEEP_LIMIT) return;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            visit(::dirfd(dir.get()), name);
        }
    }

    // A child folder opened without following a link; -1 when it is not one.
    static int open_folder(int parent, std::string_view name) {
        return ::openat(parent, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // Removes one temporary file unless a live write holds its lock.
    void remove_temporary(int dir_fd, std::string_view name) {
        const std::string file(name);
        UniqueFd fd(::openat(dir_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // another process is writing it
        struct stat named {};
        if (::fstatat(dir_fd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            return;
        }
        if (::unlinkat(dir_fd, file.c_str(), 0) == 0) ++removed;
    }

    void sweep_blob(int blob_fd) {
        each_entry(blob_fd, [&](int dir, std::string_view name) {
            if (content_temporary(name)) {
                remove_temporary(dir, name);
            } else if (name == "chunks") {
                const int chunks = open_folder(dir, name);
                if (chunks < 0) return;
                each_entry(chunks, [&](int chunk_dir, std::string_view chunk) {
                    if (chunk_temporary(chunk)) remove_temporary(chunk_dir, chunk);
                });
            }
        });
    }

private:
    std::size_t m_seen = 0;
};

}  // namespace

std::size_t sweep_blob_temporary_files(const fs::path& blob_root) {
    const int root = ::open(blob_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return 0;
    Sweep sweep;
    sweep.each_entry(root, [&](int root_dir, std::string_view owner) {
        if (!validate_account_ref(owner)) return;
        const int owner_fd = Sweep::open_folder(root_dir, owner);
        if (owner_fd < 0) return;
        sweep.each_entry(owner_fd, [&](int owner_dir, std::string_view blob) {
            if (blob.size() != 64 || !lower_hex(blob)) return;
            const int blob_fd = Sweep::open_folder(owner_dir, blob);
            if (blob_fd >= 0) sweep.sweep_blob(blob_fd);
        });
    });
    return sweep.removed;
}

}  // namespace talix::artifacts
