#include "workspace/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "memory/node/journal.h"

namespace talix::workspace {
namespace {

constexpr std::string_view ANCHOR_PREFIX = "<!-- talix:";
constexpr std::string_view JOURNAL_FILE = "JOURNAL.md";

std::string system_error(int code) { return std::strerror(code); }

std::string not_regular(const std::filesystem::path& path) { return path.string() + " is not a regular file"; }

// Opens `name` in the folder `parent` as a folder, refusing a link.
UniqueFd open_folder_at(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The project folder, reached one component at a time without following a
// link below the home folder.
Result<UniqueFd> open_project_folder(const std::filesystem::path& home, std::string_view project_folder) {
    UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(std::string(PROJECT_NOT_FOUND));
    for (const std::string& name : {std::string("TALIX OS"), std::string("Projects"), std::string(project_folder)}) {
        UniqueFd next = open_folder_at(folder.get(), name.c_str());
        if (!next) return fail(std::string(PROJECT_NOT_FOUND));
        folder = std::move(next);
    }
    return folder;
}

// The whole file behind `fd`, or none when it cannot be read or is larger
// than MAX_JOURNAL_BYTES.
std::optional<std::string> read_bounded(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return text;
        if (text.size() + static_cast<std::size_t>(got) > MAX_JOURNAL_BYTES) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// The process-wide journal locks, one per journal path while someone holds
// it. The registry's own mutex is held only to find or make a lock.
class JournalLocks {
public:
    std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& journal) {
        const std::string key = journal.lexically_normal().string();
        const std::lock_guard guard(m_mutex);
        if (auto held = m_locks[key].lock()) return held;
        std::erase_if(m_locks, [](const auto& entry) { return entry.second.expired(); });
        auto made = std::make_shared<std::mutex>();
        m_locks[key] = made;
        return made;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> m_locks;
};

// Holds the lock of one journal for as long as it lives.
class JournalWriteGuard {
public:
    explicit JournalWriteGuard(const std::filesystem::path& journal) {
        static JournalLocks locks;
        m_lock = locks.lock_for(journal);
        m_lock->lock();
    }
    JournalWriteGuard(const JournalWriteGuard&) = delete;
    JournalWriteGuard& operator=(const JournalWriteGuard&) = delete;
    ~JournalWriteGuard() { m_lock->unlock(); }

private:
    std::shared_ptr<std::mutex> m_lock;
};

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

bool is_valid_project_folder_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.front() == '_') return false;
    if (!unicode::is_valid_utf8(name)) return false;
    std::size_t count = 0;
    bool valid = true;
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        ++count;
        if (c < 32 || (c >= 127 && c <= 159) || c == U'/' || c == U'\\') valid = false;
    });
    return valid && count <= 120;
}

std::optional<std::string> blanked_journal_text(std::string_view text, std::string_view entry_key,
                                               std::string_view replacement) {
    const std::string anchor = std::string(ANCHOR_PREFIX) + std::string(entry_key) + " -->";
    const std::size_t anchor_at = text.find(anchor);
    if (anchor_at == std::string_view::npos) return std::nullopt;
    const std::size_t line_end = text.find('\n', anchor_at + anchor.size());
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t kept = line_end + 1;
    const std::size_t next = text.find(ANCHOR_PREFIX, kept);

    std::string rewritten(text.substr(0, kept));
    rewritten += '\n';
    rewritten += unicode::trim_whitespace(replacement);
    rewritten += '\n';
    if (next != std::string_view::npos) {
        rewritten += '\n';
        rewritten += text.substr(next);
    }
    return rewritten;
}

Result<std::filesystem::path> journal_path(const std::filesystem::path& home, std::string_view project_folder) {
    if (!is_valid_project_folder_name(project_folder)) return fail(std::string(PROJECT_NOT_FOUND));
    const std::filesystem::path folder = home / "TALIX OS" / "Projects" / std::string(project_folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(std::string(PROJECT_NOT_FOUND));
    const std::filesystem::path journal = folder / JOURNAL_FILE;
    if (::lstat(journal.c_str(), &info) != 0) {
        if (errno == ENOENT) return journal;
        return fail(system_error(errno));
    }
    if (!S_ISREG(info.st_mode)) return fail(not_regular(journal));
    return journal;
}

std::string journal_heading(std::string_view time, std::string_view author_label, std::string_view fallback_author) {
    const std::string_view label = unicode::trim_whitespace(author_label);
    bool usable = !label.empty() && unicode::scalar_count(label) <= MAX_JOURNAL_AUTHOR_CHARS;
    unicode::for_each_scalar(label, [&](char32_t c, std::size_t, std::size_t) {
        if (is_control(c)) usable = false;
    });
    const std::string raw = std::string(unicode::first_scalars(time, 10)) + ", " +
                            std::string(usable ? label : fallback_author);
    std::string heading;
    unicode::for_each_scalar(raw, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (is_control(c)) {
            heading += ' ';
        } else {
            heading.append(raw, offset, length);
        }
    });
    replace_all(heading, "<!--", "<\\!--");
    return std::string(unicode::trim_whitespace(heading));
}

