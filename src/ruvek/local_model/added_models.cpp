#include "ruvek/local_model/added_models.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/gguf_header.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_model {
namespace {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

struct AddedWire {
    std::string id;
    std::string label;
    std::string path;
    std::uint64_t sizeBytes = 0;
    std::uint64_t contextTokens = 0;
    std::string architecture;
    std::string headerSha256;
    std::uint64_t modifiedNs = 0;
};

[[maybe_unused]] const RecordTable& record_table(const AddedWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&AddedWire::id>("id", Presence::required),
        field<&AddedWire::label>("label", Presence::required),
        field<&AddedWire::path>("path", Presence::required),
        field<&AddedWire::sizeBytes>("sizeBytes", Presence::required),
        field<&AddedWire::contextTokens>("contextTokens", Presence::required),
        field<&AddedWire::architecture>("architecture", Presence::required),
        field<&AddedWire::headerSha256>("headerSha256", Presence::defaulted),
        field<&AddedWire::modifiedNs>("modifiedNs", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"AddedLocalModel", FIELDS, UnknownKeys::skip};
    return TABLE;
}

struct AddedFileWire {
    std::uint64_t schemaVersion = 0;
    std::vector<AddedWire> models;
};

[[maybe_unused]] const RecordTable& record_table(const AddedFileWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&AddedFileWire::schemaVersion>("schemaVersion", Presence::required),
        field<&AddedFileWire::models>("models", Presence::required),
    };
    static constexpr RecordTable TABLE{"AddedLocalModels", FIELDS, UnknownKeys::skip};
    return TABLE;
}

// A record as written: a well-formed id of its own path, an absolute path
// without control characters and a size the engine could open.
bool sound(const AddedModel& m) {
    return m.id == added_model_id(m.path) && !m.path.empty() && m.path.front() == '/' &&
           unicode::is_valid_utf8(m.path) && !has_control_characters(m.path) && unicode::is_valid_utf8(m.label) &&
           !has_control_characters(m.label) && m.size_bytes > 0 && m.context_tokens > 0;
}

}  // namespace

bool has_control_characters(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) found = true;
    });
    return found;
}

std::string added_model_id(std::string_view path) { return "file-" + crypto::sha256_hex(path).substr(0, 16); }

Result<std::vector<AddedModel>> read_added_models(std::string_view json_text) {
    auto wire = TRY(dispatcher::read_text<AddedFileWire>(json_text));
    if (wire.schemaVersion != 1) return fail("unsupported added models schema version");
    std::vector<AddedModel> out;
    for (auto& w : wire.models) {
        if (w.contextTokens > std::numeric_limits<std::uint32_t>::max()) continue;
        AddedModel m{std::move(w.id), std::move(w.label), std::move(w.path), w.sizeBytes,
                     static_cast<std::uint32_t>(w.contextTokens), std::move(w.architecture),
                     std::move(w.headerSha256), w.modifiedNs};
        bool repeated = false;
        for (const auto& kept : out) repeated = repeated || kept.id == m.id;
        if (sound(m) && !repeated) out.push_back(std::move(m));
    }
    return out;
}

std::string added_models_json(const std::vector<AddedModel>& models) {
    json::Ordered list = json::Ordered::array();
    for (const auto& m : models) {
        json::Ordered row;
        row["id"] = m.id;
        row["label"] = m.label;
        row["path"] = m.path;
        row["sizeBytes"] = m.size_bytes;
        row["contextTokens"] = m.context_tokens;
        row["architecture"] = m.architecture;
        if (!m.header_sha256.empty()) row["headerSha256"] = m.header_sha256;
        if (m.modified_ns != 0) row["modifiedNs"] = m.modified_ns;
        list.push_back(std::move(row));
    }
    json::Ordered out;
    out["schemaVersion"] = 1;
    out["models"] = std::move(list);
    return out.dump(2) + "\n";
}

std::vector<AddedModel> added_models_in(const std::filesystem::path& dir) {
    const auto text = read_bounded_text(dir / ADDED_MODELS_FILE, MAX_MANIFEST_BYTES);
    if (!text) return {};
    auto models = read_added_models(*text);
    return models ? std::move(*models) : std::vector<AddedModel>{};
}

