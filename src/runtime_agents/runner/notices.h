// Notice events and the output checks of phone-run turns: the one notice
// constructor the runner and both mappers use, the field picker of notice
// details, standard-error lines as notices, and the signed-out and refused
// permission tests. Pure apart from one pattern compiled on first use; any
// thread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace talix::runtime_agents::runner {

// {"type": "notice", "kind", "text": one line of at most 500 characters},
// with "detail" only when `detail` is a non-empty object.
[[nodiscard]] json::Value notice(std::string_view kind, std::string_view message,
                                 const std::optional<json::Value>& detail = std::nullopt);

// An object of the chosen members of `value` (source name, target key):
// non-empty strings one-lined to 500 characters, nulls skipped, other values
// copied; a later pair with the same target replaces an earlier one.
[[nodiscard]] json::Value pick(const json::Value& value,
                               const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// The notice for one standard-error line of the runtime labelled `label`:
// kind "error" when it holds an error word, else "stderr"; none for a blank
// line.
[[nodiscard]] std::optional<json::Value> stderr_notice_for(std::string_view label, std::string_view line);

[[nodiscard]] bool looks_signed_out(std::string_view text);
[[nodiscard]] bool codex_looks_signed_out(std::string_view text);
[[nodiscard]] bool is_permission_denial(std::string_view text);

}  // namespace talix::runtime_agents::runner
