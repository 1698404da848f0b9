// Short, redacted renderings of arguments, results and errors for run
// events: a preview never carries a secret the redactor recognises and never
// grows past 240 characters plus an ellipsis. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ruvek/run_stream/run_event.h"

namespace talix::ruvek::run_stream {

inline constexpr std::size_t PREVIEW_CHARS = 240;

// The first 240 characters (Unicode scalar values) of the text, with "…"
// appended when the text was longer.
std::string bounded_preview(std::string_view text);

// bounded_preview of the redacted text.
std::string error_preview(std::string_view text);

// A JSON-like rendering of the value: scalars as JSON, strings redacted and
// replaced by their length past 80 characters, arrays by their length,
// objects by their first 8 members in key order with secret-looking or bulky
// members ("content", "body", tokens, passwords...) masked.
std::string preview_value(const json::Value& value);

// bounded_preview of preview_value.
std::string arguments_preview(const json::Value& arguments);

// The run_finished event for a terminal status ("completed", "failed",
// "cancelled"); none for any other status.
std::optional<RuvekRunEvent> terminal_run_event(std::string_view run_id, std::string_view status);

}  // namespace talix::ruvek::run_stream