std::vector<AddedModel> added_models(const std::filesystem::path& root) {
    const auto dir = choice_dir(root);
    if (!dir) return {};
    return added_models_in(*dir);
}

std::optional<AddedModel> added_model(const std::filesystem::path& root, std::string_view id) {
    for (auto& m : added_models(root))
        if (m.id == id) return std::move(m);
    return std::nullopt;
}

Result<void> write_added_models(const std::filesystem::path& root, const std::vector<AddedModel>& models) {
    const auto dir = TRY(choice_dir_for_writing(root));
    return write_added_models_in(root, dir, models);
}

Result<void> write_added_models_in(const std::filesystem::path& root, const std::filesystem::path& dir,
                                   const std::vector<AddedModel>& models) {
    TRY(make_choice_dir(root, dir));
    if (!files::atomic_write(dir / ADDED_MODELS_FILE, added_models_json(models), 0600))
        return fail("Unable to record the list of added local models.");
    return {};
}

Result<void> change_added_models_in(const std::filesystem::path& root, const std::filesystem::path& dir,
                                    const std::function<Result<bool>(std::vector<AddedModel>&)>& change) {
    static std::mutex* const changing = new std::mutex();  // taken by lane threads that may outlive static destruction
    std::lock_guard lock(*changing);
    auto models = added_models_in(dir);
    if (!TRY(change(models))) return {};
    return write_added_models_in(root, dir, models);
}

Result<void> keep_checked_header(const std::filesystem::path& root, const std::filesystem::path& dir,
                                 const AddedModel& checked) {
    return change_added_models_in(root, dir, [&](std::vector<AddedModel>& models) -> Result<bool> {
        for (auto& m : models) {
            if (m.id != checked.id || m.path != checked.path || m.size_bytes != checked.size_bytes ||
                !m.header_sha256.empty())
                continue;
            m.header_sha256 = checked.header_sha256;
            m.modified_ns = checked.modified_ns;
            return true;
        }
        return false;
    });
}

std::optional<std::string> added_model_problem(const AddedModel& model) {
    struct stat st {};
    int looked = ::stat(model.path.c_str(), &st);
    if (TALIX_FAILPOINT_FAILS("added_model.stat")) {
        looked = -1;
        errno = EIO;
    }
    if (looked != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "The model file is no longer at " + model.path + ". Put it back there, or remove it from the list.";
        return "The model file at " + model.path + " cannot be reached now (its disk may be gone).";
    }
    if (!S_ISREG(st.st_mode)) return "The model file at " + model.path + " is no longer a regular file.";
    if (static_cast<std::uint64_t>(st.st_size) != model.size_bytes)
        return "The model file at " + model.path + " has changed since it was added. Remove it and add it again.";
    if (model.modified_ns == 0 || modified_ns_of(st.st_mtim) != model.modified_ns) return added_model_header_problem(model);
    return std::nullopt;
}

std::uint64_t modified_ns_of(const struct ::timespec& mtime) {
    return static_cast<std::uint64_t>(mtime.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(mtime.tv_nsec);
}

std::optional<std::string> added_model_load_problem(const AddedModel& model) {
    if (auto problem = added_model_problem(model)) return problem;
    return added_model_header_problem(model);
}

std::optional<std::string> added_model_header_problem(const AddedModel& model) {
    const auto header = read_gguf_header_file(model.path);
    if (!header)
        return "The model file at " + model.path + " has changed since it was added: " +
               header_refusal_clause(header.error()) + " Remove it and add it again.";
    if (!model.header_sha256.empty() && header->header_sha256 != model.header_sha256)
        return "The model file at " + model.path + " has changed since it was added. Remove it and add it again.";
    return std::nullopt;
}

std::uint32_t engine_context_tokens(const AddedModel& model) {
    return std::min(model.context_tokens, MAX_ADDED_CONTEXT_TOKENS);
}

std::string size_label(std::uint64_t bytes) {
    char text[32];
    const auto value = static_cast<double>(bytes);
    if (value >= 1e9)
        std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    else if (value >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f KB", std::max(1.0, value / 1e3));
    return text;
}

}  // namespace talix::ruvek::local_model
