#include "ruvek/provider/route.h"

#include <algorithm>

namespace talix::ruvek::provider {

Result<ProviderRoute> ProviderRoute::from_provider(std::string_view provider) {
    std::string lower(provider);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (lower == "openai_compatible")
        return ProviderRoute{RouteKind::openai_compatible};
    if (has("openrouter")) return ProviderRoute{RouteKind::openrouter};
    if (has("openai")) return ProviderRoute{RouteKind::openai};
    if (has("grok") || has("xai") || has("x.ai")) return ProviderRoute{RouteKind::grok};
    if (has("anthropic") || has("claude")) return ProviderRoute{RouteKind::anthropic};
    if (has("gemini") || has("google")) return ProviderRoute{RouteKind::gemini};
    return fail("Unsupported TALIX Core provider: " + std::string(provider));
}

std::string_view ProviderRoute::label() const {
    switch (kind) {
        case RouteKind::openai: return "openai";
        case RouteKind::openrouter: return "openrouter";
        case RouteKind::grok: return "grok";
        case RouteKind::anthropic: return "anthropic";
        case RouteKind::gemini: return "gemini";
        case RouteKind::openai_compatible: return "openai_compatible";
    }
    return "openai";
}

std::string_view ProviderRoute::display_name() const {
    switch (kind) {
        case RouteKind::openai: return "OpenAI";
        case RouteKind::openrouter: return "OpenRouter";
        case RouteKind::grok: return "xAI";
        case RouteKind::anthropic: return "Anthropic";
        case RouteKind::gemini: return "Gemini";
        case RouteKind::openai_compatible: return "OpenAI-compatible server";
    }
    return "OpenAI";
}

}  // namespace talix::ruvek::provider