std::string journal_entry_text(std::string_view key, std::string_view heading, std::string_view text) {
    std::string clean_key;
    unicode::for_each_scalar(key, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (!is_control(c)) clean_key.append(key.substr(offset, length));
    });
    // Removing one "-->" can join its neighbours into another, so the
    // removal repeats until none is left: the key can never close the marker.
    for (std::size_t at = clean_key.find("-->"); at != std::string::npos; at = clean_key.find("-->")) {
        clean_key.erase(at, 3);
    }
    std::string body = memory::node::escape_journal_headings(unicode::trim_end(text));
    replace_all(body, "<!--", "<\\!--");
    std::string out;
    out.reserve(body.size() + clean_key.size() + heading.size() + 32);
    out += ANCHOR_PREFIX;
    out += clean_key;
    out += " -->\n## ";
    out += heading;
    out += "\n\n";
    out += body;
    out += '\n';
    return out;
}

Result<void> append_journal_entry(const std::filesystem::path& home, std::string_view project_folder,
                                  std::string_view key, std::string_view time, std::string_view author_label,
                                  std::string_view fallback_author, std::string_view text) {
    const std::string entry = journal_entry_text(key, journal_heading(time, author_label, fallback_author), text);
    const std::filesystem::path path = TRY(journal_path(home, project_folder));
    const JournalWriteGuard guard(path);
    UniqueFd journal(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!journal) {
        if (errno == ELOOP) return fail(not_regular(path));
        return fail(system_error(errno));
    }
    struct stat info {};
    if (::fstat(journal.get(), &info) != 0) return fail(system_error(errno));
    if (!S_ISREG(info.st_mode)) return fail(not_regular(path));
    if (info.st_nlink != 1) return fail(path.string() + " has other links; refusing to append");

    std::string bytes;
    if (info.st_size == 0) {
        bytes = JOURNAL_HEADER;
    } else {
        char last = 0;
        const ssize_t got = ::pread(journal.get(), &last, 1, info.st_size - 1);
        if (got < 0) return fail(system_error(errno));
        bytes = got == 1 && last == '\n' ? "\n" : "\n\n";
    }
    bytes += entry;
    if (static_cast<std::uint64_t>(info.st_size) + bytes.size() > MAX_JOURNAL_BYTES) {
        return fail(path.string() + " would grow past 64 MiB; refusing to append");
    }
    return write_all(journal.get(), bytes);
}

Result<bool> redact_journal_entry(const std::filesystem::path& home, std::string_view project_folder,
                                  std::string_view entry_key, std::string_view replacement) {
    const std::filesystem::path path = TRY(journal_path(home, project_folder));
    if (!path.has_parent_path()) return fail("journal path has no parent");
    const JournalWriteGuard guard(path);
    UniqueFd folder = TRY(open_project_folder(home, project_folder));

    // The checks below and the read use this one descriptor, so the file
    // that is checked is the file that is read.
    UniqueFd journal(::openat(folder.get(), JOURNAL_FILE.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!journal) {
        if (errno == ELOOP) return fail(not_regular(path));
        return false;
    }
    struct stat info {};
    if (::fstat(journal.get(), &info) != 0) return fail(system_error(errno));
    if (!S_ISREG(info.st_mode)) return fail(not_regular(path));
    const auto text = read_bounded(journal.get());
    if (!text || !unicode::is_valid_utf8(*text)) return false;

    const auto rewritten = blanked_journal_text(*text, entry_key, replacement);
    if (!rewritten) return false;

    if (info.st_nlink != 1) return fail(path.string() + " has other links; refusing to rewrite");

    const std::string temporary = ".journal-redact-" + crypto::Uuid::random_v4().compact() + ".tmp";
    UniqueFd staged(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!staged) return fail(system_error(errno));
    static_cast<void>(::fchmod(staged.get(), 0600));
    auto written = write_all(staged.get(), *rewritten);
    if (written && ::fsync(staged.get()) != 0) written = fail(system_error(errno));
    if (!written) {
        static_cast<void>(::unlinkat(folder.get(), temporary.c_str(), 0));
        return fail(std::move(written).error());
    }
    staged.reset();
    TALIX_FAILPOINT("workspace.journal_redact_staged");
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), JOURNAL_FILE.data()) != 0) {
        const int code = errno;
        static_cast<void>(::unlinkat(folder.get(), temporary.c_str(), 0));
        return fail(system_error(code));
    }
    static_cast<void>(::fsync(folder.get()));
    return true;
}

}  // namespace talix::workspace
