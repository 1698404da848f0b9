// Which provider API a provider name is spoken to through. Plain value; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::provider {

enum class RouteKind { openai, openrouter, grok, anthropic, gemini, openai_compatible };

struct ProviderRoute {
    RouteKind kind = RouteKind::openai;

    // ASCII-case-blind: "openai_compatible" (a server the user runs, or
    // reaches, speaking the OpenAI chat API) exactly; otherwise a name holding "openrouter" is OpenRouter, then
    // "openai" OpenAI, "grok", "xai" or "x.ai" xAI, "anthropic" or "claude"
    // Anthropic, "gemini" or "google" Gemini. Any other name fails with
    // "Unsupported TALIX Core provider: <name>".
    [[nodiscard]] static Result<ProviderRoute> from_provider(std::string_view provider);

    // "openai", "openrouter", "grok", "anthropic", "gemini" or
    // "openai_compatible".
    std::string_view label() const;
    // The provider's name in sentences ("OpenAI", "xAI", ...).
    std::string_view display_name() const;
    // OpenAI, OpenRouter and xAI speak the OpenAI chat completions format.
    bool speaks_openai_chat() const {
        return kind == RouteKind::openai || kind == RouteKind::openrouter || kind == RouteKind::grok ||
               kind == RouteKind::openai_compatible;
    }

    friend bool operator==(const ProviderRoute&, const ProviderRoute&) = default;
};

}  // namespace talix::ruvek::provider
