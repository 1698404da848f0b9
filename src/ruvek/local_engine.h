// The local model engine's process-wide resource folder: where its backend
// loader looks for packaged backend libraries. Set once; the first value
// stored wins. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace talix::ruvek::local_engine {

// Stores the application's resource folder unless one is stored already.
// True when this call stored it.
bool set_resource_dir(std::filesystem::path folder);

// The stored resource folder, if any.
std::optional<std::filesystem::path> resource_dir();

}  // namespace talix::ruvek::local_engine
