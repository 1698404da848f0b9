#include "ruvek/local_commands/added_model_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/unicode.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_choice.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_engine/model_use.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/gguf_header.h"
#include "workspace/workspace_root.h"

namespace talix::ruvek::local_commands {

using dispatcher::field;
using dispatcher::Presence;
namespace fs = std::filesystem;
namespace lm = local_model;
namespace le = local_engine;

const dispatcher::RecordTable& record_table(const AddLocalModelFileInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&AddLocalModelFileInput::path>("path", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"AddLocalModelFileInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, AddLocalModelFileInput& out) {
    out = dispatcher::read_or_throw<AddLocalModelFileInput>(value);
}

namespace {

constexpr std::size_t MAX_LABEL_SCALARS = 200;

json::Ordered parsed_reply(const std::string& text) { return json::Ordered::parse(text); }

// A progress event at most every 2 % of a load, and always its end.
class LoadEvents {
public:
    LoadEvents(dispatcher::AppHandle& app, std::string_view event, json::Ordered base)
        : m_app(app), m_event(event), m_base(std::move(base)) {}
    void phase(std::string_view name, double fraction) {
        json::Ordered out = m_base;
        out["phase"] = name;
        out["progress"] = fraction;
        m_app.emit(m_event, out);
    }
    le::LoadProgress loading() {
        return [this](float fraction) {
            if (fraction < 1.0f && fraction - m_last < 0.02f) return;
            m_last = fraction;
            phase("loading", fraction);
        };
    }

private:
    dispatcher::AppHandle& m_app;
    std::string_view m_event;
    json::Ordered m_base;
    float m_last = -1.0f;
};

Result<fs::path> checked_path(const std::string& text) {
    if (!unicode::is_valid_utf8(text) || lm::has_control_characters(text))
        return fail("The model file's name holds control characters; rename the file and add it again.");
    if (text.empty() || text.front() != '/') return fail("Choose the model file with its full path.");
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail("There is no model file at " + text + ".");
        return fail("The model file at " + text + " cannot be reached (its disk may be gone).");
    }
    if (!S_ISREG(st.st_mode)) return fail("The model file at " + text + " is not a regular file.");
    std::error_code ec;
    auto canonical = fs::canonical(text, ec);
    if (ec) return fail("The model file at " + text + " cannot be reached (its disk may be gone).");
    if (!unicode::is_valid_utf8(canonical.native()) || lm::has_control_characters(canonical.native()))
        return fail("The model file's name holds control characters; rename the file and add it again.");
    return canonical;
}

std::string label_for(const lm::GgufHeader& header, const fs::path& path) {
    if (header.name && unicode::is_valid_utf8(*header.name) && !lm::has_control_characters(*header.name) &&
        !unicode::is_blank(*header.name))
        return std::string(unicode::first_scalars(unicode::trim_whitespace(*header.name), MAX_LABEL_SCALARS));
    return std::string(unicode::first_scalars(path.stem().string(), MAX_LABEL_SCALARS));
}

// The adds that run, each with the stop of its probe. An add is taken off
// once it lists its file (a stop after that has nothing left to undo) or
// ends. Any thread.
class AddsInProgress {
public:
    std::shared_ptr<le::ProbeStop> begin(const std::string& path) {
        auto stop = std::make_shared<le::ProbeStop>();
        std::lock_guard lock(m_mutex);
        m_adds.push_back({path, stop});
        return stop;
    }
    // Whether the add may list its file: not stopped; no stop reaches it after.
    bool seal(const std::shared_ptr<le::ProbeStop>& stop) {
        std::lock_guard lock(m_mutex);
        if (stop->stopped()) return false;
        std::erase_if(m_adds, [&](const Add& a) { return a.stop == stop; });
        return true;
    }
    void end(const std::shared_ptr<le::ProbeStop>& stop) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_adds, [&](const Add& a) { return a.stop == stop; });
    }
    bool stop(const std::string& path) {
        std::lock_guard lock(m_mutex);
        bool found = false;
        for (const auto& a : m_adds)
            if (a.path == path) {
                a.stop->stop();
                found = true;
            }
        return found;
    }
    void stop_all() {
        std::lock_guard lock(m_mutex);
        for (const auto& a : m_adds) a.stop->stop();
    }

private:
    struct Add {
        std::string path;
        std::shared_ptr<le::ProbeStop> stop;
    };
    std::mutex m_mutex;
    std::vector<Add> m_adds;
};

AddsInProgress& adds_in_progress() {
    static auto* adds = new AddsInProgress();  // stopped from exit steps that may outlive static destruction
    return *adds;
}

Result<json::Ordered> status_row(const fs::path& root, const std::string& id) {
    auto full = parsed_reply(lm::status_json(lm::status(root)));
    for (auto& row : full["models"])
        if (row["id"] == id) return row;
    return fail("The added model could not be listed.");
}

}  // namespace

