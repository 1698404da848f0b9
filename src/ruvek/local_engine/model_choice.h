// Which local model an engine runs: the configuration of one model of the
// workspace's list, and the switch of the process-wide engine to it under
// the memory rule. The account's choice ("active-model") is not touched
// here. Any thread; a switch waits for the load on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine {

// The engine configuration that runs local model `id` (default_threads()
// threads): none when no model of that id is in the list; the model's own
// sentence when it is listed but cannot be loaded now (an added file moved or
// changed, a download not there).
[[nodiscard]] Result<std::optional<LocalEngineConfig>> model_config(const std::filesystem::path& root,
                                                                    std::string_view id);

// Refuses a model file of `file_bytes` that cannot fit: its need against the
// free memory plus what the resident model would give back when unloaded.
[[nodiscard]] Result<void> check_fits(std::uint64_t file_bytes);

// Makes `config` the offered engine, refused first as check_fits does. Both models stay resident for the moment of the switch only
// while the memory free now holds the new one too; otherwise the old one is
// unloaded first, and loaded again when the new one fails.
[[nodiscard]] Result<std::shared_ptr<LocalEngine>> switch_shared(const LocalEngineConfig& config,
                                                                 LoadProgress progress = {});

}  // namespace talix::ruvek::local_engine
