#include "ruvek/types/generation_settings.h"

#include <cmath>


namespace talix::ruvek::types {
namespace {

std::string decimal(double value) {
    if (value == std::floor(value)) return std::to_string(static_cast<std::int64_t>(value));
    return json::format_double(value, json::ExponentSign::negative_only);
}

Result<std::optional<double>> checked_fraction(const json::Value& value, std::string_view label, double high) {
    if (value.is_null()) return std::optional<double>();
    const std::string range = " must be a number between 0 and " + decimal(high);
    if (!value.is_number()) return fail("Ruvek " + std::string(label) + range);
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || number > high) return fail("Ruvek " + std::string(label) + range);
    return std::optional<double>(number);
}

}  // namespace

GenerationSettings overlay(const GenerationSettings& defaults, const GenerationSettings& own) {
    GenerationSettings out = defaults;
    if (own.temperature) out.temperature = own.temperature;
    if (own.top_p) out.top_p = own.top_p;
    if (own.max_output_tokens) out.max_output_tokens = own.max_output_tokens;
    return out;
}

void append_json(json::Ordered& out, const GenerationSettings& value) {
    out["temperature"] = value.temperature ? json::Ordered(*value.temperature) : json::Ordered(nullptr);
    out["topP"] = value.top_p ? json::Ordered(*value.top_p) : json::Ordered(nullptr);
    out["maxOutputTokens"] = value.max_output_tokens ? json::Ordered(*value.max_output_tokens) : json::Ordered(nullptr);
}

Result<GenerationSettings> generation_from_json(const json::Value& object) {
    GenerationSettings out;
    const auto number = [&](const char* name, std::optional<double>& into) -> Result<void> {
        const auto found = object.find(name);
        if (found == object.end() || found->is_null()) return {};
        if (!found->is_number()) return fail(std::string("invalid type for field `") + name + "`");
        into = found->get<double>();
        return {};
    };
    TRY(number("temperature", out.temperature));
    TRY(number("topP", out.top_p));
    const auto found = object.find("maxOutputTokens");
    if (found != object.end() && !found->is_null()) {
        if (!found->is_number_integer() ||
            (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            return fail("invalid type for field `maxOutputTokens`");
        }
        out.max_output_tokens = found->get<std::int64_t>();
    }
    return out;
}

Result<GenerationSettings> checked_generation(const GenerationInput& input, std::int64_t context_tokens,
                                              bool context_known) {
    GenerationSettings out;
    out.temperature = TRY(checked_fraction(input.temperature, "temperature", MAX_TEMPERATURE));
    out.top_p = TRY(checked_fraction(input.top_p, "top-p", MAX_TOP_P));
    const json::Value& length = input.max_output_tokens;
    if (length.is_null()) return out;
    const std::string range = "Ruvek maximum answer length must be a whole number of tokens between 1 and " +
                              std::to_string(context_tokens);
    bool whole = length.is_number_integer();
    if (length.is_number_float()) {
        const double d = length.get<double>();
        whole = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15;
    }
    if (!whole) return fail(range);
    const std::int64_t tokens = length.is_number_unsigned()
                                    ? (length.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                           ? INT64_MAX
                                           : static_cast<std::int64_t>(length.get<std::uint64_t>()))
                                    : length.is_number_float() ? static_cast<std::int64_t>(length.get<double>())
                                                               : length.get<std::int64_t>();
    if (tokens < 1) return fail(range);
    if (tokens > context_tokens) {
        if (context_known) {
            return fail("Ruvek maximum answer length of " + std::to_string(tokens) +
                        " tokens is more than the model's context of " + std::to_string(context_tokens) + " tokens");
        }
        return fail(range);
    }
    out.max_output_tokens = tokens;
    return out;
}

}  // namespace talix::ruvek::types
