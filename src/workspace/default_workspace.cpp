#include "workspace/default_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "workspace/journal.h"

namespace talix::workspace {

const std::string_view AGENTS_MANAGED_BLOCK = R"block(<!-- talix:workspace:start -->
# TALIX OS workspace

This folder, `~/TALIX OS`, is where every agent works. Start each session here.

1. Call `brain_status` (the `talix-brain` tools) to confirm KELDA, your shared memory, is connected.
2. Pick the project with `project_list` and `brain_search`. If it is unclear, ask and show the list. Use `project_create` for new work; copy `Projects/_template/` only if the tool is unavailable.
3. Work from the project folder. Code stays in its own repository, linked under the project's `repo/`; never move a repository.
4. You may create your own folders and projects in this workspace.
5. Put files meant for the user in `Outbox/`. Keep your own scratch in `Agents/<your-name>/`.
6. Use `knowledge_import` to bring existing notes into KELDA. Use `mode: "sync"` to refresh importer-written sources; review reported conflicts.
7. Before you stop, use `session_journal` to record what you did, found, decided, and left. Send decisions and facts to KELDA with `brain_contribute`. Nothing is scanned for secrets: never send secrets, keys or passwords, and set `sensitive: true` only if an entry contains a secret or personal information.

Layout:
- `Agents/<name>/`: each agent's own desk.
- `Projects/<slug>/`: one folder per project, shared by all agents (`PROJECT.md`, `JOURNAL.md`, `outputs/`, `repo/`).
- `Outbox/`: finished files for the user.

TALIX OS keeps the text between these markers up to date. Add your own notes outside them.
<!-- talix:workspace:end -->)block";

const std::string_view PROJECT_TEMPLATE = R"block(# Project name

One or two sentences: what this project is and who it is for.

- Status: active
- Repository: link the code under `repo/`; never move it here.
- KELDA: the search terms that find this project's memory.

## Goal

What done looks like.

## Notes

Anything the next agent needs before starting. Record decisions in KELDA with `brain_contribute`.
)block";

const std::string_view JOURNAL_TEMPLATE = R"block(# Journal

One entry per session, newest at the bottom. Append; never rewrite earlier entries.

## YYYY-MM-DD, agent name

- Done:
- Found:
- Decided:
- Left:
)block";

const std::string_view CLAUDE_TEMPLATE = "@AGENTS.md\n";

