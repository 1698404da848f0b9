#include "artifacts/file_primitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"

namespace talix::artifacts {

namespace fs = std::filesystem;

namespace {

Error os_fail(int error) { return fail(os_error_text(error)); }
Error os_fail(const std::error_code& error) { return fail(os_error_text(error.value())); }

// lstat: 0 with the status, or the errno.
int own_status(const fs::path& path, struct stat& status) {
    return ::lstat(path.c_str(), &status) == 0 ? 0 : errno;
}

// mkdir -p with owner-only folders: stored files hold the user's private
// content, so what is created here is 0700 whatever the umask allows.
Result<void> create_private_directories(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        if (component.empty()) continue;
        if (::mkdir(prefix.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) return os_fail(errno);
    }
    return {};
}

}  // namespace

std::string os_error_text(int error) { return files::describe_os_error(error); }

bool path_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Result<fs::path> canonical_directory_without_symlink(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        struct stat status {};
        const int error = own_status(prefix, status);
        if (error == ENOENT) break;
        if (error != 0) return os_fail(error);
        if (S_ISLNK(status.st_mode)) return fail("artifact blob storage path contains a symbolic link");
    }
    struct stat status {};
    const int error = own_status(path, status);
    if (error == ENOENT) {
        TRY(create_private_directories(path));
        if (own_status(path, status) != 0) return os_fail(errno);
        if (!S_ISDIR(status.st_mode)) return fail("artifact blob storage root is not a real directory");
    } else if (error != 0) {
        return os_fail(error);
    } else if (S_ISLNK(status.st_mode)) {
        return fail("artifact blob storage root cannot be a symbolic link");
    } else if (!S_ISDIR(status.st_mode)) {
        return fail("artifact blob storage root is not a directory");
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return os_fail(ec);
    return canonical;
}

Result<fs::path> ensure_child_directory(const fs::path& parent, std::string_view name) {
    const fs::path segment(name);
    if (name.empty() || segment.is_absolute() || std::distance(segment.begin(), segment.end()) != 1 ||
        name.find('/') != std::string_view::npos) {
        return fail("artifact blob storage segment is invalid");
    }
    const fs::path canonical_parent = TRY(canonical_directory_without_symlink(parent));
    const fs::path child = canonical_parent / segment;
    struct stat status {};
    const int error = own_status(child, status);
    if (error == ENOENT) {
        if (::mkdir(child.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) return os_fail(errno);
        if (own_status(child, status) != 0) return os_fail(errno);
        if (S_ISLNK(status.st_mode)) return fail("artifact blob storage path contains a symbolic link");
        if (!S_ISDIR(status.st_mode)) return fail("artifact blob storage path is not a directory");
    } else if (error != 0) {
        return os_fail(error);
    } else if (S_ISLNK(status.st_mode)) {
        return fail("artifact blob storage path contains a symbolic link");
    } else if (!S_ISDIR(status.st_mode)) {
        return fail("artifact blob storage path is not a directory");
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(child, ec);
    if (ec) return os_fail(ec);
    if (!path_within(canonical_parent, canonical)) return fail("artifact blob storage path escaped its account root");
    return canonical;
}

Result<void> sync_directory_after_rename(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    if (::fsync(fd.get()) != 0) return os_fail(errno);
    return {};
}

Result<void> cleanup_matching_temporary_files(const fs::path& directory, std::string_view prefix) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return os_fail(errno);
    int removed = 0;
    const auto now = std::chrono::system_clock::now();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return os_fail(errno);
            return {};
        }
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const fs::path path = directory / std::string(name);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return os_fail(errno);
        if (!S_ISREG(status.st_mode)) return fail("artifact temporary path is not a real regular file");
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        if (modified > now || now - modified < std::chrono::seconds(STALE_TEMPORARY_SECONDS)) continue;
        if (::unlink(path.c_str()) != 0) return os_fail(errno);
        if (++removed == MAX_TEMPORARY_REMOVALS) return {};
    }
}

