// How a model samples its answer: temperature, top-p and the longest answer
// in tokens. Each value is optional; an unset one is not sent and the
// provider's own default applies. The account's settings hold the defaults,
// a conversation may hold its own, and a run freezes the values it used.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::types {

inline constexpr double MAX_TEMPERATURE = 2.0;
inline constexpr double MAX_TOP_P = 1.0;
// The longest answer allowed where the model's context is not known to the
// program (an API model): no provider's context is larger today, and the
// provider refuses a length beyond its model's own.
inline constexpr std::int64_t UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS = 1048576;

struct GenerationSettings {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int64_t> max_output_tokens;

    bool empty() const { return !temperature && !top_p && !max_output_tokens; }
    friend bool operator==(const GenerationSettings&, const GenerationSettings&) = default;
};

// Each value of `own` that is set, over `defaults`.
[[nodiscard]] GenerationSettings overlay(const GenerationSettings& defaults, const GenerationSettings& own);

// Appends "temperature", "topP", "maxOutputTokens" (null when unset).
void append_json(json::Ordered& out, const GenerationSettings& value);

// The three keys of an object; a missing or null key is unset, any other
// value must be a number (an integer for the length). The error names the
// key as the other settings readers do.
[[nodiscard]] Result<GenerationSettings> generation_from_json(const json::Value& object);

// The values a user typed, as they came (any JSON value: null for unset),
// checked against their ranges with each field's own sentence:
// temperature 0 to 2, top-p 0 to 1, the length 1 to `context_tokens`
// (the model's context, or UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS).
struct GenerationInput {
    json::Value temperature;
    json::Value top_p;
    json::Value max_output_tokens;
};
[[nodiscard]] Result<GenerationSettings> checked_generation(const GenerationInput& input,
                                                            std::int64_t context_tokens,
                                                            bool context_known);

}  // namespace talix::ruvek::types
