// Where a session's work runs: a project folder on this computer, or a
// folder on an SSH computer with an optional local mirror. Derived from the
// session record and checked again before a run. Pure functions over the
// record plus file-system checks; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

struct SessionTarget {
    std::string path;                        // the local project folder, or the remote folder
    std::optional<std::string> ssh_address{};  // absent for a local session
    std::optional<std::string> local_path{};   // a remote session's local mirror
    friend bool operator==(const SessionTarget&, const SessionTarget&) = default;

    // The folder on this computer a run works in and the parser reads: the
    // local project, a remote session's mirror, else none.
    [[nodiscard]] std::optional<std::string> local_folder() const;
};

// The target of a session, or the first validation error.
[[nodiscard]] Result<SessionTarget> session_target(const SessionRecord& record);
// Checks again that the folders on this computer still exist.
[[nodiscard]] Result<void> validate_target_access(const SessionTarget& target);

}  // namespace talix::velmarr