Result<json::Ordered> add_local_model_file(dispatcher::AppHandle& app, AddLocalModelFileInput input) {
    const auto root = TRY(workspace::workspace_root());
    json::Ordered base;
    base["path"] = unicode::is_valid_utf8(input.path) ? input.path : std::string();
    LoadEvents progress(app, ADD_EVENT, base);
    const auto stop = adds_in_progress().begin(input.path);
    auto attempt = [&]() -> Result<json::Ordered> {
        // The account's list is taken once: a change of account while the
        // file is checked does not move it to another account's list.
        const auto dir = TRY(lm::choice_dir_for_writing(root));
        const auto path = TRY(checked_path(input.path));
        const auto id = lm::added_model_id(path.native());
        for (const auto& m : lm::added_models_in(dir))
            if (m.id == id) return fail("That model file is already in the list.");
        progress.phase("checking", 0);
        const auto header = TRY(lm::read_gguf_header_file(path));
        if (!header.chat_template)
            return fail("The model file has no chat template, so it cannot hold a conversation.");
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0)
            return fail("The model file at " + path.string() + " cannot be reached (its disk may be gone).");
        TRY(le::check_fits(static_cast<std::uint64_t>(before.st_size)));
        const auto probed = le::probe_model_file(path, progress.loading(), *stop);
        if (stop->stopped()) return fail(std::string(ADD_STOPPED));
        const auto probe = TRY(probed);
        if (!probe.has_chat_template)
            return fail("The model file has no chat template, so it cannot hold a conversation.");
        struct stat after {};
        if (::stat(path.c_str(), &after) != 0 || after.st_size != before.st_size || after.st_ino != before.st_ino)
            return fail("The model file changed while it was checked; add it again.");
        lm::AddedModel added;
        added.id = id;
        added.label = label_for(header, path);
        added.path = path.native();
        added.size_bytes = static_cast<std::uint64_t>(after.st_size);
        added.context_tokens = probe.trained_context ? probe.trained_context
                                                     : static_cast<std::uint32_t>(header.context_length.value_or(
                                                           lm::MIN_CONTEXT_TOKENS));
        added.architecture = header.architecture;
        added.header_sha256 = header.header_sha256;
        added.modified_ns = lm::modified_ns_of(after.st_mtim);
        if (!adds_in_progress().seal(stop)) return fail(std::string(ADD_STOPPED));
        // The list as it is now: a load may have kept a record's digest
        // while this file was checked.
        TRY(lm::change_added_models_in(root, dir, [&](std::vector<lm::AddedModel>& now) -> Result<bool> {
            for (const auto& m : now)
                if (m.id == id) return fail("That model file is already in the list.");
            now.push_back(std::move(added));
            return true;
        }));
        return status_row(root, id);
    };
    auto result = attempt();
    adds_in_progress().end(stop);
    const bool stopped = !result && result.error() == ADD_STOPPED;
    progress.phase(result ? "complete" : stopped ? "stopped" : "failed", result ? 1.0 : 0.0);
    return result;
}

Result<json::Ordered> cancel_add_local_model_file(AddLocalModelFileInput input) {
    json::Ordered out;
    out["cancelled"] = adds_in_progress().stop(input.path);
    return out;
}

void stop_local_model_adds() { adds_in_progress().stop_all(); }

Result<json::Ordered> remove_local_model(local_model::LocalModelInput input) {
    const auto root = TRY(workspace::workspace_root());
    const std::string id(unicode::trim_whitespace(input.model_id));
    const auto dir = TRY(lm::choice_dir_for_writing(root));
    TRY(lm::change_added_models_in(root, dir, [&](std::vector<lm::AddedModel>& models) -> Result<bool> {
        const auto found = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == id; });
        if (found == models.end()) {
            if (lm::spec(root, id))
                return fail("A downloaded model is removed with Delete, not from the added files.");
            return fail("That local model is not in the list.");
        }
        models.erase(found);
        return true;
    }));
    // The file was used in place, so it stays where the user keeps it.
    if (lm::active_model_id_in(dir) == id) {
        lm::remove_active_model_id(dir);
        le::release_model(id);
    }
    return parsed_reply(lm::status_json(lm::status(root)));
}

Result<json::Ordered> select_local_model(dispatcher::AppHandle& app, local_model::LocalModelInput input) {
    const auto root = TRY(workspace::workspace_root());
    const std::string id(unicode::trim_whitespace(input.model_id));
    json::Ordered base;
    base["modelId"] = unicode::is_valid_utf8(id) ? id : std::string();
    LoadEvents progress(app, SWITCH_EVENT, base);
    auto attempt = [&]() -> Result<json::Ordered> {
        const auto dir = TRY(lm::choice_dir_for_writing(root));
        const auto config = TRY(le::model_config(root, id));
        if (!config) return fail("That local model is not in the list.");
        struct stat st {};
        if (::stat(config->model_path.c_str(), &st) != 0) return fail("The local model file is missing.");
        TRY(le::check_fits(static_cast<std::uint64_t>(st.st_size)));
        // Where the memory holds one model and an answer is in progress on
        // the one loaded, the switch waits for it to end before its load.
        const auto waiting = [&](bool waits) { progress.phase(waits ? "waiting" : "loading", 0); };
        TRY(le::switch_shared(*config, waiting, progress.loading()));
        // The account's own list, as taken at the start: a model of an
        // account signed in meanwhile is not recorded as this one's choice.
        const auto listed = lm::added_models_in(dir);
        if (!lm::spec(root, id) &&
            std::none_of(listed.begin(), listed.end(), [&](const lm::AddedModel& m) { return m.id == id; }))
            return fail("That local model is not in the list.");
        // Recorded only once the model is resident: a stop before this
        // leaves the choice as it was.
        TRY(lm::write_active_model_id(root, dir, id));
        return parsed_reply(lm::status_json(lm::status(root)));
    };
    auto result = attempt();
    progress.phase(result ? "complete" : "failed", result ? 1.0 : 0.0);
    return result;
}

}  // namespace talix::ruvek::local_commands
