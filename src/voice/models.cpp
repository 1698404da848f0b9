#include "voice/models.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <span>

#include "base/unicode.h"

namespace talix::voice::models {

namespace {

constexpr std::string_view MODEL_FOLDER = "voice-models";
constexpr std::string_view MARKER = "active-model";
constexpr std::string_view STATUS_MESSAGE = "Local STT is unavailable in this build.";

// The digest and download address are not carried: no operation reads
// them, since models are never downloaded.
constexpr ModelSpec CATALOGUE[] = {
    {"ggml-base.en", "Base English", "ggml-base.en.bin", "148 MB", "", "", 147'964'211},
    {"ggml-small.en", "Small English", "ggml-small.en.bin", "488 MB", "", "", 487'614'201},
};

std::filesystem::path model_file(const std::filesystem::path& root, const ModelSpec& spec) {
    return root / MODEL_FOLDER / std::string(spec.file_name);
}

const ModelSpec* find_spec(std::string_view id) {
    for (const auto& spec : CATALOGUE)
        if (spec.id == id) return &spec;
    return nullptr;
}

}  // namespace

std::span<const ModelSpec> catalogue() { return CATALOGUE; }

std::optional<std::string> active_model_id(const std::filesystem::path& root) {
    std::ifstream in(root / MODEL_FOLDER / std::string(MARKER), std::ios::binary);
    if (!in) return std::nullopt;
    // The marker holds an id; a larger file is not a marker.
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.gcount() == 4096 || in.bad() || !unicode::is_valid_utf8(text)) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool installed(const std::filesystem::path& root, const ModelSpec& spec) {
    struct stat info {};
    if (::stat(model_file(root, spec).c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == spec.size_bytes;
}

std::optional<std::pair<std::string, std::filesystem::path>> active_model_path(const std::filesystem::path& root) {
    auto id = active_model_id(root);
    if (!id) return std::nullopt;
    const ModelSpec* spec = find_spec(*id);
    if (!spec || !installed(root, *spec)) return std::nullopt;
    return std::pair{*id, model_file(root, *spec)};
}

std::vector<VoiceModelInfo> list(const std::filesystem::path& root) {
    const auto active = active_model_id(root);
    std::vector<VoiceModelInfo> out;
    for (const auto& spec : CATALOGUE) {
        const bool present = installed(root, spec);
        out.push_back(VoiceModelInfo{
            .id = std::string(spec.id),
            .label = std::string(spec.label),
            .size_bytes = spec.size_bytes,
            .size_label = std::string(spec.size_label),
            .installed = present,
            .active = present && active && *active == spec.id,
            .local_stt_supported = false,
            .status_message = std::string(STATUS_MESSAGE),
        });
    }
    return out;
}

Result<std::vector<VoiceModelInfo>> remove(const std::filesystem::path& root, std::string_view model_id) {
    const ModelSpec* spec = find_spec(unicode::trim_whitespace(model_id));
    if (!spec) return fail("Unknown local voice model.");
    const std::filesystem::path file = model_file(root, *spec);
    struct stat info {};
    // lstat: a link is removed itself, never its target.
    if (::lstat(file.c_str(), &info) == 0 && ::unlink(file.c_str()) != 0)
        return fail("Unable to delete the local voice model.");
    if (auto active = active_model_id(root); active && *active == spec->id)
        ::unlink((root / MODEL_FOLDER / std::string(MARKER)).c_str());
    return list(root);
}

}  // namespace talix::voice::models
