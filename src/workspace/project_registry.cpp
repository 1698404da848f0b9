#include "workspace/project_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "ondova/projection/domains.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/default_workspace.h"
#include "workspace/journal.h"
#include "workspace/projects.h"

namespace talix::workspace {
namespace {

namespace fs = std::filesystem;

bool registry_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

fs::path projects_folder_of(const fs::path& home) { return home / std::string(AGENTS_WORKSPACE_FOLDER) / "Projects"; }

// The path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    if (unicode::is_valid_utf8(raw)) return raw;
    std::string out;
    unicode::for_each_scalar(raw, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

std::vector<WorkspaceProject> live_projects(const fs::path& home, const std::vector<ProjectRow>& rows) {
    const ProjectFolderMatcher matcher(home);
    std::vector<WorkspaceProject> out;
    for (const ProjectRow& row : rows) {
        if (row.tombstone) continue;
        WorkspaceProject project{row.id, row.name, row.status, std::nullopt, row.source_path};
        if (row.source_path) project.folder = matcher.folder_of(*row.source_path);
        out.push_back(std::move(project));
    }
    return out;
}

// The names of the project folders under Projects, by their bytes.
Result<std::vector<std::string>> project_folder_names(const fs::path& home) {
    const fs::path folder = projects_folder_of(home);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return fail(std::string("could not read the Projects folder: ") + std::strerror(errno));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(std::string(std::strerror(errno)));
            break;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(std::string(std::strerror(errno)));
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        const std::string name = entry->d_name;
        if (type == DT_DIR && unicode::is_valid_utf8(name) && is_valid_project_folder_name(name))
            names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

// The trimmed goal with CR LF as LF, none when blank, or the goal error.
Result<std::optional<std::string>> checked_goal(std::optional<std::string_view> goal) {
    if (!goal) return std::optional<std::string>{};
    const std::string_view trimmed = unicode::trim_whitespace(*goal);
    if (trimmed.empty()) return std::optional<std::string>{};
    std::string unified;
    unified.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
        unified += trimmed[i];
    }
    bool valid = unicode::is_valid_utf8(unified) && unicode::scalar_count(unified) <= MAX_PROJECT_GOAL_CHARS;
    unicode::for_each_scalar(unified, [&](char32_t c, std::size_t, std::size_t) {
        if (registry_control(c) && c != U'\t' && c != U'\n') valid = false;
    });
    if (!valid) return fail(std::string(INVALID_PROJECT_GOAL));
    return std::optional<std::string>(std::move(unified));
}

Result<std::string> checked_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    const std::size_t count = unicode::scalar_count(trimmed);
    bool valid = unicode::is_valid_utf8(trimmed) && count >= 1 && count <= MAX_PROJECT_NAME_CHARS;
    unicode::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) {
        if (registry_control(c)) valid = false;
    });
    if (!valid) return fail(std::string(INVALID_PROJECT_NAME));
    return std::string(trimmed);
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Rewrites PROJECT.md with the name and goal while it still holds the
// built-in template; a failure leaves the copied template as it is.
void personalise_project_file(const fs::path& folder, std::string_view name, const std::optional<std::string_view>& goal) {
    const fs::path path = folder / "PROJECT.md";
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return;
    std::string text(PROJECT_TEMPLATE.size() + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), in);
    std::fclose(in);
    text.resize(got);
    if (text != PROJECT_TEMPLATE) return;
    replace_first(text, "# Project name", "# " + std::string(name));
    if (goal) replace_first(text, "What done looks like.", *goal);
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        static_cast<void>(std::fwrite(text.data(), 1, text.size(), out));
        std::fclose(out);
    }
}

}  // namespace

void to_json(json::Ordered& out, const WorkspaceProject& project) {
    out = json::Ordered::object();
    out["id"] = project.id;
    out["name"] = project.name;
    out["folder"] = project.folder ? json::Ordered(*project.folder) : json::Ordered(nullptr);
    out["status"] = project.status;
    out["sourcePath"] = project.source_path ? json::Ordered(*project.source_path) : json::Ordered(nullptr);
}

Result<std::vector<ProjectRow>> account_project_rows(storage::Connection& db, std::string_view owner) {
    TRY(ondova::communications::ensure_projects_table(db));
    return db.query_all(
        "SELECT id, name, source_path, status, tombstone FROM projects\n"
        "WHERE owner_account_ref = ?1\n"
        "ORDER BY name COLLATE NOCASE ASC, id ASC",
        [](const storage::Statement& row) {
            return ProjectRow{row.column_text(0), row.column_text(1), row.column_optional_text(2), row.column_text(3),
                              row.column_int64(4) != 0};
        },
        owner);
}

