#include "ruvek/local_engine/model_choice.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/failpoint.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_engine {
namespace {

namespace lm = local_model;

std::string gigabytes_text(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

std::uint64_t resident_need() {
    const auto current = LocalEngine::shared_config();
    if (!current) return 0;
    struct stat st {};
    if (::stat(current->model_path.c_str(), &st) != 0) return 0;
    return model_memory_need(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

Result<void> check_fits(std::uint64_t file_bytes) {
    const auto available = available_memory_bytes();
    if (!available) return {};
    const auto freeable = *available + resident_need();
    const auto need = model_memory_need(file_bytes);
    if (need > freeable)
        return fail("The model needs about " + gigabytes_text(need) + " of memory and " + gigabytes_text(freeable) +
                    " can be freed for it, so it cannot run on this computer.");
    return {};
}

Result<std::optional<LocalEngineConfig>> model_config(const std::filesystem::path& root, std::string_view id) {
    if (auto added = lm::added_model(root, id)) {
        if (auto problem = lm::added_model_problem(*added)) return fail(*problem);
        return std::optional<LocalEngineConfig>(
            LocalEngineConfig{added->path, added->id, lm::engine_context_tokens(*added), default_threads()});
    }
    auto spec = lm::spec(root, id);
    if (!spec) return std::optional<LocalEngineConfig>();
    if (!lm::installed(root, *spec)) return fail("That local model is not downloaded yet.");
    return std::optional<LocalEngineConfig>(
        LocalEngineConfig{lm::model_dir(root) / spec->file_name, spec->id, spec->context_tokens, default_threads()});
}

Result<std::shared_ptr<LocalEngine>> switch_shared(const LocalEngineConfig& config, LoadProgress progress) {
    const auto previous = LocalEngine::shared_config();
    if (previous && *previous == config) return LocalEngine::shared(config);
    struct stat st {};
    if (::stat(config.model_path.c_str(), &st) != 0) return fail("The local model file is missing.");
    TRY(check_fits(static_cast<std::uint64_t>(st.st_size)));
    const auto need = model_memory_need(static_cast<std::uint64_t>(st.st_size));
    const auto available = available_memory_bytes();
    bool both_fit = !available || need <= *available;
    // Crash tests take the road of a computer whose memory holds one.
    if (TALIX_FAILPOINT_FAILS("local_switch.one_fits")) both_fit = false;
    if (previous && !both_fit) LocalEngine::release_shared();
    auto engine = LocalEngine::shared(config, std::move(progress));
    if (!engine && previous && !both_fit) (void)LocalEngine::shared(*previous);
    return engine;
}

}  // namespace talix::ruvek::local_engine