namespace {

namespace fs = std::filesystem;

// The layout in the order it is ensured: the empty path is the workspace
// folder itself.
constexpr std::string_view AGENTS_FOLDERS[] = {"", "Agents", "Projects", "Projects/_template",
                                               "Projects/_template/outputs", "Outbox"};
struct TemplateFile {
    std::string_view path;
    const std::string_view* content;
};
const TemplateFile AGENTS_FILES[] = {{"AGENTS.md", nullptr},
                                     {"CLAUDE.md", &CLAUDE_TEMPLATE},
                                     {"Projects/_template/PROJECT.md", &PROJECT_TEMPLATE},
                                     {"Projects/_template/JOURNAL.md", &JOURNAL_TEMPLATE}};
constexpr unsigned MAX_TEMPLATE_DEPTH = 4;

std::string errno_text(int code) { return std::strerror(code); }

Result<void> write_every_byte(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

bool is_directory_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_listed(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::ranges::find(paths, path) != paths.end();
}

// The whole AGENTS.md behind `fd`, which lstat found regular and at most
// MAX_AGENTS_FILE_BYTES; the read stops at the bound in case it grew since.
Result<std::string> read_agents_file(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (got == 0) break;
        if (text.size() + static_cast<std::size_t>(got) > MAX_AGENTS_FILE_BYTES) return fail(std::string(AGENTS_TOO_LARGE));
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!unicode::is_valid_utf8(text)) return fail(std::string(INVALID_UTF8_TEXT));
    return text;
}

// Writes `text` to a temporary file beside AGENTS.md with `mode` and renames
// it over the file; the temporary file is removed when a step fails.
Result<void> replace_agents_file(const fs::path& folder, const fs::path& path, std::string_view text, mode_t mode) {
    const fs::path temporary = folder / (".AGENTS.md.talix-" + crypto::Uuid::random_v4().hyphenated());
    UniqueFd staged(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!staged) return fail(errno_text(errno));
    auto done = [&]() -> Result<void> {
        if (::fchmod(staged.get(), mode) != 0) return fail(errno_text(errno));
        TRY(write_every_byte(staged.get(), text));
        if (::fsync(staged.get()) != 0) return fail(errno_text(errno));
        staged.reset();
        TALIX_FAILPOINT("workspace.agents_md_staged");
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
        return {};
    }();
    if (!done) {
        staged.reset();
        static_cast<void>(::unlink(temporary.c_str()));
    }
    return done;
}

void refresh_agents_file(const fs::path& folder, WorkspaceReport& report) {
    const fs::path path = folder / "AGENTS.md";
    if (path_listed(report.created, path)) return;
    for (const auto& [left, reason] : report.left_alone) {
        if (left == path) return;
    }
    auto leave = [&](std::string reason) { report.left_alone.emplace_back(path, std::move(reason)); };
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return leave(errno_text(errno));
    if (!S_ISREG(info.st_mode)) return leave(std::string(AGENTS_NOT_REGULAR));
    if (static_cast<std::uint64_t>(info.st_size) > MAX_AGENTS_FILE_BYTES) return leave(std::string(AGENTS_TOO_LARGE));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return leave(errno_text(errno));
    auto old_text = read_agents_file(file.get());
    file.reset();
    if (!old_text) return leave(std::move(old_text).error());
    auto new_text = refreshed_agents_text(*old_text);
    if (!new_text) return leave(std::move(new_text).error());
    if (*new_text == *old_text) return;
    auto replaced = replace_agents_file(folder, path, *new_text, info.st_mode & 07777);
    if (!replaced) return leave(std::move(replaced).error());
    report.refreshed.push_back(path);
}

// Splits a path text into its components: "/" first for an absolute path,
// then the non-empty pieces other than ".".
std::vector<std::string> path_components(std::string_view text) {
    std::vector<std::string> out;
    if (text.starts_with('/')) out.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

}  // namespace

fs::path under(const fs::path& root, std::string_view relative) {
    fs::path out = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (end > start) out /= std::string(relative.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Result<std::string> refreshed_agents_text(std::string_view old_text) {
    const std::size_t start = old_text.find(AGENTS_BLOCK_START);
    if (start != std::string_view::npos) {
        const std::size_t end = old_text.find(AGENTS_BLOCK_END, start + AGENTS_BLOCK_START.size());
        if (end == std::string_view::npos) return fail(std::string(MARKERS_INCOMPLETE));
        const std::size_t after = end + AGENTS_BLOCK_END.size();
        std::string out(old_text.substr(0, start));
        out += AGENTS_MANAGED_BLOCK;
        out += old_text.substr(after);
        return out;
    }
    if (old_text.find(AGENTS_BLOCK_END) != std::string_view::npos) return fail(std::string(MARKERS_INCOMPLETE));
    std::string out(old_text);
    if (!out.empty()) {
        if (!out.ends_with('\n')) {
            out += "\n\n";
        } else if (!out.ends_with("\n\n")) {
            out += '\n';
        }
    }
    out += AGENTS_MANAGED_BLOCK;
    out += '\n';
    return out;
}

Result<WorkspaceReport> ensure_workspace_at(const fs::path& home) {
    const fs::path folder = home / std::string(AGENTS_WORKSPACE_FOLDER);
    WorkspaceReport report;
    for (const std::string_view relative : AGENTS_FOLDERS) {
        const fs::path path = under(folder, relative);
        if (is_directory_following_links(path)) continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            report.created.push_back(path);
            continue;
        }
        const int code = errno;
        if (code == EEXIST && is_directory_following_links(path)) continue;
        if (relative.empty()) return fail(fmt::format("could not create {}: {}", path.string(), errno_text(code)));
        report.left_alone.emplace_back(path, errno_text(code));
    }
    for (const TemplateFile& file : AGENTS_FILES) {
        const fs::path path = under(folder, file.path);
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out) {
            const int code = errno;
            if (code != EEXIST) report.left_alone.emplace_back(path, errno_text(code));
            continue;
        }
        const std::string content =
            file.content ? std::string(*file.content) : std::string(AGENTS_MANAGED_BLOCK) + "\n";
        auto written = write_every_byte(out.get(), content);
        if (!written) {
            report.left_alone.emplace_back(path, std::move(written).error());
            continue;
        }
        report.created.push_back(path);
    }
    refresh_agents_file(folder, report);
    return report;
}

namespace {

// One entry of a template folder: its name and its type as the listing
// gives it (links are not followed).
struct TemplateEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

Result<void> copy_template_file(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail(errno_text(errno));
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) {
        if (errno == EEXIST) return {};
        return fail(errno_text(errno));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (got == 0) return {};
        TRY(write_every_byte(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))));
    }
}

}  // namespace