Result<ProjectListing> list_projects(storage::Connection& db, const fs::path& home, std::string_view owner,
                                     std::string_view device_id) {
    const std::vector<ProjectRow> rows = TRY(account_project_rows(db, owner));
    const ProjectFolderMatcher matcher(home);
    std::unordered_set<std::string> known;
    for (const ProjectRow& row : rows) {
        if (!row.source_path) continue;
        if (auto folder = matcher.folder_of(*row.source_path)) known.insert(std::move(*folder));
    }
    ProjectListing listing;
    for (const std::string& name : TRY(project_folder_names(home))) {
        if (known.contains(name)) continue;
        TRY(register_project(db, home, owner, device_id, name, name, std::nullopt));
        ++listing.registered;
    }
    listing.projects = live_projects(home, TRY(account_project_rows(db, owner)));
    return listing;
}

Result<CreatedProject> create_project(storage::Connection& db, const fs::path& home, std::string_view owner,
                                      std::string_view device_id, std::string_view name,
                                      std::optional<std::string_view> goal) {
    const std::string trimmed = TRY(checked_name(name));
    const std::optional<std::string> clean_goal = TRY(checked_goal(goal));
    const std::string slug = project_slug(trimmed);
    TRY(ensure_workspace_at(home));
    const std::vector<WorkspaceProject> projects = live_projects(home, TRY(account_project_rows(db, owner)));

    auto existing = std::ranges::find_if(projects, [&](const WorkspaceProject& p) { return p.folder == slug; });
    if (existing == projects.end()) {
        existing = std::ranges::find_if(projects, [&](const WorkspaceProject& p) {
            return p.folder && unicode::equals_ignoring_ascii_case(p.name, trimmed);
        });
    }
    if (existing != projects.end()) {
        TRY(create_project_folder(home, *existing->folder, existing->name, std::nullopt));
        return CreatedProject{*existing, false};
    }
    const std::optional<std::string_view> goal_view =
        clean_goal ? std::optional<std::string_view>(*clean_goal) : std::nullopt;
    const bool created = TRY(create_project_folder(home, slug, trimmed, goal_view));
    WorkspaceProject project = TRY(register_project(db, home, owner, device_id, slug, trimmed, goal_view));
    return CreatedProject{std::move(project), created};
}

Result<WorkspaceProject> register_project(storage::Connection& db, const fs::path& home, std::string_view owner,
                                          std::string_view device_id, std::string_view folder, std::string_view name,
                                          std::optional<std::string_view> goal) {
    ProjectProfile row;
    row.id = "project-" + crypto::Uuid::random_v4().compact();
    row.name = std::string(name);
    row.kind = "workspace";
    row.source_path = path_text(projects_folder_of(home) / std::string(folder));
    if (goal) row.goal_md = std::string(*goal);
    row.status = "registered";
    row.owner_account_ref = std::string(owner);
    row.revision = 1;
    row.origin_device_id = std::string(device_id);
    row.source_device_id = std::string(device_id);
    row.updated_at = now_rfc3339();
    TRY(upsert_project(db, row));
    return WorkspaceProject{row.id, row.name, row.status, std::string(folder), row.source_path};
}

Result<bool> create_project_folder(const fs::path& home, std::string_view folder, std::string_view name,
                                   std::optional<std::string_view> goal) {
    const fs::path path = projects_folder_of(home) / std::string(folder);
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return fail(fmt::format("could not create {}: {}", path.string(), std::strerror(errno)));
    }
    TRY(copy_template(projects_folder_of(home) / "_template", path, 0));
    personalise_project_file(path, name, goal);
    return true;
}

std::string project_slug(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    std::string slug;
    bool stopped = false;
    unicode::for_each_scalar(trimmed, [&](char32_t, std::size_t offset, std::size_t length) {
        if (stopped) return;
        const std::string lower = unicode::to_lower_full(trimmed.substr(offset, length));
        unicode::for_each_scalar(lower, [&](char32_t c, std::size_t, std::size_t) {
            if (stopped) return;
            if (slug.size() >= MAX_PROJECT_SLUG_BYTES) {
                stopped = true;
                return;
            }
            if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
                slug += static_cast<char>(c);
            } else if (!slug.empty() && !slug.ends_with('-')) {
                slug += '-';
            }
        });
    });
    while (slug.ends_with('-')) slug.pop_back();
    if (slug.empty()) slug = "project-" + crypto::sha256_hex(trimmed).substr(0, 8);
    return slug;
}

}  // namespace talix::workspace
