#include "account_transfer/requests/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "account_transfer/files.h"
#include "account_transfer/state_folder.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace talix::account_transfer::requests {

namespace {

enum class Holder { alive, stale };

struct Inode {
    dev_t device = 0;
    ino_t number = 0;
    friend bool operator==(const Inode&, const Inode&) = default;
};

// The content names a process: decimal digits with optional sign, white
// space around them allowed, fitting 32 bits.
std::optional<std::int32_t> holder_pid(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(SPACE) - first + 1);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

Holder probe(std::int32_t pid) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return Holder::alive;
    // Any answer but "no such process" (a process we may not signal) is a
    // live holder.
    return errno == ESRCH ? Holder::stale : Holder::alive;
}

// Reads the lock file and judges its holder; a stale file's identity is kept
// so that only that very file is cleared.
Holder judge(const std::filesystem::path& path, std::optional<Inode>& inode) {
    inode.reset();
    struct stat info {};
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // Present but unreadable: stale, and still this very file is cleared.
        if (::lstat(path.c_str(), &info) == 0) inode = Inode{info.st_dev, info.st_ino};
        return Holder::stale;
    }
    if (::fstat(fd.get(), &info) == 0) inode = Inode{info.st_dev, info.st_ino};
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Holder::stale;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // No pid is this long; the holder cannot be named.
        if (text.size() > 4096) return Holder::stale;
    }
    const auto pid = holder_pid(text);
    if (!pid || *pid <= 0) return Holder::stale;
    return probe(*pid);
}

// "<lock name><infix><pid>-<n>": no other live caller, in this process or
// another, uses the same name.
std::filesystem::path unique_sibling(const std::filesystem::path& path, std::string_view infix) {
    static std::atomic<std::uint64_t> counter{0};
    return path.parent_path() / (path.filename().string() + std::string(infix) + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
}

// Clears a stale lock file without ever removing a fresh one: the file is
// first moved aside under a name only this call uses, and deleted only when
// it is the very file that was judged; any other file is put back.
void clear_stale(const std::filesystem::path& path, const std::optional<Inode>& judged) {
    const std::filesystem::path aside = unique_sibling(path, ".stale-");
    if (::rename(path.c_str(), aside.c_str()) != 0) return;  // gone already
    struct stat info {};
    const bool same = judged && ::lstat(aside.c_str(), &info) == 0 && Inode{info.st_dev, info.st_ino} == *judged;
    if (!same) {
        // link() never replaces an existing lock file.
        (void)::link(aside.c_str(), path.c_str());
    }
    (void)::unlink(aside.c_str());
}

enum class Attempt { created, exists, failed };

Attempt create(const std::filesystem::path& path, int& error) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        error = errno;
        return error == EEXIST ? Attempt::exists : Attempt::failed;
    }
    // The lock is held from the create on; a holder id that cannot be
    // written or flushed only makes the file look stale to the next caller.
    const std::string pid = std::to_string(::getpid());
    (void)!::write(fd.get(), pid.data(), pid.size());
    (void)::fsync(fd.get());
    return Attempt::created;
}

// Callers of acquire, in any process, take turns through an flock on a
// guard file beside the lock: between the create and the written id, or
// between judging a file stale and clearing it, no other caller can look.
// The kernel drops the flock with its holder, so the guard never goes stale
// itself; the lock file alone says who holds the step.
Result<UniqueFd> take_turn(const std::filesystem::path& path) {
    const std::filesystem::path guard = path.parent_path() / (path.filename().string() + ".guard");
    UniqueFd fd(::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return ::talix::fail(files::describe_os_error(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return ::talix::fail(files::describe_os_error(errno));
    }
    return fd;
}

}  // namespace

Result<Lock> Lock::acquire(const std::filesystem::path& state_folder) {
    TRY(private_directory(state_folder));
    const std::filesystem::path path = state_folder / LOCK_FILE_NAME;
    const UniqueFd turn = TRY(take_turn(path));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        int error = 0;
        switch (create(path, error)) {
            case Attempt::created:
                return Lock(path);
            case Attempt::failed:
                return ::talix::fail(files::describe_os_error(error));
            case Attempt::exists:
                break;
        }
        std::optional<Inode> inode;
        if (judge(path, inode) == Holder::alive) return ::talix::fail(std::string(LOCK_HELD));
        clear_stale(path, inode);
    }
    return ::talix::fail(std::string(LOCK_HELD));
}

Lock::Lock(Lock&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
    if (m_path.empty()) return;
    (void)::unlink(m_path.c_str());
    m_path.clear();
}

}  // namespace talix::account_transfer::requests
