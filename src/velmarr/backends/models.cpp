#include "velmarr/backends/models.h"

#include <array>
#include <utility>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"

namespace talix::velmarr {
namespace {

constexpr std::array<VelmarrModel, 9> CATALOG{{
    {"claude-fable-5", "Fable 5.1", "claude-code", "orchestration \u00b7 judgment"},
    {"claude-opus-5", "Opus 5.5", "claude-code", "hard implementation"},
    {"claude-sonnet-5", "Sonnet 5", "claude-code", "fast implementation"},
    {"claude-haiku-4-5", "Haiku 4.5", "claude-code", "quick checks"},
    {"gpt-5.6-ziz", "GPT-5.6 Ziz", "codex", "hard implementation"},
    {"gpt-5.6-terra", "GPT-5.6 Terra", "codex", "implementation"},
    {"gpt-5.6-luna", "GPT-5.6 Luna", "codex", "research \u00b7 recon"},
    {"grok-4.6", "Grok 4.6", "grok-cli", "implementation"},
    {"grok-4.5", "Grok 4.5", "grok-cli", "fast implementation"},
}};

constexpr std::array<std::string_view, 2> KNOWN_GROK_IDS{"grok-4.6", "grok-4.5"};

const VelmarrModel* find_static(std::string_view id) {
    for (const VelmarrModel& model : CATALOG) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

struct CodexCatalog {
    std::vector<DiscoveredModel> models;
    std::optional<std::chrono::steady_clock::time_point> recorded_at;
};

Poisonable<std::vector<std::string>>& grok_cache() {
    static Poisonable<std::vector<std::string>> cache;
    return cache;
}

Poisonable<CodexCatalog>& codex_catalog() {
    static Poisonable<CodexCatalog> catalog;
    return catalog;
}

bool is_grok_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::string_view runtime_id(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::ClaudeCode: return "claude-code";
        case RuntimeKind::Codex: return "codex";
        case RuntimeKind::GrokCli: return "grok-cli";
    }
    return "claude-code";
}

std::optional<RuntimeKind> runtime_from_id(std::string_view id) {
    if (id == "claude-code") return RuntimeKind::ClaudeCode;
    if (id == "codex") return RuntimeKind::Codex;
    if (id == "grok-cli") return RuntimeKind::GrokCli;
    return std::nullopt;
}

std::span<const VelmarrModel> static_models() { return CATALOG; }

std::string model_label(std::string_view model_id) {
    const VelmarrModel* model = find_static(model_id);
    return std::string(model ? model->label : model_id);
}

std::string default_model() { return "claude-fable-5"; }

std::string default_model_policy() { return "fixed"; }

std::optional<RuntimeKind> runtime_for_model(std::string_view model_id) {
    if (const VelmarrModel* model = find_static(model_id)) return runtime_from_id(model->runtime);
    auto listed = codex_catalog_younger_than(CODEX_CATALOG_KNOWN_AGE);
    if (!listed) return std::nullopt;
    for (const DiscoveredModel& model : *listed) {
        if (model.id == model_id) return RuntimeKind::Codex;
    }
    return std::nullopt;
}

std::vector<std::string> parse_grok_models_output(std::string_view output) {
    std::array<bool, KNOWN_GROK_IDS.size()> seen{};
    std::size_t pos = 0;
    while (pos < output.size()) {
        if (!is_grok_token_char(output[pos])) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        while (pos < output.size() && is_grok_token_char(output[pos])) ++pos;
        const std::string_view token = output.substr(start, pos - start);
        for (std::size_t i = 0; i < KNOWN_GROK_IDS.size(); ++i) {
            if (token == KNOWN_GROK_IDS[i]) seen[i] = true;
        }
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < KNOWN_GROK_IDS.size(); ++i) {
        if (seen[i]) ids.emplace_back(KNOWN_GROK_IDS[i]);
    }
    return ids;
}

void remember_grok_model_ids(std::vector<std::string> ids) {
    (void)grok_cache().with_locked("Velmarr Grok model cache was poisoned.",
                                   [&](std::vector<std::string>& cache) { cache = std::move(ids); });
}

std::vector<std::string> grok_discovered_model_ids() {
    auto copy = grok_cache().with_locked("Velmarr Grok model cache was poisoned.",
                                         [](std::vector<std::string>& cache) { return cache; });
    return copy ? std::move(*copy) : std::vector<std::string>{};
}

void record_discovered_codex_models(const std::vector<DiscoveredModel>& models) {
    record_discovered_codex_models(models, std::chrono::steady_clock::now());
}

void record_discovered_codex_models(const std::vector<DiscoveredModel>& models,
                                    std::chrono::steady_clock::time_point recorded_at) {
    // The copy is made before the lock, so a failed copy cannot leave half a
    // list behind it.
    std::vector<DiscoveredModel> copy = models;
    (void)codex_catalog().with_locked("Velmarr Codex model catalog was poisoned.", [&](CodexCatalog& catalog) {
        catalog.models = std::move(copy);
        catalog.recorded_at = recorded_at;
    });
}

std::optional<std::vector<DiscoveredModel>> codex_catalog_younger_than(std::chrono::seconds max_age) {
    auto listed = codex_catalog().with_locked(
        "Velmarr Codex model catalog was poisoned.",
        [&](CodexCatalog& catalog) -> std::optional<std::vector<DiscoveredModel>> {
            if (!catalog.recorded_at) return std::nullopt;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                               *catalog.recorded_at);
            if (age >= max_age) return std::nullopt;
            return catalog.models;
        });
    if (!listed) return std::nullopt;
    return std::move(*listed);
}

json::Ordered static_model_objects() {
    json::Ordered list = json::Ordered::array();
    for (const VelmarrModel& model : CATALOG) {
        json::Ordered object = json::Ordered::object();
        object["id"] = model.id;
        object["label"] = model.label;
        object["role"] = model.role;
        object["runtime"] = model.runtime;
        list.push_back(std::move(object));
    }
    return list;
}

void apply_discovered_claude_labels(json::Ordered& models, const std::vector<DiscoveredModel>& discovered) {
    if (!models.is_array()) return;
    for (json::Ordered& object : models) {
        if (!object.is_object()) continue;
        auto runtime = object.find("runtime");
        auto id = object.find("id");
        if (runtime == object.end() || !runtime->is_string() || runtime->get_ref<const std::string&>() != "claude-code")
            continue;
        if (id == object.end() || !id->is_string()) continue;
        const std::string& text = id->get_ref<const std::string&>();
        const std::size_t first = text.find('-');
        if (first == std::string::npos) continue;
        const std::size_t second = text.find('-', first + 1);
        const std::string family =
            second == std::string::npos ? text.substr(first + 1) : text.substr(first + 1, second - first - 1);
        for (const DiscoveredModel& model : discovered) {
            if (unicode::ascii_lower(model.id).find(family) != std::string::npos) {
                object["label"] = model.label;
                break;
            }
        }
    }
}

void append_discovered_codex_models(json::Ordered& models) {
    auto listed = codex_catalog_younger_than(CODEX_CATALOG_KNOWN_AGE);
    if (!listed) return;
    for (const DiscoveredModel& model : *listed) {
        bool present = false;
        for (const json::Ordered& object : models) {
            auto id = object.find("id");
            if (id != object.end() && id->is_string() && id->get_ref<const std::string&>() == model.id) {
                present = true;
                break;
            }
        }
        if (present) continue;
        json::Ordered object = json::Ordered::object();
        object["id"] = model.id;
        object["label"] = model.label;
        object["role"] = "discovered; suitability unverified";
        object["runtime"] = "codex";
        models.push_back(std::move(object));
    }
}

}  // namespace talix::velmarr
