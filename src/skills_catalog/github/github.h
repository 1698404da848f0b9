// The GitHub quarantine import: a public repository's web address becomes a
// complete pending SkillSubmission. The import reads the repository through
// the REST API, pins everything to one commit, refuses links, submodules,
// hidden entries and oversized content, and records what it saw as review
// evidence. It sends no credentials, runs nothing and writes nothing: the
// caller stores the submission as a proposal the owner must review.
//
// Bounds: one deadline (25 s, monotonic) over every request, each request
// limited to the time left; at most 2 + 64 sequential GETs; bodies read to
// their limit plus one byte; no proxy from the environment, no redirects.
// Blocking; the caller's thread; no lock, no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "skills_catalog/records.h"

namespace talix::skills_catalog::github {

inline constexpr std::size_t COMMIT_BODY_LIMIT = 131072;
inline constexpr std::size_t TREE_BODY_LIMIT = 2097152;
inline constexpr std::size_t BLOB_BODY_LIMIT = 409600;
inline constexpr std::size_t MAX_TREE_ENTRIES = 2000;
inline constexpr std::size_t MAX_FILES = 64;
inline constexpr std::int64_t MAX_FILE_BYTES = 262144;
inline constexpr std::size_t MAX_TOTAL_BYTES = 2097152;
inline constexpr std::string_view USER_AGENT = "TALIX-OS-skills-quarantine";

// Where GitHub is: the web host an address must name and the REST API
// endpoint the requests go to. `extra_ca` adds a trusted authority for a
// private endpoint (never instead of the system's roots).
struct GithubSettings {
    std::string web_host = "github.com";
    std::string api_endpoint = "https://api.github.com";
    std::optional<std::filesystem::path> extra_ca;
    std::chrono::milliseconds time_limit{25'000};
};

// A checked address: owner, repository name (".git" removed), the reference
// ("HEAD" for a bare repository address), the folder ("" for the root) and
// the skill id.
struct GithubAddress {
    std::string owner;
    std::string repository;
    std::string reference;
    std::string folder;
    std::string skill_id;
};

[[nodiscard]] Result<GithubAddress> parse_address(std::string_view address, std::string_view web_host);

// The pinned commit id from a commit reply.
[[nodiscard]] Result<std::string> commit_sha(const json::Value& commit);

struct TreeFile {
    std::string path;  // relative to the skill folder
    std::string blob;
};
// The files under `folder` from a recursive tree reply, sorted by path and
// blob id; refuses truncated listings, links, submodules, unsafe paths, more
// than 64 files and files listed above 262144 bytes, and a folder without
// SKILL.md.
[[nodiscard]] Result<std::vector<TreeFile>> tree_files(const json::Value& tree, std::string_view folder);

// The UTF-8 text of a blob reply; `total` counts the decoded bytes so far.
[[nodiscard]] Result<std::string> blob_text(const json::Value& blob, std::size_t& total);

// The submission for a set of fetched files (sorted by path).
[[nodiscard]] Result<SkillSubmission> build_submission(std::string_view address, const GithubAddress& parsed,
                                                       const std::string& commit, std::vector<SkillFile> files);

[[nodiscard]] Result<SkillSubmission> quarantine_github(std::string_view address,
                                                        const GithubSettings& settings = {});

}  // namespace talix::skills_catalog::github
