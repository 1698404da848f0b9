#include "ruvek/local_model/local_model.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/added_models.h"

namespace talix::ruvek::local_model {
namespace {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

// The wire form of a manifest entry. The context size is read as a 64-bit
// number and refused above 32 bits, as a value of the wrong type.
struct SpecWire {
    std::string id;
    std::string label;
    std::string fileName;
    std::uint64_t sizeBytes = 0;
    std::string sizeLabel;
    std::string sha256;
    std::string url;
    std::string licenseName;
    std::string licenseUrl;
    std::string modelCardUrl;
    std::uint64_t contextTokens = 0;
    std::uint64_t residentBytes = 0;
};

[[maybe_unused]] const RecordTable& record_table(const SpecWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&SpecWire::id>("id", Presence::required),
        field<&SpecWire::label>("label", Presence::required),
        field<&SpecWire::fileName>("fileName", Presence::required),
        field<&SpecWire::sizeBytes>("sizeBytes", Presence::required),
        field<&SpecWire::sizeLabel>("sizeLabel", Presence::required),
        field<&SpecWire::sha256>("sha256", Presence::required),
        field<&SpecWire::url>("url", Presence::required),
        field<&SpecWire::licenseName>("licenseName", Presence::required),
        field<&SpecWire::licenseUrl>("licenseUrl", Presence::required),
        field<&SpecWire::modelCardUrl>("modelCardUrl", Presence::required),
        field<&SpecWire::contextTokens>("contextTokens", Presence::required),
        field<&SpecWire::residentBytes>("residentBytes", Presence::required),
    };
    static constexpr RecordTable TABLE{"LocalModelSpec", FIELDS, UnknownKeys::skip};
    return TABLE;
}

struct ManifestWire {
    std::uint64_t schemaVersion = 0;
    std::vector<SpecWire> models;
};

[[maybe_unused]] const RecordTable& record_table(const ManifestWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ManifestWire::schemaVersion>("schemaVersion", Presence::required),
        field<&ManifestWire::models>("models", Presence::required),
    };
    static constexpr RecordTable TABLE{"LocalModelManifest", FIELDS, UnknownKeys::skip};
    return TABLE;
}

Result<LocalModelSpec> from_wire(SpecWire w) {
    if (w.contextTokens > std::numeric_limits<std::uint32_t>::max())
        return fail("invalid value: contextTokens out of range for u32");
    return LocalModelSpec{std::move(w.id),         std::move(w.label),       std::move(w.fileName),
                          w.sizeBytes,             std::move(w.sizeLabel),   std::move(w.sha256),
                          std::move(w.url),        std::move(w.licenseName), std::move(w.licenseUrl),
                          std::move(w.modelCardUrl), static_cast<std::uint32_t>(w.contextTokens),
                          w.residentBytes};
}

