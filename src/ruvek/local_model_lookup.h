// The built-in local model as other subsystems ask after it: the active
// installed model of a workspace. The model's download and installation are
// not built yet, so no model is ever installed. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace talix::ruvek::local_model {

struct InstalledModel {
    std::filesystem::path path;  // the model file
};

// The active installed built-in model of the workspace at `root`, or none
// when it is not downloaded and verified.
[[nodiscard]] std::optional<InstalledModel> active_model(const std::filesystem::path& root);

}  // namespace talix::ruvek::local_model
