// Project discovery on an SSH computer: one fixed `find` line run in the
// remote user's home folder lists the folders holding a Git or Mercurial
// repository, at most 80, for the interface to offer when a remote thread is
// created. Waits on ssh: call it off the main thread. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::velmarr::commands {

inline constexpr std::size_t DISCOVERED_PROJECT_LIMIT = 80;

// The command line sent over SSH, exactly.
inline constexpr std::string_view PROJECT_DISCOVERY_COMMAND =
    "find \"$HOME\" -mindepth 1 -maxdepth 6 \\( -type d \\( -name .git -o -name .hg \\) -print -prune \\) -o "
    "\\( -type d \\( -name .cache -o -name .local -o -name .codex -o -name .claude -o -name .npm -o -name .tmp "
    "-o -name .worktrees -o -name node_modules -o -name target -o -name dist -o -name vendor \\) -prune \\) "
    "2>/dev/null | sed -e 's#/.git$##' -e 's#/.hg$##' | LC_ALL=C sort -u | head -80";

struct CodingProjectCandidate {
    std::string name;
    std::string path;
    friend bool operator==(const CodingProjectCandidate&, const CodingProjectCandidate&) = default;
};

struct CodingProjectDiscovery {
    std::string host;
    std::vector<CodingProjectCandidate> projects{};
    friend bool operator==(const CodingProjectDiscovery&, const CodingProjectDiscovery&) = default;
};

const dispatcher::RecordTable& record_table(const CodingProjectCandidate*);
const dispatcher::RecordTable& record_table(const CodingProjectDiscovery*);

// The candidates of the remote listing's output: one per non-blank line
// (trimmed, a CR before the LF dropped), at most 80, in the listing's order.
[[nodiscard]] std::vector<CodingProjectCandidate> project_candidates(std::string_view output);

[[nodiscard]] Result<CodingProjectDiscovery> discover_projects(std::string_view source_host);

}  // namespace talix::velmarr::commands
