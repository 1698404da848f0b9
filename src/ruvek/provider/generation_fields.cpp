#include "ruvek/provider/generation_fields.h"

#include <algorithm>

#include "ruvek/provider/route.h"

namespace talix::ruvek::provider {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

json::Ordered or_null(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

}  // namespace

bool openai_refuses_sampling(std::string_view model) {
    std::string name = lowered(model);
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    for (const std::string_view family : {"o1", "o3", "o4", "gpt-5"}) {
        if (!name.starts_with(family)) continue;
        const std::size_t end = family.size();
        if (name.size() == end || name[end] == '-' || name[end] == '.') return true;
    }
    return false;
}

GenerationNotes generation_notes(std::string_view provider, std::string_view method, std::string_view model) {
    GenerationNotes notes;
    if (method == "runtime") {
        const std::string sentence = "The command-line tool sets this itself; it is not sent.";
        notes = {sentence, sentence, sentence};
        return notes;
    }
    if (method == "local") {
        notes.top_p = "The built-in model uses top-p only with a temperature above 0.";
        return notes;
    }
    const auto route = ProviderRoute::from_provider(provider);
    if (!route) {
        const std::string sentence = "No provider is set up yet.";
        return {sentence, sentence, sentence};
    }
    switch (route->kind) {
        case RouteKind::openai:
            if (method == "oauth") {
                const std::string sentence = "The ChatGPT sign-in sets this itself; it is not sent.";
                return {sentence, sentence, sentence};
            }
            if (openai_refuses_sampling(model)) {
                const std::string sentence = "This OpenAI reasoning model takes no " ;
                notes.temperature = sentence + "temperature; it is not sent.";
                notes.top_p = sentence + "top-p; it is not sent.";
            }
            return notes;
        case RouteKind::anthropic:
            notes.temperature = "Anthropic takes a temperature up to 1: a higher value is sent as 1.";
            notes.top_p = "Anthropic takes top-p only without a temperature: with both set, top-p is not sent.";
            return notes;
        case RouteKind::openrouter:
        case RouteKind::grok:
        case RouteKind::gemini: return notes;
    }
    return notes;
}

json::Ordered to_json(const GenerationNotes& notes) {
    json::Ordered out = json::Ordered::object();
    out["temperature"] = or_null(notes.temperature);
    out["topP"] = or_null(notes.top_p);
    out["maxOutputTokens"] = or_null(notes.max_output_tokens);
    return out;
}

void add_openai_generation(json::Ordered& body, const types::GenerationSettings& values, std::string_view model,
                           bool completion_tokens_name) {
    const bool sampling = !completion_tokens_name || !openai_refuses_sampling(model);
    if (sampling && values.temperature) body["temperature"] = *values.temperature;
    if (sampling && values.top_p) body["top_p"] = *values.top_p;
    if (values.max_output_tokens)
        body[completion_tokens_name ? "max_completion_tokens" : "max_tokens"] = *values.max_output_tokens;
}

void add_anthropic_generation(json::Ordered& body, const types::GenerationSettings& values) {
    if (values.temperature) body["temperature"] = std::min(*values.temperature, ANTHROPIC_MAX_TEMPERATURE);
    if (values.top_p && !values.temperature) body["top_p"] = *values.top_p;
}

void add_gemini_generation(json::Ordered& body, const types::GenerationSettings& values) {
    if (values.empty()) return;
    json::Ordered config = json::Ordered::object();
    if (values.temperature) config["temperature"] = *values.temperature;
    if (values.top_p) config["topP"] = *values.top_p;
    if (values.max_output_tokens) config["maxOutputTokens"] = *values.max_output_tokens;
    body["generationConfig"] = std::move(config);
}

}  // namespace talix::ruvek::provider
