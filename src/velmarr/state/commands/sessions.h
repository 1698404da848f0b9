// The session ("thread") operations of the interface: create on a local
// folder or on a folder of an SSH computer, look up, rename, archive or
// restore, delete and list, each for the signed-in account. Arguments are
// checked without any lock; each then runs one store step in the frame
// (frame.h), and a step that changes the document writes it before it
// returns. The remote probe of create waits on ssh: call it off the main
// thread. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/records.h"

namespace talix::velmarr::commands {

inline constexpr std::size_t TITLE_LIMIT = 120;

struct CreateSessionRequest {
    std::string project_path;
    std::optional<std::string> source_host{};
    std::optional<std::string> local_path{};
    std::optional<std::string> title{};
};

// A session window's label: "velmarr-session-" and the first 12 hex digits
// of SHA-256 of "velmarr-session:" + the session id (28 characters).
[[nodiscard]] std::string velmarr_session_window_label(std::string_view session_id);
// A session window's title: the trimmed title cut to 96 characters, then
// " — V.E.L.M.A.R.R."; "V.E.L.M.A.R.R. Thread" for a blank title.
[[nodiscard]] std::string velmarr_session_window_title(std::string_view title);

// The remote folder as one quoted shell word, and the probe command line
// that checks it is a folder on the SSH computer.
[[nodiscard]] std::string remote_folder_probe_command(std::string_view folder);

// The title a new session gets: the given one when it is not blank (stored
// unchanged), else the project folder's own name when it has one in UTF-8,
// else "New session".
[[nodiscard]] std::string new_session_title(const std::optional<std::string>& title, std::string_view project_path);

[[nodiscard]] Result<CodingSession> create_session(VelmarrStateAccess& access, const CreateSessionRequest& request);
[[nodiscard]] Result<CodingSession> session_for_active_account(VelmarrStateAccess& access,
                                                               std::string_view session_id);
[[nodiscard]] Result<CodingSession> rename_session(VelmarrStateAccess& access, std::string_view session_id,
                                                   std::string_view title);
[[nodiscard]] Result<CodingSession> set_session_archived(VelmarrStateAccess& access, std::string_view session_id,
                                                         bool archived);
[[nodiscard]] Result<void> delete_session(VelmarrStateAccess& access, std::string_view session_id);
// Newest `updatedAt` first; equal times in ascending id order.
[[nodiscard]] Result<std::vector<CodingSession>> list_sessions(VelmarrStateAccess& access);

}  // namespace talix::velmarr::commands
