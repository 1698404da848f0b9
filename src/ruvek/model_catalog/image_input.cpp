#include "ruvek/model_catalog/image_input.h"

#include <string>

#include "base/unicode.h"

namespace talix::ruvek::model_catalog {
namespace {

bool family_of(std::string_view model, std::string_view prefix) { return model.substr(0, prefix.size()) == prefix; }

bool openai_model_reads_images(std::string_view model) {
    if (family_of(model, "o1-mini") || family_of(model, "o3-mini")) return false;
    for (std::string_view family : {"gpt-4o", "gpt-4.1", "gpt-4-turbo", "gpt-5", "chatgpt-4o", "o1", "o3", "o4"})
        if (family_of(model, family)) return true;
    return false;
}

bool anthropic_model_reads_images(std::string_view model) {
    for (std::string_view family : {"claude-3", "claude-opus-4", "claude-sonnet-4", "claude-haiku-4", "claude-4"})
        if (family_of(model, family)) return true;
    return false;
}

bool gemini_model_reads_images(std::string_view model) {
    return family_of(model, "gemini-") && !family_of(model, "gemini-1.0") && !family_of(model, "gemini-pro");
}

bool grok_model_reads_images(std::string_view model) {
    return family_of(model, "grok-4") || family_of(model, "grok-2-vision") || family_of(model, "grok-vision");
}

}  // namespace

bool cloud_model_reads_images(std::string_view provider, std::string_view model) {
    const std::string p = unicode::ascii_lower(unicode::trim_whitespace(provider));
    const std::string m = unicode::ascii_lower(unicode::trim_whitespace(model));
    if (p == "openrouter") {
        const std::size_t slash = m.find('/');
        if (slash == std::string::npos) return false;
        const std::string_view vendor = std::string_view(m).substr(0, slash);
        const std::string_view id = std::string_view(m).substr(slash + 1);
        if (vendor == "openai") return openai_model_reads_images(id);
        if (vendor == "anthropic") return anthropic_model_reads_images(id);
        if (vendor == "google") return gemini_model_reads_images(id);
        if (vendor == "x-ai") return grok_model_reads_images(id);
        return false;
    }
    if (p == "openai") return openai_model_reads_images(m);
    if (p == "grok" || p == "xai" || p == "x.ai") return grok_model_reads_images(m);
    if (p == "anthropic" || p == "claude") return anthropic_model_reads_images(m);
    if (p == "gemini" || p == "google") return gemini_model_reads_images(m);
    return false;
}

}  // namespace talix::ruvek::model_catalog
