// Fixed prompt texts the command lines and native turns hand to a tool, and
// the background-job folder of a session that every turn's child is told
// about. Pure functions apart from the folder creation; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::velmarr {

// The one paragraph that tells the running model who it is, naming the
// runtime ("Codex", "Claude Code", ...) and the model as the tool knows it.
[[nodiscard]] std::string velmarr_identity_pin(std::string_view runtime_name, std::string_view model);

// runtime_folder/jobs/<session id> after creating its "requests", "acks"
// and "logs" folders (parents included). The session id must be one plain
// path component. Errors: "Velmarr could not create the background-job
// <requests|acks|logs> directory: <error>", and for an id that is not one
// component "Velmarr session id cannot name a folder.".
[[nodiscard]] Result<std::filesystem::path> jobs_dir_for_session(const std::filesystem::path& runtime_folder,
                                                                 std::string_view session_id);

// True when `name` is one path component: not empty, not "." or "..", no "/"
// and no NUL.
[[nodiscard]] bool is_single_path_component(std::string_view name);

}  // namespace talix::velmarr
