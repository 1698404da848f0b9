// Reading one line of a coding-agent tool's JSON-lines output, and the small
// member lookups both event mappers share. A tool's output is outside input:
// a line is read as lossy UTF-8 by the strict reader (at most 127 levels),
// and a malformed or deeper line is no value at all. Pure; any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::runtime_agents::runner {

[[nodiscard]] std::optional<json::Value> parse_output_line(std::string_view line);

// The member `name` of an object, or nullptr (also when `value` is no object).
[[nodiscard]] const json::Value* member(const json::Value& value, std::string_view name);
// The value at a path of member names, or nullptr.
[[nodiscard]] const json::Value* at_path(const json::Value& value, std::initializer_list<std::string_view> path);
// The member as text when it is a string.
[[nodiscard]] std::optional<std::string> text_member(const json::Value& value, std::string_view name);
// The member as text when it is a string, else `fallback`.
[[nodiscard]] std::string text_or(const json::Value& value, std::string_view name, std::string_view fallback = {});
// A non-negative integer member.
[[nodiscard]] std::optional<std::uint64_t> count_member(const json::Value& value, std::string_view name);

// The text with every acknowledgement marker removed ("<ondova_ack>" and
// "</ondova_ack>", also without their ">"), until none is left: no marker
// reaches the phone in a reply text or a commentary.
[[nodiscard]] std::string remove_ack_markers(std::string_view text);

}  // namespace talix::runtime_agents::runner
