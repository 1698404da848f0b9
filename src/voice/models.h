// The fixed catalogue of local speech-to-text model files and the folder
// <workspace root>/voice-models/ that holds them with the active-model
// marker: which model is active and installed, the list shown to the user,
// and the removal of a model file. Nothing here downloads or writes a model.
// No state; any thread (the delete command serialises removals).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "voice/types.h"

namespace talix::voice::models {

struct ModelSpec {
    std::string_view id;
    std::string_view label;
    std::string_view file_name;
    std::string_view size_label;
    std::string_view sha256;
    std::string_view download_url;
    std::uint64_t size_bytes;
};

std::span<const ModelSpec> catalogue();

std::optional<std::string> active_model_id(const std::filesystem::path& root);
bool installed(const std::filesystem::path& root, const ModelSpec& spec);
std::optional<std::pair<std::string, std::filesystem::path>> active_model_path(const std::filesystem::path& root);
std::vector<VoiceModelInfo> list(const std::filesystem::path& root);
[[nodiscard]] Result<std::vector<VoiceModelInfo>> remove(const std::filesystem::path& root, std::string_view model_id);

}  // namespace talix::voice::models
