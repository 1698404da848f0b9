// The account's project registry over the agents' workspace folder: every
// project folder under ~/TALIX OS/Projects belongs to a "workspace" row of
// the owner in `projects`, and listing registers the folders that have none.
// Stateless; runs on the caller's thread with the caller's connection.
//
// Registrations of one owner must run one at a time (listing reads the rows,
// then registers the folders it did not find): callers hold the account
// transition lock (accounts::authority::transition) around these calls, as
// every account-bound operation does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

inline constexpr std::string_view INVALID_PROJECT_NAME =
    "invalid_project_request: project name must be 1-200 printable characters";
inline constexpr std::string_view INVALID_PROJECT_GOAL =
    "invalid_project_request: project goal must be up to 1000 characters";
inline constexpr std::size_t MAX_PROJECT_NAME_CHARS = 200;
inline constexpr std::size_t MAX_PROJECT_GOAL_CHARS = 1000;
inline constexpr std::size_t MAX_PROJECT_SLUG_BYTES = 64;

// One row of `projects` as the registry reads it.
struct ProjectRow {
    std::string id;
    std::string name;
    std::optional<std::string> source_path;
    std::string status;
    bool tombstone = false;
};

// A project as callers receive it. JSON keys in the order "id", "name",
// "folder", "status", "sourcePath", absent values as null.
struct WorkspaceProject {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> folder;
    std::optional<std::string> source_path;

    friend bool operator==(const WorkspaceProject&, const WorkspaceProject&) = default;
};
void to_json(json::Ordered& out, const WorkspaceProject& project);

struct ProjectListing {
    std::vector<WorkspaceProject> projects;  // not deleted, by name (case-blind), then id
    std::size_t registered = 0;              // folders registered by this call
};

struct CreatedProject {
    WorkspaceProject project;
    bool folder_created = false;  // true when this call made the folder from the template
};

// The owner's rows, deleted ones included, ordered by name without case,
// then id. Creates the table when missing.
[[nodiscard]] Result<std::vector<ProjectRow>> account_project_rows(storage::Connection& db, std::string_view owner);

// Registers every project folder without a row of the owner (byte order of
// the names; the folder of a deleted project is never registered again) and
// lists the projects that are not deleted.
[[nodiscard]] Result<ProjectListing> list_projects(storage::Connection& db, const std::filesystem::path& home,
                                                   std::string_view owner, std::string_view device_id);

// Validates name and goal, then returns the owner's project of that folder
// (slug) or name (ASCII case-blind), making its folder again when the user
// removed it, or makes the folder from the template and registers it.
[[nodiscard]] Result<CreatedProject> create_project(storage::Connection& db, const std::filesystem::path& home,
                                                    std::string_view owner, std::string_view device_id,
                                                    std::string_view name, std::optional<std::string_view> goal);

// Writes a new "workspace" row for the folder `folder` of the owner.
[[nodiscard]] Result<WorkspaceProject> register_project(storage::Connection& db, const std::filesystem::path& home,
                                                        std::string_view owner, std::string_view device_id,
                                                        std::string_view folder, std::string_view name,
                                                        std::optional<std::string_view> goal);

// Makes <home>/TALIX OS/Projects/<folder> from the template: false when
// anything already stands there (nothing else is done). PROJECT.md is
// personalised only while it is still the built-in template.
[[nodiscard]] Result<bool> create_project_folder(const std::filesystem::path& home, std::string_view folder,
                                                 std::string_view name, std::optional<std::string_view> goal);

// The folder name of a project name: lower-case ASCII letters and digits,
// one "-" for each run of anything else, at most 64 bytes; "project-" and 8
// hex digits of the name's SHA-256 when nothing is left. Pure.
[[nodiscard]] std::string project_slug(std::string_view name);

}  // namespace talix::workspace
