#include "ruvek/local_engine/model_choice.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ruvek/local_engine/model_use.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/gguf_header.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_engine {
namespace {

namespace lm = local_model;

std::string gigabytes_text(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// What the engines loaded now (the offered one and those still in use) give
// back once they are let go.
std::uint64_t resident_need() {
    std::uint64_t need = 0;
    for (const auto& loaded : loaded_configs()) {
        struct stat st {};
        if (::stat(loaded.model_path.c_str(), &st) == 0) need += model_memory_need(static_cast<std::uint64_t>(st.st_size));
    }
    return need;
}

// A download was checked by its digest when it came, but is loaded from a
// folder the user can write to: its header is read again, so a file
// rewritten since with counts llama.cpp aborts on is refused here.
Result<void> downloaded_header_check(const std::filesystem::path& file) {
    if (const auto header = lm::read_gguf_header_file(file); !header)
        return fail("The local model file is damaged: " + lm::header_refusal_clause(header.error()) +
                    " Delete it in provider setup and download it again.");
    return {};
}

// A record written before the list kept header digests was taken on its
// size alone, and its one load may have run in the program itself: before
// it is loaded here, its file's header is read (refusing what llama.cpp
// aborts on), its load is tried in the probe child, and the digest is kept,
// so later loads check it as any record. A failed probe keeps nothing, and
// the file is tried again before its next load.
Result<void> vouch_for_old_record(const std::filesystem::path& root, const lm::AddedModel& added) {
    if (!added.header_sha256.empty()) return {};
    const auto header = lm::read_gguf_header_file(added.path);
    if (!header)
        return fail("The model file at " + added.path + " cannot be used: " + lm::header_refusal_clause(header.error()) +
                    " Remove it and add it again.");
    struct stat before {};
    if (::stat(added.path.c_str(), &before) != 0)
        return fail("The model file at " + added.path + " cannot be reached now (its disk may be gone).");
    TRY(probe_model_file(added.path, {}));
    struct stat after {};
    if (::stat(added.path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || lm::modified_ns_of(after.st_mtim) != lm::modified_ns_of(before.st_mtim))
        return fail("The model file at " + added.path + " changed while it was checked; try again.");
    const auto dir = lm::choice_dir(root);
    if (!dir) return {};
    auto checked = added;
    checked.header_sha256 = header->header_sha256;
    checked.modified_ns = lm::modified_ns_of(after.st_mtim);
    // Not kept, it is checked again next time: the load itself may go on.
    (void)lm::keep_checked_header(root, *dir, checked);
    return {};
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
        if (auto problem = lm::added_model_load_problem(*added)) return fail(*problem);
        TRY(vouch_for_old_record(root, *added));
        return std::optional<LocalEngineConfig>(
            LocalEngineConfig{added->path, added->id, lm::engine_context_tokens(*added), default_threads()});
    }
    auto spec = lm::spec(root, id);
    if (!spec) return std::optional<LocalEngineConfig>();
    if (!lm::installed(root, *spec)) return fail("That local model is not downloaded yet.");
    TRY(downloaded_header_check(lm::model_dir(root) / spec->file_name));
    return std::optional<LocalEngineConfig>(
        LocalEngineConfig{lm::model_dir(root) / spec->file_name, spec->id, spec->context_tokens, default_threads()});
}

Result<void> switch_shared(const LocalEngineConfig& config, const std::function<void(bool)>& waiting,
                           LoadProgress progress) {
    TRY(use_model(config, {}, waiting, std::move(progress)));
    return {};
}

Result<LocalEngineConfig> active_config(const std::filesystem::path& root) {
    auto active = lm::active_model(root);
    if (!active) {
        // A chosen file of the user's that is gone says so, not that no
        // model was ever downloaded.
        if (const auto id = lm::active_model_id(root))
            if (const auto added = lm::added_model(root, *id))
                if (auto problem = lm::added_model_problem(*added)) return fail(std::move(*problem));
        return fail("No built-in local model is installed. Download it from provider setup first.");
    }
    if (active->source == lm::LocalModelSource::added) {
        if (const auto added = lm::added_model(root, active->spec.id)) {
            if (auto problem = lm::added_model_load_problem(*added)) return fail(std::move(*problem));
            TRY(vouch_for_old_record(root, *added));
        }
    } else {
        TRY(downloaded_header_check(active->path));
    }
    return LocalEngineConfig{active->path, active->spec.id, active->spec.context_tokens, default_threads()};
}

}  // namespace talix::ruvek::local_engine