Result<void> copy_template(const fs::path& source, const fs::path& destination, unsigned depth) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(source.c_str()), &::closedir);
    if (!listing) {
        if (errno == ENOENT) return {};
        return fail("could not read the project template: " + errno_text(errno));
    }
    std::vector<TemplateEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(errno_text(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        TemplateEntry item{std::string(name), entry->d_type};
        if (item.type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(errno_text(errno));
            item.type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        entries.push_back(std::move(item));
    }
    listing.reset();
    for (const TemplateEntry& entry : entries) {
        const fs::path from = source / entry.name;
        const fs::path target = destination / entry.name;
        if (entry.type == DT_DIR) {
            if (depth >= MAX_TEMPLATE_DEPTH) continue;
            if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
            TRY(copy_template(from, target, depth + 1));
        } else if (entry.type == DT_REG) {
            TRY(copy_template_file(from, target));
        }
    }
    return {};
}

std::optional<std::string> workspace_folder_of(const fs::path& home, std::string_view source_path) {
    return ProjectFolderMatcher(home).folder_of(source_path);
}

ProjectFolderMatcher::ProjectFolderMatcher(const fs::path& home)
    : m_home(home), m_base(path_components((home / std::string(AGENTS_WORKSPACE_FOLDER) / "Projects").string())) {}

std::optional<std::string> ProjectFolderMatcher::folder_of(std::string_view source_path) const {
    std::string expanded;
    std::string_view path = source_path;
    if (source_path.starts_with("~/")) {
        expanded = (m_home / std::string(source_path.substr(2))).string();
        path = expanded;
    }
    // The path's components, compared with the Projects folder's as they
    // come: all of them, then exactly one more.
    std::size_t index = 0;
    std::string_view last;
    bool matches = true;
    auto take = [&](std::string_view piece) {
        if (!matches) return;
        if (index < m_base.size()) {
            matches = piece == m_base[index];
        } else if (index == m_base.size()) {
            last = piece;
        } else {
            matches = false;
        }
        ++index;
    };
    if (path.starts_with('/')) take("/");
    std::size_t start = 0;
    while (matches && start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") take(piece);
        start = end + 1;
    }
    if (!matches || index != m_base.size() + 1) return std::nullopt;
    if (last == ".." || !unicode::is_valid_utf8(last) || !is_valid_project_folder_name(last)) return std::nullopt;
    return std::string(last);
}

std::optional<std::string> system_user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    std::string home = found->pw_dir;
    if (home.empty()) return std::nullopt;
    return home;
}

std::optional<fs::path> resolve_home_folder(const UserDatabaseHome& user_database_home) {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (user_database_home) {
        if (auto home = user_database_home()) return fs::path(*home);
    }
    return std::nullopt;
}

std::string prepare_workspace_report(std::string_view context, const std::optional<fs::path>& home) {
    if (!home) return fmt::format("TALIX workspace ({}) could not be prepared: {}\n", context, HOME_UNRESOLVED);
    auto report = ensure_workspace_at(*home);
    if (!report) return fmt::format("TALIX workspace ({}) could not be prepared: {}\n", context, report.error());
    std::string out;
    if (!report->created.empty() || !report->refreshed.empty()) {
        out += fmt::format("TALIX workspace ({}): created {} and refreshed {} item(s)\n", context,
                           report->created.size(), report->refreshed.size());
    }
    for (const auto& [path, reason] : report->left_alone)
        out += fmt::format("TALIX workspace ({}): left {} alone: {}\n", context, path.string(), reason);
    return out;
}

void ensure_default_workspace(std::string_view context) {
    try {
        const std::string lines = prepare_workspace_report(context, resolve_home_folder(&system_user_database_home));
        if (!lines.empty()) {
            std::fputs(lines.c_str(), stderr);
            std::fflush(stderr);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TALIX workspace (%.*s) could not be prepared: %s\n", static_cast<int>(context.size()),
                     context.data(), error.what());
    }
}

}  // namespace talix::workspace