std::string hub_origin() {
    const char* value = std::getenv(MODEL_HUB_URL_VARIABLE);
    std::string origin = value ? std::string(unicode::trim_whitespace(value)) : std::string();
    if (origin.empty()) origin = DEFAULT_MODEL_HUB_URL;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lossy UTF-8: ill-formed sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    unicode::for_each_scalar(bytes, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

constexpr std::size_t MAX_ACTIVE_ID_BYTES = 4096;

}  // namespace

std::optional<std::string> read_bounded_text(const std::filesystem::path& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(max_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_bytes) return std::nullopt;
    return text;
}

std::string_view source_text(LocalModelSource source) {
    switch (source) {
        case LocalModelSource::built_in: return "builtIn";
        case LocalModelSource::manifest: return "manifest";
        case LocalModelSource::added: return "added";
    }
    return "builtIn";
}

std::filesystem::path model_dir(const std::filesystem::path& root) { return root / "local-models"; }

std::vector<LocalModelSpec> built_in_specs() {
    const std::string hub = hub_origin();
    return {LocalModelSpec{
        .id = std::string(BUILT_IN_ID),
        .label = "Velmarr tumbler (LFM2.5 1.2B)",
        .file_name = "LFM2.5-1.2B-Instruct-QAD-Q4_0.gguf",
        .size_bytes = 695755488,
        .size_label = "0.70 GB",
        .sha256 = "bb741ebb106d543e9de114b843a3d3d73d51c74b5801e69da2abde821a0cb3e1",
        .url = hub + "/LiquidAI/LFM2.5-1.2B-Instruct-GGUF/resolve/main/LFM2.5-1.2B-Instruct-QAD-Q4_0.gguf",
        .license_name = "LFM Open License v1.0",
        .license_url = hub + "/LiquidAI/LFM2.5-1.2B-Instruct-GGUF/blob/main/LICENSE",
        .model_card_url = hub + "/LiquidAI/LFM2.5-1.2B-Instruct",
        .context_tokens = 4096,
        .resident_bytes = 900000000,
    }};
}

Result<LocalModelSpec> read_spec(std::string_view json_text) {
    auto wire = TRY(dispatcher::read_text<SpecWire>(json_text));
    return from_wire(std::move(wire));
}

Result<std::vector<LocalModelSpec>> read_manifest(std::string_view json_text) {
    auto wire = TRY(dispatcher::read_text<ManifestWire>(json_text));
    if (wire.schemaVersion != 1) return fail("unsupported manifest schema version");
    std::vector<LocalModelSpec> out;
    out.reserve(wire.models.size());
    for (auto& entry : wire.models) out.push_back(TRY(from_wire(std::move(entry))));
    return out;
}

Result<void> validate(const LocalModelSpec& spec) {
    bool id_ok = !unicode::is_blank(spec.id);
    for (char c : spec.id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) id_ok = false;
    }
    if (!id_ok) return fail("A local model id must be a short alphanumeric name.");
    if (unicode::is_blank(spec.file_name) || spec.file_name.find_first_of("/\\") != std::string::npos ||
        spec.file_name.find("..") != std::string::npos)
        return fail("A local model file name must be a plain file name.");
    bool digest_ok = spec.sha256.size() == 64;
    for (char c : spec.sha256) digest_ok = digest_ok && is_hex_digit(c);
    if (!digest_ok) return fail("A local model needs a 64-character SHA-256 digest.");
    if (!spec.url.starts_with("https://")) return fail("A local model must be downloaded over HTTPS.");
    if (spec.size_bytes < 1 || spec.size_bytes > MAX_MODEL_BYTES)
        return fail("A local model size must be between one byte and 8 GB.");
    if (spec.context_tokens < MIN_CONTEXT_TOKENS)
        return fail("A local model needs a context window of at least 512 tokens.");
    return {};
}

std::vector<std::pair<LocalModelSpec, LocalModelSource>> catalog(const std::filesystem::path& root) {
    std::vector<LocalModelSpec> kept;
    if (auto text = read_bounded_text(model_dir(root) / "manifest.json", MAX_MANIFEST_BYTES)) {
        if (auto entries = read_manifest(*text)) {
            for (auto& entry : *entries)
                if (validate(entry)) kept.push_back(std::move(entry));
        }
    }
    std::vector<std::pair<LocalModelSpec, LocalModelSource>> out;
    auto listed = [&](const std::string& id) {
        for (const auto& [s, source] : out)
            if (s.id == id) return true;
        return false;
    };
    for (auto& row : built_in_specs()) {
        auto match = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.id == row.id; });
        if (match != kept.end())
            out.emplace_back(*match, LocalModelSource::manifest);
        else
            out.emplace_back(std::move(row), LocalModelSource::built_in);
    }
    for (auto& entry : kept)
        if (!listed(entry.id)) out.emplace_back(std::move(entry), LocalModelSource::manifest);
    return out;
}

Result<LocalModelSpec> spec(const std::filesystem::path& root, std::string_view id) {
    for (auto& [s, source] : catalog(root))
        if (s.id == id) return std::move(s);
    return fail("That local model is not in the catalog.");
}

bool installed(const std::filesystem::path& root, const LocalModelSpec& spec) {
    struct stat st {};
    const auto path = model_dir(root) / spec.file_name;
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == spec.size_bytes;
}

std::optional<std::string> active_model_id(const std::filesystem::path& root) {
    const auto dir = choice_dir(root);
    if (!dir) return std::nullopt;
    return active_model_id_in(*dir);
}

