// The command lines a transfer's answers name as the owner's next step,
// written so that they run as printed: every option the action needs, each
// value one shell word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talix::account_transfer::requests {

// `value` as one shell word: unchanged when it holds only characters no
// shell treats specially, else in single quotes.
[[nodiscard]] std::string shell_word(std::string_view value);

// "talix accounts transfer <action> --transfer <id> --destination-email
// <login>", for execute, rollback and complete; the password is asked for
// when the line runs.
[[nodiscard]] std::string destination_step_line(std::string_view action, std::string_view transfer_id,
                                                std::string_view destination_login);

// The e-mail address the workspace's signed-in account signs in with, when
// that account is `destination` and the address is recorded; read only.
[[nodiscard]] std::optional<std::string> signed_in_destination_login(const std::filesystem::path& workspace_root,
                                                                     std::string_view destination);

}  // namespace talix::account_transfer::requests
