#include "ruvek/model_catalog/catalog.h"

#include <set>

#include "base/unicode.h"

namespace talix::ruvek::model_catalog {
namespace {

struct Entry {
    std::string_view id;
    std::string_view label;
    std::vector<const char*> modes;
    bool is_default;
};

struct Catalog {
    std::string_view provider;
    std::vector<Entry> entries;
};

// ChatGPT sign-in serves the Codex models only; API keys reach the platform
// catalog. One default per method.
const std::vector<Catalog>& catalogs() {
    static const auto* all = new std::vector<Catalog>{
        {"openai",
         {
             {"gpt-5.6-luna", "GPT-5.6 Luna", {AUTH_OAUTH}, true},
             {"gpt-5.4", "GPT-5.4", {AUTH_API_KEY}, true},
             {"gpt-5.4-mini", "GPT-5.4 mini", {AUTH_OAUTH, AUTH_API_KEY}, false},
             {"gpt-5.4-nano", "GPT-5.4 nano", {AUTH_API_KEY}, false},
             {"gpt-5-mini", "GPT-5 mini", {AUTH_OAUTH, AUTH_API_KEY}, false},
             {"gpt-5-nano", "GPT-5 nano", {AUTH_API_KEY}, false},
             {"gpt-4.1-mini", "GPT-4.1 mini", {AUTH_API_KEY}, false},
         }},
        {"openrouter",
         {
             {"openai/gpt-5", "OpenAI GPT-5 (OpenRouter)", {AUTH_API_KEY}, true},
             {"openai/gpt-4.1-mini", "OpenAI GPT-4.1 mini (OpenRouter)", {AUTH_API_KEY}, false},
             {"anthropic/claude-sonnet-4", "Claude Sonnet 4 (OpenRouter)", {AUTH_API_KEY}, false},
             {"google/gemini-2.5-flash", "Gemini 2.5 Flash (OpenRouter)", {AUTH_API_KEY}, false},
         }},
        {"grok",
         {
             {"grok-4", "Grok 4", {AUTH_OAUTH, AUTH_API_KEY}, true},
             {"grok-3", "Grok 3", {AUTH_OAUTH, AUTH_API_KEY}, false},
             {"grok-3-mini", "Grok 3 Mini", {AUTH_API_KEY}, false},
         }},
        {"anthropic",
         {
             {"claude-sonnet-4-20250514", "Claude Sonnet 4", {AUTH_API_KEY}, true},
             {"claude-opus-4-20250514", "Claude Opus 4", {AUTH_API_KEY}, false},
             {"claude-3-7-sonnet-20250219", "Claude 3.7 Sonnet", {AUTH_API_KEY}, false},
             {"claude-3-5-haiku-20241022", "Claude 3.5 Haiku", {AUTH_API_KEY}, false},
         }},
        {"gemini",
         {
             {"gemini-2.5-pro", "Gemini 2.5 Pro", {AUTH_OAUTH, AUTH_API_KEY}, true},
             {"gemini-2.5-flash", "Gemini 2.5 Flash", {AUTH_OAUTH, AUTH_API_KEY}, false},
             {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", {AUTH_API_KEY}, false},
             {"gemini-2.0-flash", "Gemini 2.0 Flash", {AUTH_OAUTH, AUTH_API_KEY}, false},
         }},
    };
    return *all;
}

struct Preference {
    std::string_view provider;
    std::vector<std::string_view> models;
};

// Cheapest first.
const std::vector<Preference>& economy_preferences() {
    static const auto* all = new std::vector<Preference>{
        {"grok", {"grok-3-mini", "grok-3"}},
        {"gemini", {"gemini-2.5-flash-lite", "gemini-2.5-flash", "gemini-2.0-flash"}},
        {"anthropic", {"claude-3-5-haiku-20241022", "claude-3-7-sonnet-20250219"}},
        {"openrouter", {"openai/gpt-5"}},
        {"openai", {"gpt-5.4-nano", "gpt-5-nano", "gpt-5.4-mini", "gpt-5-mini", "gpt-4.1-mini"}},
    };
    return *all;
}

}  // namespace

std::vector<ProviderModel> static_provider_models(std::string_view provider) {
    std::vector<ProviderModel> out;
    for (const auto& catalog : catalogs()) {
        if (catalog.provider != provider) continue;
        for (const auto& entry : catalog.entries) {
            ProviderModel m;
            m.model_id = std::string(entry.id);
            m.label = std::string(entry.label);
            for (const char* mode : entry.modes) m.supported_auth_modes.emplace_back(mode);
            m.is_default = entry.is_default;
            m.selectable = true;
            m.execution_ready = true;
            m.source = SOURCE_STATIC;
            out.push_back(std::move(m));
        }
    }
    return out;
}

std::vector<ProviderModel> models_for_auth_mode(const std::vector<ProviderModel>& models, std::string_view auth_mode) {
    std::vector<ProviderModel> out;
    for (const auto& m : models)
        if (m.supports(auth_mode)) out.push_back(m);
    return out;
}

std::vector<ProviderModel> models_for_auth_mode(std::string_view provider, std::string_view auth_mode) {
    return models_for_auth_mode(static_provider_models(provider), auth_mode);
}

std::vector<ProviderModel> dedupe_provider_models(std::vector<ProviderModel> models) {
    std::set<std::string, std::less<>> seen;
    std::vector<ProviderModel> out;
    out.reserve(models.size());
    for (auto& m : models)
        if (seen.insert(m.model_id).second) out.push_back(std::move(m));
    return out;
}

std::vector<ProviderModel> offline_fallback_models(std::string_view provider) {
    const auto all = static_provider_models(provider);
    auto out = models_for_auth_mode(all, AUTH_OAUTH);
    auto api_key = models_for_auth_mode(all, AUTH_API_KEY);
    out.insert(out.end(), std::make_move_iterator(api_key.begin()), std::make_move_iterator(api_key.end()));
    return dedupe_provider_models(std::move(out));
}

std::string economy_model(std::string_view provider, std::string_view auth_mode, std::string_view selected_model) {
    for (const auto& preference : economy_preferences()) {
        if (preference.provider != provider) continue;
        const auto offered = models_for_auth_mode(provider, auth_mode);
        for (std::string_view wanted : preference.models)
            for (const auto& m : offered)
                if (m.model_id == wanted) return m.model_id;
    }
    return std::string(unicode::trim_whitespace(selected_model));
}

}  // namespace talix::ruvek::model_catalog
