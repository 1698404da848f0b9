// Which of a run's sampling values each provider API takes, under which
// names and ranges, and the sentence the window shows beside a field the
// chosen provider does not take as set. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ruvek/types/generation_settings.h"

namespace talix::ruvek::provider {

// Anthropic's temperature runs from 0 to 1: a higher value is sent as 1.
inline constexpr double ANTHROPIC_MAX_TEMPERATURE = 1.0;

// OpenAI's reasoning models (o1, o3, o4, gpt-5 and their variants) refuse
// temperature and top-p.
[[nodiscard]] bool openai_refuses_sampling(std::string_view model);

// A sentence for each value the provider (its id and method, as the
// provider state names them) leaves out or changes for `model`; none where
// it is sent as set.
struct GenerationNotes {
    std::optional<std::string> temperature;
    std::optional<std::string> top_p;
    std::optional<std::string> max_output_tokens;
};
[[nodiscard]] GenerationNotes generation_notes(std::string_view provider, std::string_view method,
                                               std::string_view model);
// "temperature", "topP", "maxOutputTokens": the sentence or null.
[[nodiscard]] json::Ordered to_json(const GenerationNotes& notes);

// The values added to each body, unset ones left out.
void add_openai_generation(json::Ordered& body, const types::GenerationSettings& values, std::string_view model,
                           bool completion_tokens_name);
void add_anthropic_generation(json::Ordered& body, const types::GenerationSettings& values);
void add_gemini_generation(json::Ordered& body, const types::GenerationSettings& values);

}  // namespace talix::ruvek::provider
