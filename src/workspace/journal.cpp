#include "workspace/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"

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

Result<bool> redact_journal_entry(const std::filesystem::path& home, std::string_view project_folder,
                                  std::string_view entry_key, std::string_view replacement) {
    const std::filesystem::path path = TRY(journal_path(home, project_folder));
    if (!path.has_parent_path()) return fail("journal path has no parent");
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
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), JOURNAL_FILE.data()) != 0) {
        const int code = errno;
        static_cast<void>(::unlinkat(folder.get(), temporary.c_str(), 0));
        return fail(system_error(code));
    }
    static_cast<void>(::fsync(folder.get()));
    return true;
}

}  // namespace talix::workspace