Result<LockedTemporary> create_locked_temporary(const fs::path& directory, std::string_view prefix) {
    // A sweep that took the name's lock first removes the file; the next
    // name is tried then. Each try is a fresh UUID, so this is bounded.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const fs::path path = directory / (std::string(prefix) + crypto::Uuid::random_v4().hyphenated() + ".tmp");
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
        if (!fd) return os_fail(errno);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                const int error = errno;
                ::unlink(path.c_str());
                return os_fail(error);
            }
            continue;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return LockedTemporary{std::move(fd), path};
        }
    }
    return fail("artifact temporary file was removed while it was being created");
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
    if (!target.has_parent_path()) return fail("workspace file has no parent");
    const fs::path parent = target.parent_path();
    TRY(create_private_directories(parent));
    const std::string file_name = target.filename().string();
    const std::string name = file_name.empty() ? "artifact" : file_name;
    const std::string prefix = "." + name + ".";
    TRY(cleanup_matching_temporary_files(parent, prefix));
    LockedTemporary created = TRY(create_locked_temporary(parent, prefix));
    const fs::path temporary = created.path;

    const auto attempt = [&]() -> Result<void> {
        UniqueFd fd = std::move(created.fd);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_fail(errno);
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) return os_fail(errno);
        TALIX_FAILPOINT("artifacts.temporary_written");
        // Renamed while its lock is still held, so no sweep takes it first.
        if (::rename(temporary.c_str(), target.c_str()) != 0) return os_fail(errno);
        if (::close(fd.release()) != 0) return os_fail(errno);
        return sync_directory_after_rename(parent);
    };
    auto result = attempt();
    if (!result) ::unlink(temporary.c_str());
    return result;
}

Result<void> stream_copy_and_hash(int in_fd, int out_fd, std::uint64_t expected, crypto::Sha256& hasher) {
    std::string buffer(STREAM_BUFFER_BYTES, '\0');
    std::uint64_t taken = 0;
    for (;;) {
        const std::uint64_t remaining = expected > taken ? expected - taken : 0;
        const std::uint64_t ask = remaining >= STREAM_BUFFER_BYTES ? STREAM_BUFFER_BYTES : remaining + 1;
        const ssize_t n = ::read(in_fd, buffer.data(), static_cast<std::size_t>(ask));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) {
            if (taken == expected) return {};
            return fail("blob stream length does not match its expected length");
        }
        const auto got = static_cast<std::uint64_t>(n);
        const std::uint64_t use = got < remaining ? got : remaining;
        if (out_fd >= 0) {
            std::size_t written = 0;
            while (written < use) {
                const ssize_t w = ::write(out_fd, buffer.data() + written, static_cast<std::size_t>(use - written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return os_fail(errno);
                }
                written += static_cast<std::size_t>(w);
            }
        }
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(use)));
        if (taken + use < taken) return fail("blob streaming byte length overflowed");
        taken += use;
        if (got > remaining) return fail("blob stream exceeds its expected length");
    }
}

Result<void> verify_open_blob_file_length(int fd, std::uint64_t expected) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return os_fail(errno);
    if (!S_ISREG(status.st_mode)) return fail("artifact blob path is not a real regular file");
    if (static_cast<std::uint64_t>(status.st_size) != expected) {
        return fail("artifact blob file length does not match manifest");
    }
    return {};
}

Result<std::pair<std::uint64_t, std::string>> streaming_file_sha256(const fs::path& path, std::uint64_t expected) {
    // No-follow and non-blocking: a link or a FIFO swapped in after the
    // caller's checks is refused instead of followed or waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    TRY(verify_open_blob_file_length(fd.get(), expected));
    crypto::Sha256 hasher;
    TRY(stream_copy_and_hash(fd.get(), -1, expected, hasher));
    const auto digest = hasher.finish();
    return std::pair<std::uint64_t, std::string>(expected, crypto::hex_lower(crypto::ByteView(digest.data(), digest.size())));
}

Result<void> verify_existing_blob_file(const fs::path& root, const fs::path& path, std::uint64_t expected) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return os_fail(errno);
    if (!S_ISREG(status.st_mode)) return fail("artifact blob path is not a real regular file");
    if (static_cast<std::uint64_t>(status.st_size) != expected) {
        return fail("artifact blob file length does not match manifest");
    }
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return os_fail(ec);
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return os_fail(ec);
    if (!path_within(canonical_root, canonical)) return fail("artifact blob file escaped its authenticated account root");
    return {};
}

}  // namespace talix::artifacts
