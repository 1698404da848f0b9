// Which local model an engine runs: the configuration of one model of the
// workspace's list, and the switch of the process-wide engine to it under
// the memory rule. The account's choice ("active-model") is not touched
// here. Any thread; a switch waits for the load on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// free memory plus what the loaded engines would give back when let go.
[[nodiscard]] Result<void> check_fits(std::uint64_t file_bytes);

// Makes `config` the offered engine in its turn of the model order
// (model_use.h), refused first as check_fits does. Both models stay resident
// only while the memory free now holds the new one too; otherwise the switch
// waits until no engine is in use, the old one is unloaded first, and loaded
// again when the new one fails. `waiting` and `progress` are told as
// use_model tells them: whether the switch waits before its load, then the
// load's progress. A caller that goes on to use the engine holds a ModelUse
// (use_model) instead.
[[nodiscard]] Result<void> switch_shared(const LocalEngineConfig& config,
                                         const std::function<void(bool waits)>& waiting = {},
                                         LoadProgress progress = {});

// The engine configuration of the workspace's active model (the account's
// choice), default_threads() threads; the sentence of a chosen file that is
// gone, or that no model is installed.
[[nodiscard]] Result<LocalEngineConfig> active_config(const std::filesystem::path& root);

}  // namespace talix::ruvek::local_engine
