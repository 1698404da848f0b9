#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

namespace talix::files {

std::string os_error_text(int err) { return std::generic_category().message(err); }

namespace {

Error os_failure(std::string_view operation, const std::filesystem::path& path, int err) {
    return fail(fmt::format("Could not {} {}: {}", operation, path.native(), os_error_text(err)));
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder, not a regular file";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe), not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    return "not a regular file";
}

Error refusal(std::string_view operation, const std::filesystem::path& path, mode_t mode) {
    return fail(fmt::format("Refusing to {} {}: it is {}.", operation, path.native(), kind_of(mode)));
}

// Writes all of `data`, retrying short writes and interruptions.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Reads until end of file or until more than `limit` bytes arrived.
int read_up_to(int fd, std::string& out, std::size_t limit) {
    char buffer[64 * 1024];
    while (out.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return 0;
}

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // Only uniqueness matters here (O_EXCL guards the create), not secrecy.
        static std::atomic<std::uint64_t> counter{0};
        value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
    }
    return fmt::format("{:016x}", value);
}

}  // namespace

// ---- atomic replacement ---------------------------------------------------

Result<void> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    return atomic_write(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

namespace {

constexpr std::string_view TEMP_INFIX = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_DIGITS = 16;
// Keeps a temporary name within NAME_MAX however long the target's is.
constexpr std::size_t TEMP_STEM_MAX = 200;

bool names_a_file(const std::filesystem::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    if (!names_a_file(path.filename()))
        return fail(fmt::format("Could not write {}: the path does not name a file", path.native()));
    auto replaced = atomic_replace(path, bytes, mode);
    if (!replaced) return os_failure(replaced.error().operation, path, replaced.error().error);
    return {};
}

std::expected<void, ReplaceFailure> atomic_replace(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode) {
    using Failed = std::unexpected<ReplaceFailure>;
    const std::filesystem::path name = path.filename();
    if (!names_a_file(name)) return Failed(ReplaceFailure{"write", EINVAL});
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";

    const std::string stem = name.native().substr(0, TEMP_STEM_MAX);

    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temp = folder / fmt::format(".{}{}{}", stem, TEMP_INFIX, random_suffix());
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST) return Failed(ReplaceFailure{"create a temporary file for", errno});
    }
    if (!fd) return Failed(ReplaceFailure{"create a temporary file for", EEXIST});

    // From here on every failure removes the temporary file.
    auto abandon = [&](std::string_view operation, int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return Failed(ReplaceFailure{operation, err});
    };

    if (const int err = write_all(fd.get(), bytes.data(), bytes.size())) return abandon("write", err);
    // fchmod sets the mode exactly; the umask only ever applies at creation.
    if (::fchmod(fd.get(), mode) != 0) return abandon("set permissions of", errno);
    if (::fsync(fd.get()) != 0) return abandon("flush", errno);
    // A failing close can report a write error that fsync did not.
    if (::close(fd.release()) != 0) return abandon("write", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("replace", errno);

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Failed(ReplaceFailure{"open the folder after replacing", errno});
    // A file system without directory flushes answers EINVAL; there is
    // nothing more to wait for then.
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return Failed(ReplaceFailure{"flush the folder after replacing", errno});
    return {};
}

bool names_full_disk(std::string_view sentence) {
    for (const std::string_view marker : {std::string_view("No space left on device"),
                                          std::string_view("Disk quota exceeded"),
                                          std::string_view("database or disk is full")}) {
        if (sentence.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

std::string full_disk_answer(std::string_view sentence) {
    if (sentence.find(FULL_DISK_SENTENCE) != std::string_view::npos) return std::string(sentence);
    // A reason in front: lower-case letters, digits and '_' up to ": ".
    std::string_view reason;
    const auto colon = sentence.find(": ");
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(sentence.begin(), sentence.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; })) {
        reason = sentence.substr(0, colon + 2);
        sentence.remove_prefix(colon + 2);
    }
    return fmt::format("{}{} ({})", reason, FULL_DISK_SENTENCE, sentence);
}

std::string describe_os_error(int error) {
    return fmt::format("{} (os error {})", os_error_text(error), error);
}

bool is_atomic_write_temp_name(std::string_view file_name, std::string_view target_name) {
    const std::string_view stem = target_name.substr(0, TEMP_STEM_MAX);
    if (stem.empty() || file_name.size() != 1 + stem.size() + TEMP_INFIX.size() + TEMP_SUFFIX_DIGITS) return false;
    if (!file_name.starts_with('.') || file_name.substr(1, stem.size()) != stem) return false;
    if (file_name.substr(1 + stem.size(), TEMP_INFIX.size()) != TEMP_INFIX) return false;
    const std::string_view digits = file_name.substr(file_name.size() - TEMP_SUFFIX_DIGITS);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_any_atomic_write_temp_name(std::string_view file_name) {
    const std::size_t fixed = TEMP_INFIX.size() + TEMP_SUFFIX_DIGITS;
    if (file_name.size() < 2 + fixed || !file_name.starts_with('.')) return false;
    const std::string_view target = file_name.substr(1, file_name.size() - 1 - fixed);
    return is_atomic_write_temp_name(file_name, target);
}

// ---- private folders and permissions --------------------------------------

Result<void> ensure_private_dir(const std::filesystem::path& path) {
    if (path.empty()) return fail("Could not create folder : the path is empty");
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // mkdir applies the umask; a created private folder is exactly
            // 0700 whatever the umask is.
            if (::chmod(prefix.c_str(), 0700) != 0) return os_failure("set permissions of", prefix, errno);
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err != EEXIST) return os_failure("create folder", prefix, err);
        if (::stat(prefix.c_str(), &st) != 0) return os_failure("create folder", prefix, errno);
        if (!S_ISDIR(st.st_mode)) return os_failure("create folder", prefix, ENOTDIR);
    }

    // Tighten the final folder when it already existed with looser bits.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_failure("open folder", path, errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return os_failure("read the status of", path, errno);
    const mode_t tightened = st.st_mode & 0700;
    if ((st.st_mode & 07777) != tightened && ::fchmod(dir.get(), tightened) != 0)
        return os_failure("set permissions of", path, errno);
    return {};
}

Result<void> set_owner_only(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure("set permissions of", path, errno);
    if (S_ISLNK(st.st_mode)) return refusal("change permissions of", path, st.st_mode);
    const mode_t tightened = st.st_mode & 0700;
    if ((st.st_mode & 07777) == tightened) return {};
    // AT_SYMLINK_NOFOLLOW: a link swapped in after the lstat is not followed.
    if (::fchmodat(AT_FDCWD, path.c_str(), tightened, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == EOPNOTSUPP) return refusal("change permissions of", path, S_IFLNK);
        return os_failure("set permissions of", path, err);
    }
    return {};
}

// ---- trusted-path opens ---------------------------------------------------

Result<UniqueFd> open_regular_file_nofollow(const std::filesystem::path& path, int flags, mode_t create_mode) {
    // Look first, so a device or FIFO is refused without opening it at all
    // (opening some devices has side effects).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return refusal("open", path, st.st_mode);
    } else if (!(errno == ENOENT && (flags & O_CREAT))) {
        return os_failure("open", path, errno);
    }

    const bool caller_nonblocking = (flags & O_NONBLOCK) != 0;
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode));
    if (!fd) {
        const int err = errno;
        // The path changed since the look above: name what it is now.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refusal("open", path, st.st_mode);
        return os_failure("open", path, err);
    }
    // The descriptor is what will be used: check it, not the name.
    if (::fstat(fd.get(), &st) != 0) return os_failure("read the status of", path, errno);
    if (!S_ISREG(st.st_mode)) return refusal("open", path, st.st_mode);
    if (!caller_nonblocking) {
        const int current = ::fcntl(fd.get(), F_GETFL);
        if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0)
            return os_failure("open", path, errno);
    }
    return fd;
}

Result<std::string> read_file_trusted(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = TRY(open_regular_file_nofollow(path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure("read the status of", path, errno);
    auto too_large = [&] {
        return fail(fmt::format("Refusing to read {}: it is larger than {} bytes.", path.native(), max_bytes));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    // The file may grow after the fstat; reading one byte past the limit
    // tells a file that grew too large from one that fits exactly.
    if (const int err = read_up_to(fd.get(), out, max_bytes)) return os_failure("read", path, err);
    if (out.size() > max_bytes) return too_large();
    return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return os_failure("open", path, errno);
    struct stat st {};
    std::string out;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    if (const int err = read_up_to(fd.get(), out, std::numeric_limits<std::size_t>::max() - 1))
        return os_failure("read", path, err);
    return out;
}

}  // namespace talix::files
