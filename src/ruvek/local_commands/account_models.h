// Installs the lookup that makes the local model choices (the added files
// and the model that runs) those of the account signed in to the workspace
// (ruvek/local_model/account_choice.h): the start-up sequence calls it once,
// before any command runs. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace talix::ruvek::local_commands {

void install_account_model_choice();

// The lookup itself: the signed-in account's reference in the workspace
// database of `root`, none when nobody is signed in.
[[nodiscard]] Result<std::optional<std::string>> signed_in_model_owner(const std::filesystem::path& root);

}  // namespace talix::ruvek::local_commands