std::optional<std::string> active_model_id_in(const std::filesystem::path& dir) {
    auto text = read_bounded_text(dir / ACTIVE_MODEL_FILE, MAX_ACTIVE_ID_BYTES);
    if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
    auto id = std::string(unicode::trim_whitespace(*text));
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<ActiveModel> active_model(const std::filesystem::path& root) {
    auto id = active_model_id(root);
    if (!id) return std::nullopt;
    auto found = spec(root, *id);
    if (found) {
        if (!installed(root, *found)) return std::nullopt;
        auto path = model_dir(root) / found->file_name;
        return ActiveModel{std::move(*found), std::move(path)};
    }
    auto added = added_model(root, *id);
    if (!added || added_model_problem(*added)) return std::nullopt;
    LocalModelSpec as_spec;
    as_spec.id = added->id;
    as_spec.label = added->label;
    as_spec.size_bytes = added->size_bytes;
    as_spec.size_label = size_label(added->size_bytes);
    as_spec.context_tokens = engine_context_tokens(*added);
    as_spec.resident_bytes = added->size_bytes;
    return ActiveModel{std::move(as_spec), std::filesystem::path(added->path), LocalModelSource::added};
}

LocalModelStatus status(const std::filesystem::path& root) {
    LocalModelStatus out;
    out.active_model_id = active_model_id(root);
    const auto entries = catalog(root);
    const LocalModelSpec* consent_entry = nullptr;
    for (const auto& [s, source] : entries)
        if (s.id == BUILT_IN_ID) consent_entry = &s;
    const auto fallback = built_in_specs();
    if (!consent_entry) consent_entry = entries.empty() ? &fallback.front() : &entries.front().first;

    for (const auto& [s, source] : entries) {
        LocalModelInfo info;
        info.id = s.id;
        info.label = s.label;
        info.size_bytes = s.size_bytes;
        info.size_label = s.size_label;
        info.resident_bytes = s.resident_bytes;
        info.installed = installed(root, s);
        info.active = info.installed && out.active_model_id == s.id;
        info.license_name = s.license_name;
        info.license_url = s.license_url;
        info.model_card_url = s.model_card_url;
        info.source = source;
        info.status_message = !info.installed ? "Not downloaded."
                              : !info.active  ? "Downloaded, but not the active local model."
                                              : "Ready. Velmarr can answer without a provider.";
        out.models.push_back(std::move(info));
    }
    for (const auto& m : added_models(root)) {
        LocalModelInfo info;
        info.id = m.id;
        info.label = m.label;
        info.size_bytes = m.size_bytes;
        info.size_label = size_label(m.size_bytes);
        info.resident_bytes = m.size_bytes;
        const auto problem = added_model_problem(m);
        info.installed = !problem;
        info.active = info.installed && out.active_model_id == m.id;
        info.source = LocalModelSource::added;
        info.status_message = problem       ? *problem
                              : info.active ? "Ready. Velmarr can answer without a provider."
                                            : "Used from " + m.path + "; not the active local model.";
        out.models.push_back(std::move(info));
    }
    out.runtime_supported = true;
    out.runtime_message = "The built-in model runs on this computer's CPU.";
    out.directory = lossy_utf8(model_dir(root).native());
    out.consent = LocalModelConsent{
        .download_size = "One-time download of about " + consent_entry->size_label + " from Hugging Face.",
        .disk_use = "Stored in your TALIX data folder and verified by SHA-256 before it is used.",
        .cpu_use = "Runs on this computer's CPU. Expect a short pause on the first question and more fan noise "
                   "while it answers.",
        .removal = "Remove it any time from provider setup; deleting the file frees the space immediately.",
        .limits = "It is a small model: fast for acknowledgements, routing and short answers, and not a "
                  "substitute for a connected provider on real work.",
    };
    return out;
}

std::string status_json(const LocalModelStatus& status) {
    json::Ordered models = json::Ordered::array();
    for (const auto& m : status.models) {
        json::Ordered row;
        row["id"] = m.id;
        row["label"] = m.label;
        row["sizeBytes"] = m.size_bytes;
        row["sizeLabel"] = m.size_label;
        row["residentBytes"] = m.resident_bytes;
        row["installed"] = m.installed;
        row["active"] = m.active;
        row["licenseName"] = m.license_name;
        row["licenseUrl"] = m.license_url;
        row["modelCardUrl"] = m.model_card_url;
        row["source"] = source_text(m.source);
        row["statusMessage"] = m.status_message;
        models.push_back(std::move(row));
    }
    json::Ordered out;
    out["models"] = std::move(models);
    out["runtimeSupported"] = status.runtime_supported;
    out["runtimeMessage"] = status.runtime_message;
    out["activeModelId"] = json::or_null(status.active_model_id);
    out["directory"] = status.directory;
    json::Ordered consent;
    consent["downloadSize"] = status.consent.download_size;
    consent["diskUse"] = status.consent.disk_use;
    consent["cpuUse"] = status.consent.cpu_use;
    consent["removal"] = status.consent.removal;
    consent["limits"] = status.consent.limits;
    out["consent"] = std::move(consent);
    return out.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

}  // namespace talix::ruvek::local_model
